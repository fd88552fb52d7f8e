#pragma once
// The system integration commands: system proxy, TUN mode, proxy mode, launch at sign-in, system
// and platform facts, public addresses and the proxy delay test, logs and the diagnostic archive.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "system/info.hpp"
#include "utils/json.hpp"

namespace tavrel::state {
class AppState;
}

namespace tavrel::commands {
class CommandRegistry;

// get_proxy_status' answer: the switch's real state, the TUN record and the application
// configuration's ports.
struct ProxyStatus {
    bool system_proxy_enabled = false;
    bool tun_enabled = false;
    std::uint16_t mixed_port = 0;
    std::uint16_t http_port = 0;
    std::uint16_t socks_port = 0;

    bool operator==(const ProxyStatus&) const = default;
    static const utils::json::Record<ProxyStatus>& json_record();
};
ProxyStatus proxy_status(const state::AppState& state);
nlohmann::ordered_json proxy_status_json(const state::AppState& state);

// get_diagnostic_info's answer, of this moment; the core's version and uptime only while it runs.
struct DiagnosticInfo {
    system::SystemInfo system;
    ProxyStatus proxy_status;
    std::string app_version;
    std::optional<std::string> core_version;
    std::optional<std::uint64_t> uptime;

    bool operator==(const DiagnosticInfo&) const = default;
    static const utils::json::Record<DiagnosticInfo>& json_record();
};
DiagnosticInfo diagnostic_info(const state::AppState& state);
nlohmann::ordered_json diagnostic_info_json(const state::AppState& state);

// disable_tun_mode's answer: how long switching off took, as whole seconds and the nanoseconds
// beyond them.
struct ElapsedTime {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    bool operator==(const ElapsedTime&) const = default;
    static const utils::json::Record<ElapsedTime>& json_record();
};

void register_system_commands(CommandRegistry& registry);

// Start-up of the system integration, once the application handle is set: picks the system proxy
// store (logged), repairs a proxy an earlier run left on, and adds the exit step that clears the
// proxy this run switched on.
void start_system_integration(state::AppState& app);

}  // namespace tavrel::commands
