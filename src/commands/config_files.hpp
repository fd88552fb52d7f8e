#pragma once
// The configuration commands around the core's files: custom rules and the runtime configuration,
// the running core's rules, the nodes grouped by country, and the application's paths and folders.
// Bodies that tests and benchmarks call directly are declared here; failures are the page's texts.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/runtime_config.hpp"
#include "core/api.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace tavrel::core {
class CoreManager;
}
namespace tavrel::state {
class AppState;
}
namespace tavrel::platform {
class FolderOpener;
}
namespace tavrel::commands {

class CommandRegistry;

// ---- custom rules ----
Result<config::CustomRules, std::string> get_custom_rules(const state::AppState& app);
// Refuses rule lines with control characters before anything is written.
// Both rebuild runtime.yaml (keeping the ports of `app`'s running core) and reload a running core.
Status<std::string> save_custom_rules(const state::AppState& app, const config::CustomRules& rules);
Status<std::string> reset_custom_rules(const state::AppState& app);

// ---- the running core's rules (GET /rules, the controller client's one request) ----
using CoreRule = core::Rule;
// E4003's display text when the controller cannot be reached or its body is not a rules list.
Result<std::vector<CoreRule>, std::string> fetch_core_rules(const core::CoreManager& core);
// get_rules' answer: the controller's rules as it sends them ({type, payload, proxy, size}).
nlohmann::ordered_json rules_json(const std::vector<CoreRule>& rules);

// get_rule_stats' answer: how many rules, and how many of each type in first-seen order.
struct RuleStats {
    std::size_t total = 0;
    std::vector<std::pair<std::string, std::uint64_t>> by_type;

    bool operator==(const RuleStats&) const = default;
    static const utils::json::Record<RuleStats>& json_record();
};
RuleStats rule_stats(const std::vector<CoreRule>& rules);
nlohmann::ordered_json rule_stats_json(const std::vector<CoreRule>& rules);

// ---- nodes grouped by country ----
// One subscription node; `server` is "" and `port` 0 when the entry names none (or not as text
// and integer).
struct CountryNode {
    std::string name;
    std::string protocol;
    std::string server;
    std::uint16_t port = 0;
    std::string country_code;

    bool operator==(const CountryNode&) const = default;
    static const utils::json::Record<CountryNode>& json_record();
};

struct CountryInfo {
    std::string code;
    std::string name;
    std::string flag;

    bool operator==(const CountryInfo&) const = default;
    static const utils::json::Record<CountryInfo>& json_record();
};

struct ProtocolStat {
    std::string protocol;
    std::size_t count = 0;

    bool operator==(const ProtocolStat&) const = default;
    static const utils::json::Record<ProtocolStat>& json_record();
};

// get_nodes_grouped_by_country's answer: countries and protocols by count (ties in first-seen
// order), each country's nodes keyed by its code in first-seen order.
struct NodesByCountry {
    std::vector<CountryInfo> countries;
    std::vector<std::pair<std::string, std::vector<CountryNode>>> nodes_by_country;
    std::size_t total_count = 0;
    std::vector<ProtocolStat> protocol_stats;

    bool operator==(const NodesByCountry&) const = default;
    static const utils::json::Record<NodesByCountry>& json_record();
};

// The answer for a subscription's text; "解析订阅失败: ..." or "订阅中没有节点".
Result<NodesByCountry, std::string> group_nodes_by_country(std::string_view subscription);

// ---- paths and folders ----
// get_app_paths' answer.
struct AppPaths {
    std::string config_dir;
    std::string data_dir;
    std::string mihomo_config_dir;

    bool operator==(const AppPaths&) const = default;
    static const utils::json::Record<AppPaths>& json_record();
};

// get_current_config_info's answer: the file the core runs on ("none" without one) and which of
// the configuration files exist.
struct CurrentConfigInfo {
    std::string active_config;
    bool using_runtime = false;
    bool has_subscription = false;
    bool has_custom_rules = false;

    bool operator==(const CurrentConfigInfo&) const = default;
    static const utils::json::Record<CurrentConfigInfo>& json_record();
};
CurrentConfigInfo current_config_info(const std::filesystem::path& data_dir);

void register_config_file_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
