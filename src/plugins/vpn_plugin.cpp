/*
 * Answers the VPN commands on a platform without a VPN service. The registration function fills a
 * plug-in record with the set-up hook, the permission check and the dispatcher. The dispatcher
 * accepts a known snake_case name, moves the arguments and the reply into a task, and that task
 * calls the answering function, which picks a fixed result or rejection by name. There is no
 * mutable shared state, so answers depend only on the command and its arguments.
 */
#include "plugins/vpn_plugin.hpp"

#include <algorithm>
#include <cstdio>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "utils/json.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"

namespace tavrel::plugins {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = utils::log_target::kVpnPlugin;
constexpr const char* kVpnOnlyAndroid = "E2002: VPN service only available on Android";
constexpr const char* kPerAppOnlyAndroid = "E2002: Per-app proxy only available on Android";

enum class Level { Info, Debug };

// The text is serialized JSON in both cases, so a rejection is a quoted JSON string and not bare
// text.
struct Answer {
    bool ok;
    std::string json_text;
};

// Takes ordered_json, so object keys are written in the order they were assigned; a bare true
// becomes the text "true".
Answer resolve(const ordered_json& v) { return {true, v.dump()}; }
// Maps the plug-in assembles are written with their keys sorted.
Answer resolve_map(const json& v) { return {true, v.dump()}; }
// Going through json adds the quotes and escapes whatever the message contains, such as a quote
// taken from an argument.
Answer reject(std::string_view text) { return {false, json(text).dump()}; }

// Logs the camelCase page name, although the caller matched the command by its snake_case one.
void log_call(Level level, std::string_view page_name) {
    const std::string line = std::string(page_name) + " command invoked (desktop stub)";
    if (level == Level::Info) {
        TLOG_INFO(kTarget, line);
    } else {
        TLOG_DEBUG(kTarget, line);
    }
}

// A required argument, checked before the command logs anything.
std::optional<std::string> missing_or_invalid(std::string_view command, const json& args, std::string_view key,
                                              bool (*accept)(const json&), std::string_view expected) {
    // Arguments that are no object count as a missing key. An empty object for
    // set_access_control_mode gives "command set_access_control_mode missing required key mode".
    if (!args.is_object() || !args.contains(key)) {
        return commands::invalid_args_text(
            key, command, "command " + std::string(command) + " missing required key " + std::string(key));
    }
    // The contains check above makes this lookup certain to succeed; at would throw for an absent
    // key. A key present with null gets this far and is judged by accept.
    const json& v = args.at(std::string(key));
    if (!accept(v)) {
        return commands::invalid_args_text(
            key, command,
            "invalid type: " + utils::json::describe_unexpected(v) + ", expected " + std::string(expected));
    }
    return std::nullopt;
}

// Accepts null too, so with this check only the presence of the key matters.
bool any_value(const json&) { return true; }
bool a_string(const json& v) { return v.is_string(); }
// An empty list passes, as all_of is true for no elements; one element that is not a string fails
// the whole list.
bool a_string_list(const json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
}

}  // namespace

bool vpn_command_permitted(std::string_view command) {
    return std::find(kVpnPageCommands.begin(), kVpnPageCommands.end(), command) != kVpnPageCommands.end();
}

