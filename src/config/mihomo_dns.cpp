// The built-in DNS section and its TUN form.
#include <algorithm>

#include "config/mihomo.hpp"
#include "utils/logger.hpp"

namespace tavrel::config {

// Builds the whole section from constants. apply_tun_dns falls back on it when the config has no
// DNS section, then overrides the IPv6 flag with its own argument.
DnsConfig default_tun_dns() {
    DnsConfig d;
    d.enable = true;
    // Loopback only: the core answers this machine's queries, not the network's.
    d.listen = "127.0.0.1:1053";
    d.ipv6 = true;
    d.enhanced_mode = "fake-ip";
    d.fake_ip_range = "198.18.0.1/16";
    d.default_nameserver = std::vector<std::string>{"223.5.5.5", "119.29.29.29", "8.8.8.8"};
    d.nameserver = std::vector<std::string>{"https://doh.pub/dns-query", "https://dns.alidns.com/dns-query"};
    d.fallback = std::vector<std::string>{"https://1.1.1.1/dns-query", "https://dns.google/dns-query",
                                          "https://dns.quad9.net/dns-query"};
    d.fake_ip_filter = std::vector<std::string>{
        "*.lan",      "*.local",           "*.localhost",       "*.localdomain", "localhost.ptlogin2.qq.com",
        "+.stun.*.*", "lens.l.google.com", "stun.l.google.com",
    };
    FallbackFilter f;
    f.geoip = true;
    f.geoip_code = "CN";
    f.ipcidr = std::vector<std::string>{"240.0.0.0/4"};
    f.domain =
        std::vector<std::string>{"+.google.com", "+.facebook.com", "+.youtube.com", "+.twitter.com", "+.github.com"};
    d.fallback_filter = std::move(f);
    return d;
}

// Edits the config in place. A section that is already there keeps its servers and listen address;
// only the switches and values that TUN depends on are forced or filled in.
void apply_tun_dns(MihomoConfig& config, bool ipv6) {
    // Names that must resolve to real addresses even in fake-ip mode: the connectivity checks of
    // the operating system and time servers.
    static const std::vector<std::string> kTunFilter = {
        "*.msftconnecttest.com", "*.msftncsi.com", "time.*.com", "time.*.gov",
        "time.*.edu.cn",         "time1.*.com",    "ntp.*.com",
    };
    // Must come before the reference below is taken, since dereferencing an empty optional is
    // undefined.
    if (!config.dns) config.dns = default_tun_dns();
    DnsConfig& d = *config.dns;
    d.enable = true;
    d.ipv6 = ipv6;
    // An unset mode compares unequal as well, so both an absent mode and any mode except
    // redir-host end as fake-ip.
    if (d.enhanced_mode != std::optional<std::string>("redir-host")) d.enhanced_mode = "fake-ip";
    if (!d.fake_ip_range) d.fake_ip_range = "198.18.0.1/16";
    // An absent list stays absent. The built-in list has 8 patterns and gains these 7, giving 15;
    // the search before each push means a second call adds nothing.
    if (d.fake_ip_filter) {
        auto& list = *d.fake_ip_filter;
        for (const auto& pattern : kTunFilter)
            if (std::find(list.begin(), list.end(), pattern) == list.end()) list.push_back(pattern);
    }
    TLOG_DEBUG(kMihomoLogTarget,
               fmt::format("Applied TUN DNS configuration (fake-ip mode, ipv6={})", ipv6 ? "true" : "false"));
}

}  // namespace tavrel::config
