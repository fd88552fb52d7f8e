#pragma once
// The system integration commands: system proxy, TUN mode, proxy mode, launch at sign-in, system
// and platform facts, public addresses and the proxy delay test, logs and the diagnostic archive.
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/table.hpp"

namespace tavrel::state {
class AppState;
}

namespace tavrel::commands {
class CommandRegistry;

// {"systemProxyEnabled", "tunEnabled", "mixedPort", "httpPort", "socksPort"}: the switch's real
// state, the TUN record and the application configuration's ports.
nlohmann::ordered_json proxy_status_json(const state::AppState& state);
// {"system", "proxyStatus", "appVersion", "coreVersion", "uptime"} of this moment.
nlohmann::ordered_json diagnostic_info_json(const state::AppState& state);

// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> system_rows();
void register_system_commands(CommandRegistry& registry);

// Start-up of the system integration, once the application handle is set: picks the system proxy
// store (logged), repairs a proxy an earlier run left on, and adds the exit step that clears the
// proxy this run switched on.
void start_system_integration(state::AppState& app);

}  // namespace tavrel::commands
