/*
 * Supplies the default DNS override text, puts it on disk when no file is there, and reads the
 * file back as a typed DNS section. Creating comes before loading if a first run is to find
 * anything. The two differ on failure: creating returns the error to its caller, while loading
 * turns every failure into an empty result.
 */
#include "config/dns_override.hpp"

#include "utils/fs.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

namespace tavrel::config {

namespace fs = std::filesystem;

// The view refers to a static literal and stays valid for the whole run. A changed template
// reaches only data folders that have no file yet.
std::string_view dns_override_template() {
    // Non-ASCII text is written as UTF-8 byte escapes. A hex escape swallows every hex digit after
    // it, so text starting with 0-9 or A-F directly after one needs a new literal. Indentation is
    // part of the YAML.
    static constexpr std::string_view kTemplate =
        "# Brimvale DNS Override Configuration\n"
        "# \xE8\xAF\xA5\xE6\x96\x87\xE4\xBB\xB6\xE7\x94\xA8\xE4\xBA\x8E\xE8\xA6\x86\xE5\x86\x99 Mihomo \xE7\x9A\x84 "
        "DNS "
        "\xE9\x85\x8D\xE7\xBD\xAE\n"
        "# \xE5\xBD\x93 enable_dns_override "
        "\xE5\x90\xAF\xE7\x94\xA8\xE6\x97\xB6\xE8\x87\xAA\xE5\x8A\xA8\xE5\xBA\x94\xE7\x94\xA8\n"
        "\n"
        "dns:\n"
        "  enable: true\n"
        "  listen: 0.0.0.0:1053\n"
        "  ipv6: true\n"
        "  enhanced-mode: fake-ip\n"
        "  fake-ip-range: 198.18.0.1/16\n"
        "  fake-ip-filter:\n"
        "    - '*.lan'\n"
        "    - '*.local'\n"
        "    - '*.localhost'\n"
        "    - '*.localdomain'\n"
        "    - 'localhost.ptlogin2.qq.com'\n"
        "    - '+.stun.*.*'\n"
        "    - '+.stun.*.*.*'\n"
        "    - '+.stun.*.*.*.*'\n"
        "    - '+.stun.*.*.*.*.*'\n"
        "    - 'lens.l.google.com'\n"
        "    - 'stun.l.google.com'\n"
        "    - 'time.windows.com'\n"
        "    - 'time.apple.com'\n"
        "    - 'time.android.com'\n"
        "    - 'ntp.*.com'\n"
        "    - '*.msftconnecttest.com'\n"
        "    - '*.msftncsi.com'\n"
        "    - '*.ipv6.msftconnecttest.com'\n"
        "  default-nameserver:\n"
        "    - 223.5.5.5\n"
        "    - 119.29.29.29\n"
        "    - 8.8.8.8\n"
        "  nameserver:\n"
        "    - https://doh.pub/dns-query\n"
        "    - https://dns.alidns.com/dns-query\n"
        "    - https://doh.360.cn/dns-query\n"
        "  fallback:\n"
        "    - https://1.1.1.1/dns-query\n"
        "    - https://dns.google/dns-query\n"
        "    - https://dns.quad9.net/dns-query\n"
        "  fallback-filter:\n"
        "    geoip: true\n"
        "    geoip-code: CN\n"
        "    ipcidr:\n"
        "      - 240.0.0.0/4\n"
        "    domain:\n"
        "      - '+.google.com'\n"
        "      - '+.facebook.com'\n"
        "      - '+.youtube.com'\n"
        "      - '+.twitter.com'\n"
        "      - '+.github.com'\n"
        "\n"
        "# hosts \xE8\xA6\x86\xE7\x9B\x96 (\xE5\x8F\xAF\xE9\x80\x89)\n"
        "# hosts:\n"
        "#   'example.com': 127.0.0.1\n";
    return kTemplate;
}

Status<std::string> ensure_dns_config(const fs::path& data_dir) {
    const fs::path path = data_dir / kDnsOverrideFile;
    std::error_code ec;
    // The overload with an error code does not throw. If the look-up itself fails it gives false,
    // and the steps below go on to create the folder and the file.
    if (fs::exists(path, ec)) return Unit{};
    // The folder must exist before the file can be written into it; on failure nothing is written.
    if (auto made = utils::ensure_dir(data_dir); !made.ok()) return made;
    if (auto written = utils::write_file_atomic(path, dns_override_template()); !written.ok()) return written;
    TLOG_INFO(kMihomoLogTarget, "Created default DNS config at " + utils::debug_quote(path.string()));
    return Unit{};
}

std::optional<DnsConfig> load_dns_override(const fs::path& data_dir) {
    auto text = utils::read_file_if_exists(data_dir / kDnsOverrideFile);
    // Two separate checks: the read may have failed, or it may have succeeded and found no file.
    // The optional may be looked at only after ok().
    if (!text.ok() || !text.value()) return std::nullopt;
    auto parsed = parse_dns_override(*text.value());
    if (!parsed.ok()) return std::nullopt;
    // `dns` is itself optional, so a file that parses but lacks the section also ends as an empty
    // result. Its `hosts` are dropped here.
    return std::move(parsed.value().dns);
}

}  // namespace tavrel::config
