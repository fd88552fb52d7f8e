#include "system/tun_switch.hpp"

#include <fmt/format.h>

#include "config/mihomo.hpp"
#include "config/runtime_config.hpp"
#include "config/settings_file.hpp"
#include "core/manager.hpp"
#include "platform/dirs.hpp"
#include "system/blocking.hpp"
#include "system/core_query.hpp"
#include "system/tun.hpp"
#include "utils/fs.hpp"
#include "utils/logger.hpp"

namespace tavrel::system {

namespace fs = std::filesystem;

std::string_view dns_config_template() {
    static const std::string text =
        "# Brimvale DNS Override Configuration\n"
        "# 该文件用于覆写 Mihomo 的 DNS 配置\n"
        "# 当 enable_dns_override 启用时自动应用\n"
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
        "    - '*.ipv6.microsoft.com'\n"
        "  default-nameserver:\n"
        "    - 223.5.5.5\n"
        "    - 119.29.29.29\n"
        "    - 8.8.8.8\n"
        "  nameserver:\n"
        "    - https://doh.pub/dns-query\n"
        "    - https://dns.alidns.com/dns-query\n"
        "    - https://doh.360.cn/dns-query\n"
        "  fallback:\n"
        "    - https://dns.google/dns-query\n"
        "    - https://cloudflare-dns.com/dns-query\n"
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
        "# hosts 覆盖 (可选)\n"
        "# hosts:\n"
        "#   'example.com': 127.0.0.1\n";
    return text;
}

Status<std::string> ensure_dns_config(const fs::path& data_dir) {
    const fs::path file = data_dir / kDnsOverrideFile;
    std::error_code ec;
    if (fs::exists(file, ec)) return Unit{};
    if (auto made = utils::ensure_dir(data_dir); !made.ok()) return made;
    if (auto written = utils::write_file_atomic(file, dns_config_template()); !written.ok()) return written;
    TLOG_INFO(kTunLogTarget, "Created default DNS config at " + file.string());
    return Unit{};
}

namespace {

std::optional<config::DnsConfig> load_dns_override(const fs::path& data_dir) {
    auto text = utils::read_file_if_exists(data_dir / kDnsOverrideFile);
    if (!text.ok() || !text.value()) return std::nullopt;
    auto parsed = config::parse_dns_override(**text);
    if (!parsed.ok()) return std::nullopt;
    return parsed->dns;
}

AppResult<Unit> reload_runtime(const fs::path& runtime) {
    const core::CoreApiClient client = core::core_manager().current_api_client();
    return await_blocking([&] { return core::reload_core_config(client, runtime.string(), true); });
}

}  // namespace

Status<std::string> write_runtime_for_settings(const fs::path& data_dir, const config::UserSettings& settings) {
    config::MihomoConfig mihomo = config::MihomoConfig::from_settings(settings);
    if (settings.proxy.enable_dns_override) {
        (void)ensure_dns_config(data_dir);
        if (auto dns = load_dns_override(data_dir)) {
            mihomo.dns = *dns;
            TLOG_INFO(kTunLogTarget, "Applied DNS override configuration");
        }
    }
    if (settings.tun.enable) config::apply_tun_dns(mihomo, settings.proxy.ipv6);
    if (auto sub = utils::read_file_if_exists(data_dir / config::kSubscriptionFile); sub.ok() && sub.value()) {
        auto merged = config::merge_subscription(mihomo, **sub);
        if (!merged.ok()) return fail(merged.error().display());
        mihomo = std::move(merged).value();
    }
    if (auto saved = config::save_mihomo_config(data_dir / config::kRuntimeConfigFile, mihomo); !saved.ok()) {
        return fail(saved.error().display());
    }
    return Unit{};
}

Result<bool, std::string> toggle_tun_mode(bool enable) {
    TLOG_INFO(kTunLogTarget, fmt::format("Toggling TUN mode: {}", enable));
    TunState& tun = tun_state();
    // Consent first: a declined prompt must leave the settings as they were.
    if (enable) {
        if (auto on = tun.enable(); !on.ok()) return fail(on.error().display());
    } else {
        (void)tun.disable();
    }
    auto save_choice = [](bool value) {
        return config::update_settings([value](config::UserSettings& s) -> Status<AppError> {
            s.tun.enable = value;
            return Unit{};
        });
    };
    auto saved = save_choice(enable);
    if (!saved.ok()) {
        if (enable) (void)tun.disable();
        return fail(saved.error().display());
    }

    if (core::core_manager().get_status().running) {
        auto data_dir = platform::app_data_dir();
        if (!data_dir.ok()) return fail(data_dir.error().display());
        const fs::path runtime = data_dir.value() / config::kRuntimeConfigFile;
        auto rebuild_and_reload = [&](const config::UserSettings& settings) -> Status<std::string> {
            auto written = await_blocking([&]() -> AppResult<Unit> {
                auto w = write_runtime_for_settings(data_dir.value(), settings);
                if (!w.ok()) return fail(AppError::runtime(w.error()));
                return Unit{};
            });
            if (!written.ok()) return fail(written.error().text());
            if (auto reloaded = reload_runtime(runtime); !reloaded.ok()) return fail(reloaded.error().display());
            return Unit{};
        };
        auto applied = rebuild_and_reload(saved.value());
        bool tun_on_in_core = false;
        if (applied.ok() && enable) {
            auto configs = await_blocking([] { return fetch_core_configs(core::core_manager().current_api_client()); });
            tun_on_in_core = configs.ok() && tun_enabled_of(configs.value());
        }
        if (enable && (!applied.ok() || !tun_on_in_core)) {
            const std::string why = applied.ok() ? std::string("TUN mode did not start in the core") : applied.error();
            TLOG_WARN(kTunLogTarget, "Rolling TUN mode back: " + why);
            (void)tun.disable();
            if (auto back = save_choice(false); back.ok()) (void)rebuild_and_reload(back.value());
            return fail(why);
        }
        if (!applied.ok()) return fail(applied.error());
        TLOG_INFO(kTunLogTarget, fmt::format("Mihomo config reloaded with TUN={}", enable));
    }
    TLOG_INFO(kTunLogTarget, fmt::format("TUN mode toggled to: {}", enable));
    return enable;
}

}  // namespace tavrel::system
