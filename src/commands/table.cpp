#include "commands/table.hpp"

#include "commands/account_background.hpp"
#include "commands/auth.hpp"
#include "commands/config_settings.hpp"
#include "commands/declare.hpp"
#include "commands/panel_lists.hpp"
#include "commands/shop.hpp"
#include "commands/subscription.hpp"

#include <algorithm>

namespace tavrel::commands {

bool CommandSpec::uses_state() const {
    return std::any_of(params.begin(), params.end(), [](const Param& p) { return p.source == Param::Source::State; });
}

bool CommandSpec::has_json_args() const {
    return std::any_of(params.begin(), params.end(), [](const Param& p) { return p.source == Param::Source::Json; });
}

namespace {

using namespace param;

std::vector<CommandSpec> build_table() {
    constexpr Mode I = Mode::Inline;
    constexpr Mode T = Mode::Task;
    // Panel-data commands: their panel request's failures reach the page as CommandError JSON.
    constexpr ErrorForm S = ErrorForm::Structured;
    auto events_config = [] {
        return std::vector<Param>{opt_u64("intervalMs"), opt_text("apiBaseUrl"), opt_text("apiSecret")};
    };

    std::vector<CommandSpec> table = {
        // Application shell.
        {"get_version", I, {}},
        {"get_traffic_stats", T, {state()}},
        {"get_connection_status", T, {state()}},

        // Proxy core.
        {"start_core", T, {state()}},
        {"stop_core", T, {state()}},
        {"get_config_content", T, {}},
        {"get_fastest_node", T, {}},
        {"force_reload_config", T, {}},
        {"reload_config", T, {}},
        {"get_core_version", T, {}},
        {"check_core_alive", T, {}},
        {"get_core_status", T, {}},
        {"restart_core", T, {state()}},

        // Controller client and live events.
        {"get_event_names", I, {}},
        {"emit_log", T, {text("level"), text("message")}},
        {"stop_all_events", T, {}},
        {"start_all_events", T, {}},
        {"stop_notification_events", T, {}},
        {"start_notification_events", T, {}},
        {"configure_status_events", T, events_config()},
        {"get_status_events_status", T, {}},
        {"stop_status_events", T, {}},
        {"start_status_events", T, {}},
        {"emit_traffic_once", T, {}},
        {"configure_traffic_events", T, events_config()},
        {"get_traffic_events_status", T, {}},
        {"stop_traffic_events", T, {}},
        {"start_traffic_events", T, {}},
        {"close_connections_by_host", T, {text("host")}},
        {"get_connections_by_proxy", T, {text("proxy")}},
        {"get_connections_by_host", T, {text("host")}},
        {"get_connections_by_rule", T, {text("rule")}},
        {"close_all_connections", T, {}},
        {"close_connection", T, {text("id")}},
        {"get_connection_stats", T, {}},
        {"get_connections", T, {}},
        {"get_group_proxies", T, {text("group")}},
        {"get_proxy_groups", T, {}},
        {"test_all_delay", T, {opt_text("group"), opt_text("url"), opt_u32("timeout")}},
        {"test_delay", T, {text("name"), opt_text("url"), opt_u32("timeout")}},
        {"select_proxy", T, {text("group"), text("proxy")}},
        {"get_proxy", T, {text("name")}},
        {"get_proxies", T, {}},

        // Configuration.
        {"get_nodes_grouped_by_country", T, {}},
        {"open_cache_dir", T, {}},
        {"open_log_dir", T, {}},
        {"open_config_dir", T, {}},
        {"get_app_paths", T, {}},
        {"get_current_config_info", T, {}},
        {"reset_custom_rules", T, {}},
        {"save_custom_rules", T, {record("rules", "CustomRules")}},
        {"get_custom_rules", T, {}},
        {"get_rule_stats", T, {}},
        {"get_rules", T, {}},
        {"clear_oss_cache", T, {}},
        {"get_oss_config", T, {}},
        {"init_oss_config", T, {}},

        // System integration and diagnostics.
        {"open_devtools", T, {}},
        {"test_proxy_delay", T, {opt_text("url")}},
        {"get_proxy_ip", T, {}},
        {"get_real_ip", T, {}},
        {"copy_recent_logs", T, {opt_u64("maxLines")}},
        {"decrypt_diagnostic_file", T, {text("filePath"), text("password"), opt_text("outputPath")}},
        {"export_diagnostic_archive", T, {state(), record("options", "DiagnosticExportOptions")}},
        {"export_diagnostic_logs", T, {state()}},
        {"get_diagnostic_info", T, {state()}},
        {"get_auto_launch", T, {state()}},
        {"set_auto_launch", T, {boolean("enabled")}},
        {"set_proxy_mode", T, {text("mode")}},
        {"get_proxy_mode", T, {}},
        {"toggle_tun_mode", T, {boolean("enable")}},
        {"get_tun_status", T, {}},
        {"disable_tun_mode", T, {}},
        {"enable_tun_mode", T, {}},
        {"get_proxy_status", T, {state()}},
        {"disable_system_proxy", T, {state()}},
        {"enable_system_proxy", T, {state()}},
        {"get_platform_info", T, {}},
        {"get_system_info", T, {}},

        // In-app browser.
        {"open_external_url", T, {text("url")}},
        {"check_browser_ready", T, {state()}},
        {"get_browser_not_open_error", T, {}},
        {"get_proxy_unavailable_error", T, {opt_text("details")}},
        {"browser_execute_script", T, {state(), text("script")}},
        {"check_proxy", T, {text("host"), u16("port")}},
        {"check_browser_proxy", T, {state()}},
        {"clear_browser_session_history", T, {state()}},
        {"get_browser_session_history", T, {state()}},
        {"clear_browser_session", T, {state(), opt_text_list("dataTypes")}},
        {"get_browser_session", T, {state()}},
        {"update_browser_proxy_port", T, {state(), u16("port")}},
        {"update_browser_config", T, {state(), record("config", "BrowserConfig")}},
        {"get_browser_config", T, {state()}},
        {"browser_go_forward", T, {state()}},
        {"browser_go_back", T, {state()}},
        {"browser_refresh", T, {state()}},
        {"browser_get_url", T, {state()}},
        {"browser_navigate", T, {state(), text("url")}},
        {"is_browser_open", T, {state()}},
        {"get_browser_status", T, {state()}},
        {"close_browser", T, {state(), opt_boolean("clearSession")}},
        {"open_browser", T, {state(), opt_text("url")}},

        // Mobile-only commands, answered with fixed results on the desktop.
        {"request_battery_optimization_exemption", T, {}},
        {"get_battery_status", T, {}},
        {"get_mobile_platform_info", T, {}},
        {"set_on_demand_enabled", T, {boolean("enabled")}},
        {"set_on_demand_rules", T, {record("config", "OnDemandConfig")}},
        {"get_on_demand_rules", T, {}},
        {"set_per_app_proxy_config", T, {record("config", "PerAppProxyConfig")}},
        {"get_per_app_proxy_config", T, {}},
        {"set_disallowed_apps", T, {text_list("apps")}},
        {"set_allowed_apps", T, {text_list("apps")}},
        {"get_installed_apps", T, {opt_boolean("includeSystem")}},
        {"get_vpn_status", T, {}},
        {"stop_vpn_service", T, {state()}},
        {"start_vpn_service", T, {state()}},
    };
    // Families declared beside their handlers.
    append_rows(table, config_settings_rows());
    append_rows(table, panel_list_rows());
    append_rows(table, shop_rows());
    append_rows(table, subscription_rows());
    append_rows(table, account_background_rows());
    append_rows(table, auth_rows());
    return table;
}

}  // namespace

std::span<const CommandSpec> command_table() {
    static const std::vector<CommandSpec> table = build_table();
    return table;
}

}  // namespace tavrel::commands
