// Where the application keeps its files, which core configuration is in use, and the folder
// commands.
#include "commands/config_files.hpp"
#include "commands/declare.hpp"
#include "commands/registry.hpp"
#include "paths.hpp"
#include "platform/folder_opener.hpp"
#include "state/app_state.hpp"
#include "system/services.hpp"
#include "utils/runtime.hpp"

namespace tavrel::commands {

namespace fs = std::filesystem;
namespace json = utils::json;
using nlohmann::ordered_json;

namespace {

// Any answer to a metadata query counts, a folder of that name included.
bool present(const fs::path& p) {
    // With an error code, exists() reports failure instead of throwing; a query that fails, for
    // example for lack of permission, returns false and so counts as absent.
    std::error_code ec;
    return fs::exists(p, ec);
}

// Shared end of the three folder commands: the opener's error text is prefixed for the page, and
// success answers null.
HandlerResult open_folder(const Args& args, const fs::path& folder) {
    if (auto opened = args.state().services().folder_opener()->open(folder); !opened.ok())
        return reject("Failed to open directory: " + opened.error());
    return ordered_json(nullptr);
}

// Both folders must resolve, and the first that fails decides the rejection. The third path is
// merely derived from the data folder; whether it exists is not checked here.
HandlerResult get_app_paths(const Args& args) {
    auto config = args.state().folders().config_dir();
    if (!config.ok()) return reject(config.error().display());
    auto data = args.state().folders().data_dir();
    if (!data.ok()) return reject(data.error().display());
    return json::to_ordered_json(
        AppPaths{config.value().string(), data.value().string(), (data.value() / "mihomo").string()});
}

}  // namespace

const json::Record<AppPaths>& AppPaths::json_record() {
    static const json::Record<AppPaths> r{"AppPaths",
                                          {
                                              json::field("configDir", &AppPaths::config_dir),
                                              json::field("dataDir", &AppPaths::data_dir),
                                              json::field("mihomoConfigDir", &AppPaths::mihomo_config_dir),
                                          }};
    return r;
}

const json::Record<CurrentConfigInfo>& CurrentConfigInfo::json_record() {
    static const json::Record<CurrentConfigInfo> r{
        "CurrentConfigInfo",
        {
            json::field("activeConfig", &CurrentConfigInfo::active_config),
            json::field("usingRuntime", &CurrentConfigInfo::using_runtime),
            json::field("hasSubscription", &CurrentConfigInfo::has_subscription),
            json::field("hasCustomRules", &CurrentConfigInfo::has_custom_rules),
        }};
    return r;
}

// Looks only at which files exist in `data_dir`; it reads none of them and does not ask the core.
// The three checks are separate queries, so the answer is a momentary picture if files change
// meanwhile.
CurrentConfigInfo current_config_info(const fs::path& data_dir) {
    const fs::path runtime = data_dir / config::kRuntimeConfigFile;
    const fs::path sub = data_dir / config::kSubscriptionFile;
    CurrentConfigInfo out;
    out.using_runtime = present(runtime);
    out.has_subscription = present(sub);
    // The runtime file wins over the subscription. With both present, the runtime path is reported
    // and `has_subscription` is still true; with the subscription alone, its path is reported and
    // `using_runtime` is false; with neither, the text is "none". Custom rules have no say in the
    // choice.
    out.active_config = out.using_runtime      ? runtime.string()
                        : out.has_subscription ? sub.string()
                                               : std::string("none");
    out.has_custom_rules = present(data_dir / config::kCustomRulesFile);
    return out;
}

// These names are the same strings that the registration below uses; a renamed command has to
// change in both places. None of them takes arguments.
std::vector<CommandSpec> config_paths_rows() {
    using namespace param;
    constexpr Mode T = Mode::Task;
    return {
        {"open_cache_dir", T, {}},          {"open_log_dir", T, {}},
        {"open_config_dir", T, {}},         {"get_app_paths", T, {}},
        {"get_current_config_info", T, {}},
    };
}

void register_config_paths_commands(CommandRegistry& registry) {
    registry.add("get_app_paths", get_app_paths);
    registry.add("get_current_config_info", [](const Args& args) -> HandlerResult {
        auto data = args.state().folders().data_dir();
        if (!data.ok()) return reject(data.error().display());
        // The folder is resolved first, so that only the file checks go through run_blocking.
        // `data` is captured by reference and outlives the job, whose result is what the handler
        // returns.
        return utils::run_blocking([&] { return json::to_ordered_json(current_config_info(data.value())); });
    });
    registry.add("open_config_dir", [](const Args& args) -> HandlerResult {
        auto dir = args.state().folders().config_dir();
        if (!dir.ok()) return reject(dir.error().display());
        return open_folder(args, dir.value());
    });
    registry.add("open_log_dir", [](const Args& args) -> HandlerResult {
        auto dir = args.state().folders().data_dir();
        if (!dir.ok()) return reject(dir.error().display());
        // The log folder is a fixed subfolder of the data folder. It is not created here, so a
        // missing one is left to the opener to deal with.
        return open_folder(args, dir.value() / "logs");
    });
    registry.add("open_cache_dir", [](const Args& args) -> HandlerResult {
        auto dir = args.state().folders().data_dir();
        // Unlike its neighbours, this command rejects with a fixed text and drops the folder
        // error's own wording.
        if (!dir.ok()) return reject("Cannot get app data dir");
        // Opens the data folder itself, the parent of the one that open_log_dir opens.
        return open_folder(args, dir.value());
    });
}

}  // namespace tavrel::commands
