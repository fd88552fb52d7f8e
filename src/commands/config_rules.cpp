// Custom rules and the runtime configuration, and the running core's rules.
#include <algorithm>

#include <fmt/format.h>

#include "commands/config_files.hpp"
#include "commands/declare.hpp"
#include "commands/registry.hpp"
#include "config/config_files_lock.hpp"
#include "core/api.hpp"
#include "core/manager.hpp"
#include "paths.hpp"
#include "state/app_state.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"

namespace tavrel::commands {

namespace fs = std::filesystem;
namespace json = utils::json;
using config::CustomRules;

namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsConfig;

// Builds the path of a file in the data folder. It fails only when the folder cannot be resolved;
// the file itself need not exist.
Result<fs::path, std::string> data_file(const Folders& folders, const char* name) {
    auto data = folders.data_dir();
    if (!data.ok()) return fail(data.error().display());
    return data.value() / name;
}

// Every mode except NotRunning counts as running, so a newly added mode would be treated as
// running too.
bool core_running(const core::CoreManager& core) { return core.mode() != core::CoreMode::NotRunning; }

// Asks the running core to load runtime.yaml afresh; nothing when no core runs.
Status<std::string> reload_runtime(const state::AppState& app, std::string_view success_line) {
    const core::CoreManager& core = app.core();
    // No running core is a success, not an error: saving or resetting rules then ends with the
    // rebuilt file, and the success line is not logged.
    if (!core_running(core)) return Unit{};
    auto path = data_file(app.folders(), config::kRuntimeConfigFile);
    if (!path.ok()) return fail(std::move(path).error());
    // The request itself runs on the blocking pool.
    auto reloaded = core::reload_core_config(core.current_api_client(), path.value().string(), true);
    if (!reloaded.ok()) return fail("Failed to reload config: " + reloaded.error().display());
    TLOG_INFO(kTarget, std::string(success_line));
    return Unit{};
}

// Writes the runtime configuration from the files now on disk, so callers must have finished
// changing the custom rules first. The ports are copied before the job starts, which gives the
// whole rebuild one consistent set.
Status<std::string> rebuild(const state::AppState& app) {
    const std::vector<std::uint16_t> held = app.core_ports.get();
    return utils::run_blocking(
        [&] { return config::generate_runtime_config(app.settings(), app.config_files(), app.folders(), held); });
}

// For commands with nothing to return: success becomes JSON null, failure the rejection text.
HandlerResult answer_null(Status<std::string> r) {
    if (!r.ok()) return reject(std::move(r).error());
    return nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<CustomRules, std::string> get_custom_rules(const state::AppState& app) {
    auto data = app.folders().data_dir();
    if (!data.ok()) return fail(data.error().display());
    return utils::run_blocking([&] {
        // The read lock is held for the whole load and goes when the job ends; saving and
        // resetting take the other lock on the same object.
        config::ConfigFilesReadLock held(app.config_files());
        return config::load_custom_rules(data.value());
    });
}

// The steps run in order: resolve the path, check, write, rebuild, reload. An error stops the rest
// but undoes nothing, so if the rebuild fails the new rules are already on disk and the core has
// not been asked to reload.
Status<std::string> save_custom_rules(const state::AppState& app, const CustomRules& rules) {
    auto path = data_file(app.folders(), config::kCustomRulesFile);
    if (!path.ok()) return fail(std::move(path).error());
    // An empty string from the check means the rules are accepted; anything else is the text shown
    // to the page.
    if (std::string bad = config::check_custom_rules(rules); !bad.empty()) return fail(std::move(bad));
    // Serialized before the lock is taken, so the lock covers just the write.
    const std::string text = json::write_pretty(rules);
    auto saved = utils::run_blocking([&] {
        // The guard lives inside the job, so the lock is released before rebuild() goes on to use
        // the same configuration files.
        config::ConfigFilesLock held(app.config_files());
        return utils::write_file_atomic(path.value(), text);
    });
    if (!saved.ok()) return fail("Failed to save custom rules: " + saved.error());
    TLOG_INFO(kTarget, fmt::format("Custom rules saved: {} prepend, {} append, {} delete", rules.prepend.size(),
                                   rules.append.size(), rules.delete_.size()));
    if (auto built = rebuild(app); !built.ok()) return built;
    return reload_runtime(app, "Config reloaded with custom rules");
}

Status<std::string> reset_custom_rules(const state::AppState& app) {
    auto path = data_file(app.folders(), config::kCustomRulesFile);
    if (!path.ok()) return fail(std::move(path).error());
    auto removed = utils::run_blocking([&]() -> Status<std::string> {
        config::ConfigFilesLock held(app.config_files());
        std::error_code ec;
        // Having no file already means the defaults apply, so this counts as success; the rebuild
        // and reload below still run.
        if (!fs::exists(path.value(), ec)) return Unit{};
        // remove() also returns false, with no error set, when the file vanished after the check
        // above. Only a false return together with an error is a failure.
        if (!fs::remove(path.value(), ec) && ec) return fail(ec.message());
        return Unit{};
    });
    if (!removed.ok()) return fail("Failed to delete custom rules: " + removed.error());
    TLOG_INFO(kTarget, "Custom rules reset to default");
    if (auto built = rebuild(app); !built.ok()) return built;
    return reload_runtime(app, "Config reloaded after reset");
}

// Works from the client the core manager currently offers and does not check first whether a core
// runs; if none answers, the request's own error text is returned.
Result<std::vector<CoreRule>, std::string> fetch_core_rules(const core::CoreManager& core) {
    // The status is not looked at: an error reply is simply not a rules list.
    auto rules = core::get_rules(core.current_api_client());
    if (!rules.ok()) return fail(rules.error().display());
    return std::move(rules.value().rules);
}

nlohmann::ordered_json rules_json(const std::vector<CoreRule>& rules) { return json::to_ordered_json(rules); }

const json::Record<RuleStats>& RuleStats::json_record() {
    static const json::Record<RuleStats> r{"RuleStats",
                                           {
                                               json::field("total", &RuleStats::total),
                                               json::field("byType", &RuleStats::by_type),
                                           }};
    return r;
}

// Counts by searching the list built so far, which keeps the types in first-seen order without a
// separate index. Types A, B, A give a total of 3 with A at 2 and B at 1, so the counts add up to
// the total. No rules give 0 and an empty list.
RuleStats rule_stats(const std::vector<CoreRule>& rules) {
    RuleStats out;
    out.total = rules.size();
    for (const auto& r : rules) {
        auto same =
            std::find_if(out.by_type.begin(), out.by_type.end(), [&](const auto& e) { return e.first == r.type; });
        if (same == out.by_type.end())
            out.by_type.emplace_back(r.type, 1);
        else
            ++same->second;
    }
    return out;
}

nlohmann::ordered_json rule_stats_json(const std::vector<CoreRule>& rules) {
    return json::to_ordered_json(rule_stats(rules));
}

// save_custom_rules is the one command here with an argument; its name and type must agree with
// the args.get call in the handler below.
std::vector<CommandSpec> config_rules_rows() {
    using namespace param;
    constexpr Mode T = Mode::Task;
    return {
        {"reset_custom_rules", T, {}}, {"save_custom_rules", T, {record_of<CustomRules>("rules")}},
        {"get_custom_rules", T, {}},   {"get_rule_stats", T, {}},
        {"get_rules", T, {}},
    };
}

// The handlers only translate: the bodies above do the work, and their errors become rejections.
void register_config_rules_commands(CommandRegistry& registry) {
    registry.add("get_custom_rules", [](const Args& args) -> HandlerResult {
        auto rules = get_custom_rules(args.state());
        if (!rules.ok()) return reject(std::move(rules).error());
        return json::to_ordered_json(rules.value());
    });
    registry.add("save_custom_rules", [](const Args& args) {
        return answer_null(save_custom_rules(args.state(), args.get<CustomRules>("rules")));
    });
    registry.add("reset_custom_rules", [](const Args& args) { return answer_null(reset_custom_rules(args.state())); });
    registry.add("get_rules", [](const Args& args) -> HandlerResult {
        auto rules = fetch_core_rules(args.state().core());
        if (!rules.ok()) return reject(std::move(rules).error());
        return rules_json(rules.value());
    });
    registry.add("get_rule_stats", [](const Args& args) -> HandlerResult {
        // Fetches the rules afresh instead of reusing what get_rules answered, so the two can
        // differ if the core reloads in between.
        auto rules = fetch_core_rules(args.state().core());
        if (!rules.ok()) return reject(std::move(rules).error());
        return rule_stats_json(rules.value());
    });
}

}  // namespace tavrel::commands
