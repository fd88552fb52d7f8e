#pragma once
// The VPN plug-in ("vpn"), desktop build: it announces itself on standard error and in the log,
// and each of its fifteen commands logs the call and answers a fixed result or rejects with a fixed
// text.
//
// Naming, as the mobile builds have it: the page calls "plugin:vpn|" + a camelCase name
// (getVpnStatus), which the application's capability grants; the plug-in's own dispatcher knows the
// commands by their snake_case names (get_vpn_status). On the desktop a page call therefore passes
// the capability check and is then not handled, while a snake_case page call is refused by the
// check; only a call that reaches the dispatcher under the snake_case name is answered.
#include <array>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "shell/plugins.hpp"

namespace tavrel::plugins {

inline constexpr std::string_view kVpnPluginName = "vpn";

// The fifteen page names the capability grants, in the capability's order.
inline constexpr std::array<std::string_view, 15> kVpnPageCommands = {
    "checkBatteryOptimization",
    "checkVpnPermission",
    "getAccessControlSettings",
    "getInstalledApps",
    "getPlatformInfo",
    "getServiceSettings",
    "getVpnStatus",
    "requestBatteryOptimization",
    "requestVpnPermission",
    "setAccessControlMode",
    "setAccessControlPackages",
    "startVpn",
    "stopVpn",
    "toggleVpn",
    "updateServiceSettings",
};

// Creates the plug-in (printing "[pexil-plugin-vpn] init() called" to standard error).
shell::ShellPlugin vpn_plugin_init();

// The capability check: true for the fifteen granted page names.
bool vpn_command_permitted(std::string_view command);

// The plug-in's dispatcher: runs a command known by its snake_case name as a task and answers the
// call; false (the call untouched) for any other name.
bool vpn_dispatch(std::string_view command, commands::Call& call);

// Runs one command on the calling thread: true with the JSON text of the answer, or false with the
// JSON text of the rejection. Exposed for tests.
std::pair<bool, std::string> vpn_answer(std::string_view command, const nlohmann::json& args);

}  // namespace tavrel::plugins
