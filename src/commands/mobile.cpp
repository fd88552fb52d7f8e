/*
 * Declares the mobile commands' arguments and installs handlers that keep nothing between calls.
 * Commands that would change something on a phone mostly log and reject, while the queries answer
 * default or fixed records. The rows give each argument its key and type, and the handlers read it
 * back by that key and type, so a row and its handler have to change together. The On-Demand
 * config is the special case: its reader takes two JSON shapes but hands the handler a single
 * type.
 */
#include "commands/mobile.hpp"

#include <any>

#include <nlohmann/json.hpp>

#include "commands/declare.hpp"
#include "commands/registry.hpp"
#include "error.hpp"
#include "mobile/records.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::commands {
namespace {

namespace json = utils::json;

constexpr std::string_view kTarget = utils::log_target::kCommandsMobile;
// This text and the next reach reject() as they stand, while the VPN service text passes through
// AppError's display form first.
constexpr const char* kPerAppOnlyAndroid = "Per-app proxy is only available on Android";
constexpr const char* kOnDemandOnlyIos = "On-Demand VPN is only available on iOS";

// Shared by start_vpn_service and stop_vpn_service, so both reject with the same text.
HandlerResult vpn_service_unavailable() {
    return reject(AppError::runtime("VPN service is only available on mobile platforms").display());
}

// R has to be a record that json::to_ordered_json can write; members the handler leaves alone go
// out with their defaults.
template <class R>
HandlerResult answer(const R& record) {
    return json::to_ordered_json(record);
}

// The page's pieces disagree on the rules' form: the list itself or the record holding it. Both
// read; the list is a record with On-Demand off.
Param on_demand_rules_param() {
    // Only the reader is replaced; the key and the declared record type stay as record_of set
    // them.
    Param p = param::record_of<mobile::OnDemandConfig>("config");
    // Both successful paths put an OnDemandConfig into the std::any, because std::any gives its
    // content back only as the exact type stored, and the handler asks for OnDemandConfig.
    p.read = [](const nlohmann::json& j) -> Result<std::any, std::string> {
        // The record first (an array may be its positional form); the record's reason when neither reads.
        auto config = json::read_value<mobile::OnDemandConfig>(j);
        if (config.ok()) return std::any(std::move(config).value());
        // Reached only after the record reading failed, so an array that reads as the positional
        // form is never taken for a list of rules.
        if (j.is_array()) {
            if (auto rules = json::read_value<std::vector<mobile::OnDemandRule>>(j); rules.ok()) {
                mobile::OnDemandConfig from_list;
                from_list.rules = std::move(rules).value();
                return std::any(std::move(from_list));
            }
        }
        // The list attempt leaves config untouched, so the first error is still there to be moved
        // out.
        return fail(std::move(config).error());
    };
    return p;
}

}  // namespace

std::vector<CommandSpec> mobile_rows() {
    using namespace param;
    constexpr Mode T = Mode::Task;
    return {
        {"request_battery_optimization_exemption", T, {}},
        {"get_battery_status", T, {}},
        {"get_mobile_platform_info", T, {}},
        {"set_on_demand_enabled", T, {boolean("enabled")}},
        {"set_on_demand_rules", T, {on_demand_rules_param()}},
        {"get_on_demand_rules", T, {}},
        {"set_per_app_proxy_config", T, {record_of<mobile::PerAppProxyConfig>("config")}},
        {"get_per_app_proxy_config", T, {}},
        {"set_disallowed_apps", T, {text_list("apps")}},
        {"set_allowed_apps", T, {text_list("apps")}},
        {"get_installed_apps", T, {opt_boolean("includeSystem")}},
        {"get_vpn_status", T, {}},
        {"stop_vpn_service", T, {state()}},
        {"start_vpn_service", T, {state()}},
    };
}

void register_mobile_commands(CommandRegistry& registry) {
    registry.add("start_vpn_service", [](const Args&) {
        TLOG_INFO(kTarget, "Starting VPN service...");
        return vpn_service_unavailable();
    });
    registry.add("stop_vpn_service", [](const Args&) {
        TLOG_INFO(kTarget, "Stopping VPN service...");
        return vpn_service_unavailable();
    });
    // Answers instead of rejecting, so the page can ask for the status on desktop without handling
    // a failure.
    registry.add("get_vpn_status", [](const Args&) {
        mobile::VpnStatus status;
        status.status = "unsupported";
        return answer(status);
    });
    // The list is read for the log line alone. Nothing is stored, so get_per_app_proxy_config
    // still answers its defaults afterwards.
    registry.add("set_allowed_apps", [](const Args& args) {
        TLOG_INFO(kTarget, "Setting allowed apps: " + mobile::debug_text(args.get<std::vector<std::string>>("apps")));
        return reject(kPerAppOnlyAndroid);
    });
    registry.add("set_disallowed_apps", [](const Args& args) {
        TLOG_INFO(kTarget,
                  "Setting disallowed apps: " + mobile::debug_text(args.get<std::vector<std::string>>("apps")));
        return reject(kPerAppOnlyAndroid);
    });
    registry.add("set_per_app_proxy_config", [](const Args& args) {
        TLOG_INFO(kTarget,
                  "Setting per-app proxy config: " + mobile::debug_text(args.get<mobile::PerAppProxyConfig>("config")));
        return reject(kPerAppOnlyAndroid);
    });
    registry.add("get_per_app_proxy_config", [](const Args&) { return answer(mobile::PerAppProxyConfig{}); });
    // The answer is the empty array [], whatever includeSystem says; a default-made ordered_json
    // would be null, which is not a list.
    registry.add("get_installed_apps", [](const Args&) { return HandlerResult(nlohmann::ordered_json::array()); });
    registry.add("set_on_demand_enabled", [](const Args& args) {
        TLOG_INFO(kTarget, std::string("Setting On-Demand enabled: ") + (args.get<bool>("enabled") ? "true" : "false"));
        return reject(kOnDemandOnlyIos);
    });
    registry.add("set_on_demand_rules", [](const Args& args) {
        TLOG_INFO(kTarget,
                  "Setting On-Demand rules: " + mobile::debug_text(args.get<mobile::OnDemandConfig>("config")));
        return reject(kOnDemandOnlyIos);
    });
    // A default record each time, whatever was sent to set_on_demand_rules before.
    registry.add("get_on_demand_rules", [](const Args&) { return answer(mobile::OnDemandConfig{}); });
    // Fixed values, not detected at run time.
    registry.add("get_mobile_platform_info", [](const Args&) {
        mobile::MobilePlatformInfo info;
        info.platform = "desktop";
        info.os_name = "windows";
        return answer(info);
    });
    // Reports a full battery without asking the system; the other members keep their defaults.
    registry.add("get_battery_status", [](const Args&) {
        mobile::BatteryStatus battery;
        battery.level = 100;
        return answer(battery);
    });
    // Answers true at once, with no request made to the system.
    registry.add("request_battery_optimization_exemption",
                 [](const Args&) { return HandlerResult(nlohmann::ordered_json(true)); });
}

}  // namespace tavrel::commands