// Compares the name branch by branch and returns from the first match. Apart from the log line it
// has no effect: the "set" and "update" commands store nothing, and the "get" commands return
// constants.
std::pair<bool, std::string> vpn_answer(std::string_view command, const json& args) {
    auto done = [](Answer a) { return std::pair<bool, std::string>(a.ok, std::move(a.json_text)); };
    // The comma operator runs the log call first and then yields the answer; the one-line branches
    // below use the same form.
    if (command == "start_vpn") return log_call(Level::Info, "startVpn"), done(reject(kVpnOnlyAndroid));
    if (command == "stop_vpn") return log_call(Level::Info, "stopVpn"), done(reject(kVpnOnlyAndroid));
    if (command == "toggle_vpn") return log_call(Level::Info, "toggleVpn"), done(reject(kVpnOnlyAndroid));
    if (command == "get_vpn_status") {
        log_call(Level::Debug, "getVpnStatus");
        // Built with ordered_json so that "running" stays first in the text; the sorted json type
        // would put "downloadBytes" there.
        ordered_json v;
        v["running"] = false;
        v["status"] = "unsupported";
        v["uploadBytes"] = 0;
        v["downloadBytes"] = 0;
        v["lastError"] = "VPN not supported on this platform";
        return done(resolve(v));
    }
    // Permission is reported as granted, and request_vpn_permission agrees with it, so a caller
    // that asks first goes on to start_vpn and meets the rejection there.
    if (command == "check_vpn_permission") return log_call(Level::Debug, "checkVpnPermission"), done(resolve(true));
    if (command == "request_vpn_permission") {
        log_call(Level::Info, "requestVpnPermission");
        ordered_json v;
        v["granted"] = true;
        v["pending"] = false;
        return done(resolve(v));
    }
    if (command == "check_battery_optimization") {
        return log_call(Level::Debug, "checkBatteryOptimization"), done(resolve(true));
    }
    if (command == "request_battery_optimization") {
        log_call(Level::Info, "requestBatteryOptimization");
        ordered_json v;
        v["success"] = true;
        v["message"] = "Battery optimization not applicable on desktop";
        return done(resolve(v));
    }
    if (command == "get_platform_info") {
        log_call(Level::Debug, "getPlatformInfo");
        return done(resolve_map(json{{"isTablet", false},
                                     {"isTv", false},
                                     {"osName", "windows"},
                                     {"osVersion", "unknown"},
                                     {"platformType", "desktop"}}));
    }
    if (command == "get_installed_apps") {
        log_call(Level::Info, "getInstalledApps");
        return done(resolve_map(json{{"apps", json::array()}}));
    }
    if (command == "get_access_control_settings") {
        log_call(Level::Info, "getAccessControlSettings");
        return done(resolve_map(json{{"mode", "accept_all"}, {"packages", json::array()}}));
    }
    if (command == "set_access_control_mode") {
        // Bad arguments return before the log line, so a logged call is one whose arguments were
        // accepted; it is then rejected all the same.
        if (auto bad = missing_or_invalid(command, args, "mode", a_string, "a string")) return done(reject(*bad));
        return log_call(Level::Info, "setAccessControlMode"), done(reject(kPerAppOnlyAndroid));
    }
    if (command == "set_access_control_packages") {
        if (auto bad = missing_or_invalid(command, args, "packages", a_string_list, "a sequence of strings")) {
            return done(reject(*bad));
        }
        return log_call(Level::Info, "setAccessControlPackages"), done(reject(kPerAppOnlyAndroid));
    }
    if (command == "get_service_settings") {
        log_call(Level::Info, "getServiceSettings");
        return done(resolve_map(json{{"accessControlMode", "accept_all"},
                                     {"accessControlPackages", json::array()},
                                     {"allowBypass", true},
                                     {"allowIpv6", false},
                                     {"autoConnect", false},
                                     {"bypassPrivateNetwork", true},
                                     {"dnsHijacking", false},
                                     {"dynamicNotification", true},
                                     {"tunStackMode", "gvisor"}}));
    }
    if (command == "update_service_settings") {
        // The settings value is not looked into: whatever it holds, the command ends in the same
        // rejection.
        if (auto bad = missing_or_invalid(command, args, "settings", any_value, "any value")) return done(reject(*bad));
        return log_call(Level::Info, "updateServiceSettings"),
               done(reject("E2002: Service settings only available on Android"));
    }
    // Only a direct caller gets here, since the dispatcher filters names first and each name it
    // lets through has a branch above. The name "foo" gives "Command plugin:vpn|foo not found".
    return {false, json("Command plugin:vpn|" + std::string(command) + " not found").dump()};
}

namespace {
// Must stay in step with the branches of vpn_answer: a branch whose name is absent here cannot be
// reached through the dispatcher, and a name without a branch would be answered as not found.
constexpr std::array<std::string_view, 15> kDispatcherNames = {
    "start_vpn",
    "stop_vpn",
    "toggle_vpn",
    "get_vpn_status",
    "check_vpn_permission",
    "request_vpn_permission",
    "check_battery_optimization",
    "request_battery_optimization",
    "get_platform_info",
    "get_installed_apps",
    "get_access_control_settings",
    "set_access_control_mode",
    "set_access_control_packages",
    "get_service_settings",
    "update_service_settings",
};
}  // namespace

bool vpn_dispatch(std::string_view command, commands::Call& call) {
    // The name is checked before anything is moved out of the call, so a refused call still has
    // its payload and reply.
    if (std::find(kDispatcherNames.begin(), kDispatcherNames.end(), command) == kDispatcherNames.end()) return false;
    // A payload that holds no JSON leaves an empty object, so commands with a required argument
    // report the key as missing.
    json args = json::object();
    if (const auto* j = std::get_if<json>(&call.payload)) args = *j;
    // The task owns copies of the name and arguments and the moved reply, because the caller's
    // string view and call may be gone when it runs. After this the call's reply must not be used.
    utils::spawn([name = std::string(command), args = std::move(args), reply = std::move(call.reply)] {
        auto [ok, text] = vpn_answer(name, args);
        reply(ok, std::move(text));
    });
    return true;
}

shell::ShellPlugin vpn_plugin_init() {
    std::fputs("[pexil-plugin-vpn] init() called\n", stderr);
    shell::ShellPlugin plugin;
    plugin.name = std::string(kVpnPluginName);
    // The hook prints and logs only when the registry runs it, so the init line comes out before
    // the set-up lines.
    plugin.setup = [] {
        std::fputs("[pexil-plugin-vpn] setup() called\n", stderr);
        std::fputs("[pexil-plugin-vpn] Desktop target, using stub implementation\n", stderr);
        TLOG_INFO(kTarget, "VPN plugin initialized (desktop stub)");
    };
    plugin.permitted = vpn_command_permitted;
    plugin.handle = vpn_dispatch;
    return plugin;
}

}  // namespace tavrel::plugins
