#include "system/proxy.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_info.hpp"
#include "platform/dirs.hpp"
#include "system/blocking.hpp"
#include "system/core_query.hpp"
#include "utils/fs.hpp"
#include "utils/logger.hpp"

namespace tavrel::system {

namespace fs = std::filesystem;

std::vector<std::string> system_proxy_bypass() {
    std::vector<std::string> list = {"localhost", "127.*", "192.168.*", "10.*"};
    for (int octet = 16; octet <= 31; ++octet) list.push_back(fmt::format("172.{}.*", octet));
    list.emplace_back("<local>");
    return list;
}

SystemProxyConfig proxy_config_for_port(std::uint16_t p) {
    SystemProxyConfig c;
    c.bypass = system_proxy_bypass();
    c.http_proxy = fmt::format("127.0.0.1:{}", p);
    c.https_proxy = c.http_proxy;
    c.socks_proxy = fmt::format("127.0.0.1:{}", static_cast<unsigned>(p) + 1);
    c.enabled = true;
    return c;
}

AppResult<std::pair<std::string, std::uint16_t>> parse_proxy_address(std::string_view address) {
    auto invalid = [&] { return fail(AppError::runtime("Invalid proxy address: " + std::string(address))); };
    const auto colon = address.find(':');
    if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) return invalid();
    std::string_view digits = address.substr(colon + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return invalid();
    }
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return invalid();
    return std::make_pair(std::string(address.substr(0, colon)), static_cast<std::uint16_t>(value));
}

AppResult<Unit> set_system_proxy(platform::SystemProxySwitcher& switcher, const SystemProxyConfig& config) {
    TLOG_INFO(kProxyLogTarget, fmt::format("Setting system proxy, enabled: {}", config.enabled));
    std::string bypass;
    for (std::size_t i = 0; i < config.bypass.size(); ++i) {
        if (i > 0) bypass += ';';
        bypass += config.bypass[i];
    }
    std::string host;
    std::uint16_t port = 0;
    if (config.enabled) {
        const std::optional<std::string>& address = config.http_proxy ? config.http_proxy : config.https_proxy;
        if (!address) return fail(AppError::runtime("No proxy address specified"));
        auto parsed = parse_proxy_address(*address);
        if (!parsed.ok()) return fail(std::move(parsed).error());
        host = parsed->first;
        port = parsed->second;
    }
    if (auto set = switcher.set(config.enabled, host, port, bypass); !set.ok()) {
        return fail(AppError::runtime("Failed to set system proxy: " + set.error().text));
    }
    TLOG_INFO(kProxyLogTarget, fmt::format("System proxy configured successfully: {}:{}", host, port));
    return Unit{};
}

AppResult<Unit> clear_system_proxy(platform::SystemProxySwitcher& switcher) {
    TLOG_INFO(kProxyLogTarget, "Clearing system proxy");
    if (auto set = switcher.set(false, "", 0, ""); !set.ok()) {
        return fail(AppError::runtime("Failed to clear system proxy: " + set.error().text));
    }
    TLOG_INFO(kProxyLogTarget, "System proxy cleared");
    return Unit{};
}

SystemProxyService::SystemProxyService(Options options) : options_(std::move(options)) {}

std::optional<fs::path> SystemProxyService::marker_path() const {
    if (!options_.marker_dir) return std::nullopt;
    auto dir = options_.marker_dir();
    if (!dir) return std::nullopt;
    return *dir / kProxyMarkerFile;
}

bool SystemProxyService::enabled() const {
    std::lock_guard lock(flag_mutex_);
    return enabled_;
}

AppResult<Unit> SystemProxyService::enable() {
    std::lock_guard op(operation_);
    TLOG_INFO(kProxyLogTarget, "Enabling system proxy...");
    const std::uint16_t port = options_.mixed_port ? options_.mixed_port() : kFallbackMixedPort;
    const SystemProxyConfig config = proxy_config_for_port(port);
    // The marker goes first: a run that dies half-way through the writes is repaired too.
    if (auto marker = marker_path()) {
        nlohmann::ordered_json j;
        j["host"] = "127.0.0.1";
        j["port"] = port;
        (void)await_blocking([&]() -> AppResult<Unit> {
            if (auto made = utils::ensure_dir(marker->parent_path()); !made.ok()) return Unit{};
            if (auto written = utils::write_file_atomic(*marker, j.dump()); !written.ok()) {
                TLOG_WARN(kProxyLogTarget, "Cannot write the system proxy marker: " + written.error());
            }
            return Unit{};
        });
    }
    auto set = await_blocking([&] { return set_system_proxy(*options_.switcher, config); });
    if (!set.ok()) return set;
    {
        std::lock_guard lock(flag_mutex_);
        enabled_ = true;
    }
    if (options_.on_switched) options_.on_switched(true);
    TLOG_INFO(kProxyLogTarget, "System proxy enabled: " + *config.http_proxy);
    return Unit{};
}

AppResult<Unit> SystemProxyService::disable() {
    std::lock_guard op(operation_);
    auto cleared = await_blocking([&] { return clear_system_proxy(*options_.switcher); });
    if (!cleared.ok()) return cleared;
    {
        std::lock_guard lock(flag_mutex_);
        enabled_ = false;
    }
    if (auto marker = marker_path()) {
        std::error_code ec;
        fs::remove(*marker, ec);
    }
    if (options_.on_switched) options_.on_switched(false);
    return Unit{};
}

void SystemProxyService::repair_after_crash() {
    std::lock_guard op(operation_);
    const auto marker = marker_path();
    if (!marker) return;
    auto text = utils::read_file_if_exists(*marker);
    if (!text.ok() || !text.value()) return;
    const auto j = nlohmann::json::parse(**text, nullptr, false);
    std::string host;
    std::optional<std::uint16_t> port;
    if (j.is_object()) {
        if (auto h = j.find("host"); h != j.end() && h->is_string()) host = h->get<std::string>();
        if (auto p = j.find("port"); p != j.end() && p->is_number_unsigned() && p->get<std::uint64_t>() <= 65535) {
            port = static_cast<std::uint16_t>(p->get<std::uint64_t>());
        }
    }
    auto now = options_.switcher->current();
    if (now.ok() && now->enabled && port && now->host == host && now->port == *port) {
        TLOG_INFO(kProxyLogTarget,
                  fmt::format("An earlier run left the system proxy on at {}:{}; clearing it", host, *port));
        if (auto cleared = clear_system_proxy(*options_.switcher); !cleared.ok()) {
            TLOG_WARN(kProxyLogTarget, "Could not clear the system proxy left on: " + cleared.error().display());
            return;  // the marker stays: the next start tries again
        }
    } else {
        TLOG_INFO(kProxyLogTarget,
                  "An earlier run ended with the system proxy on, but it has changed since; left alone");
    }
    std::error_code ec;
    fs::remove(*marker, ec);
}

std::optional<fs::path> proxy_marker_dir(const Folders& folders) {
    if (folders.data) return *folders.data;
    if (auto home = platform::user_data_home()) return *home / kAppIdentifier;
    return std::nullopt;
}

std::shared_ptr<platform::SystemProxySwitcher> choose_linux_proxy_store(const Folders& folders) {
    if (auto gnome = platform::gsettings_proxy_switcher()) return gnome;
    const auto dir = proxy_marker_dir(folders).value_or(fs::path("."));
    return platform::file_proxy_switcher(dir / platform::kProxyStoreFile);
}

}  // namespace tavrel::system
