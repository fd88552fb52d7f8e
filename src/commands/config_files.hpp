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
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "config/runtime_config.hpp"
#include "core/api.hpp"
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
namespace tavrel::utils::json {
template <class R>
class Record;
}  // namespace tavrel::utils::json

namespace tavrel::commands {

class CommandRegistry;

// ---- custom rules ----
Result<config::CustomRules, std::string> get_custom_rules();
// Refuses rule lines with control characters before anything is written.
// Both rebuild runtime.yaml (keeping the ports of `app`'s running core) and reload a running core.
Status<std::string> save_custom_rules(const state::AppState& app, const config::CustomRules& rules);
Status<std::string> reset_custom_rules(const state::AppState& app);

// ---- the running core's rules (GET /rules, the controller client's one request) ----
using CoreRule = core::Rule;
// E4003's display text when the controller cannot be reached or its body is not a rules list.
Result<std::vector<CoreRule>, std::string> fetch_core_rules(const core::CoreManager& core);
nlohmann::ordered_json rules_json(const std::vector<CoreRule>& rules);
nlohmann::ordered_json rule_stats_json(const std::vector<CoreRule>& rules);

// ---- nodes grouped by country ----
// The answer for a subscription's text: {countries, nodesByCountry, totalCount, protocolStats};
// "解析订阅失败: ..." or "订阅中没有节点".
Result<nlohmann::ordered_json, std::string> group_nodes_by_country(std::string_view subscription);

// ---- paths and folders ----
nlohmann::ordered_json current_config_info(const std::filesystem::path& data_dir);

// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> config_file_rows();
void register_config_file_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
