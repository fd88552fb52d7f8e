/*
 * Fills the command registry, assembles the state and dispatcher around it, and takes the process
 * through start-up and its end. Registration runs before the lane pass, because that pass works on
 * commands that must already exist. Setup depends on its order: the folders read from the state
 * decide the log directory, the logger is started ahead of the steps that log, and the tray result
 * decides whether the window may stay hidden. At the end, the result of the exit cleanup selects
 * between a bounded wait for the runtime and an immediate end of the process.
 */
#include "lib.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "app_info.hpp"
#include "commands/account_background.hpp"
#include "commands/app.hpp"
#include "commands/auth.hpp"
#include "commands/browser.hpp"
#include "commands/config_files.hpp"
#include "commands/config_oss.hpp"
#include "commands/config_settings.hpp"
#include "commands/connection.hpp"
#include "commands/core.hpp"
#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/external_url.hpp"
#include "commands/mobile.hpp"
#include "commands/panel_lists.hpp"
#include "commands/proxy.hpp"
#include "commands/registry.hpp"
#include "commands/shop.hpp"
#include "commands/subscription.hpp"
#include "commands/system.hpp"
#include "error.hpp"
#include "platform/dirs.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "tray.hpp"
#include "utils/fs.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kTarget = utils::log_target::kRoot;

// Moves the commands that wait on other hosts (the panel, subscriptions, the remote configuration,
// address lookups, delay tests) to the network lane.
void put_network_commands_on_their_lane(commands::CommandRegistry& registry) {
    // Whole families that talk to the panel, its subscription server or the remote configuration.
    for (const auto& rows : {commands::auth_rows(), commands::account_background_rows(), commands::shop_rows(),
                             commands::panel_list_rows(), commands::subscription_rows(), commands::config_oss_rows()}) {
        for (const auto& row : rows) {
            // Rows of another mode keep their lane, and a row missing from this registry is
            // skipped quietly. The names spelled out below get no such check.
            if (row.mode == commands::Mode::Task && registry.find(row.name) != nullptr)
                registry.set_lane(row.name, commands::Lane::Network);
        }
    }
    // Lookups and delay tests of the other families: they wait as long as the far end takes.
    for (std::string_view name : {"get_proxy_ip", "get_real_ip", "test_proxy_delay", "test_delay", "test_all_delay",
                                  "get_fastest_node", "check_proxy", "check_browser_proxy", "check_browser_ready"}) {
        registry.set_lane(name, commands::Lane::Network);  // throws for a name no longer registered
    }
}

}  // namespace

void register_all_commands(commands::CommandRegistry& registry) {
    commands::register_app_commands(registry);
    commands::register_events_commands(registry);
    commands::register_config_settings_commands(registry);
    commands::register_core_commands(registry);
    commands::register_proxy_commands(registry);
    commands::register_connection_commands(registry);
    commands::register_system_commands(registry);
    commands::register_external_url_commands(registry);
    commands::register_config_file_commands(registry);
    commands::register_config_oss_commands(registry);
    commands::register_mobile_commands(registry);
    commands::register_browser_commands(registry);
    commands::register_auth_commands(registry);
    commands::register_subscription_commands(registry);
    commands::register_shop_commands(registry);
    commands::register_panel_list_commands(registry);
    commands::register_account_background_commands(registry);
    // Has to stay last: a family row not registered yet would be passed over and keep its former
    // lane, and a missing literal name would throw.
    put_network_commands_on_their_lane(registry);
}

std::shared_ptr<const commands::CommandRegistry> build_command_registry() {
    auto registry = std::make_shared<commands::CommandRegistry>();
    register_all_commands(*registry);
    // The pointer becomes one to const here, so holders of the result cannot add commands or move
    // lanes through it.
    return registry;
}

NativeApp build_native_app() {
    NativeApp app;
    app.state = state::make_app_state();
    app.dispatcher = std::make_shared<commands::Dispatcher>(build_command_registry());
    return app;
}

std::filesystem::path choose_log_dir(const Folders& folders) {
    if (folders.data) return *folders.data / "logs";
    if (auto home = platform::user_data_home()) return *home / kProductName / "logs";
    // A relative path, so it resolves against the working directory of the process.
    return "logs";
}

void setup_app(const std::shared_ptr<shell::Shell>& shell, state::AppState& app, bool minimized) {
    // Must come before app.folders() is read below: the folders are empty until the handle is set,
    // and the log directory would then fall through to a later choice.
    app.set_app_handle(shell::AppHandle(shell));

    const bool has_main = shell->window_exists(shell::kMainWindow);
    if (has_main) {
        // The page draws its own title bar and rounded corners.
        (void)shell->set_decorations(shell::kMainWindow, false);
        (void)shell->set_shadow(shell::kMainWindow, false);
    }

    const Folders folders = app.folders();
    const std::filesystem::path log_dir = choose_log_dir(folders);
    utils::LoggerConfig config;
    config.level = utils::LogLevel::Info;
    config.log_dir = log_dir;
    // A logger that fails to start does not stop the setup. Both outcomes go to stderr, which does
    // not depend on the logger.
    if (auto started = utils::init_logger(config); started.ok()) {
        std::fprintf(stderr, "Logger initialized, log_dir: %s\n", utils::debug_quote(log_dir.string()).c_str());
    } else {
        std::fprintf(stderr, "Failed to initialize logger: %s\n",
                     utils::to_app_error(started.error()).display().c_str());
    }

    TLOG_INFO(kTarget, fmt::format("{} starting...", kProductName));
    TLOG_INFO(kTarget, "Global AppHandle initialized");
    commands::start_system_integration(app);

    remove_stale_temp_files_at_start(folders);

    bool have_tray = true;
    if (auto tray = init_tray(shell, app.tray); !tray.ok()) {
        have_tray = false;
        TLOG_ERROR(kTarget, fmt::format("Failed to initialize system tray: {}", tray.error()));
    }

    // With `minimized` true and a failed tray the first test is false, so control reaches the
    // branch that shows the window. Without a main window neither branch runs.
    if (has_main && minimized && have_tray) {
        TLOG_INFO(kTarget, "Started minimized to the tray");
    } else if (has_main) {
        (void)shell->show_window(shell::kMainWindow);
        (void)shell->focus_window(shell::kMainWindow);
        TLOG_INFO(kTarget, "Main window shown");
    }
}

void remove_stale_temp_files_at_start(const Folders& folders) {
    for (auto dir : {folders.config_dir(), folders.data_dir()}) {
        // Each folder is judged on its own, so an unknown configuration folder does not keep the
        // data folder from being swept.
        if (!dir.ok()) continue;
        for (const auto& removed : utils::remove_stale_temp_files(dir.value())) {
            TLOG_INFO(kTarget,
                      "Removed a temporary file left by an interrupted write: " + utils::debug_quote(removed.string()));
        }
    }
}

// Compares with TimedOut alone, so any other outcome counts as cleaned up.
bool run_exit_cleanup(state::AppState& app) { return app.exit_cleanup().run() != ExitCleanup::Outcome::TimedOut; }

void end_runtime_or_exit(bool cleaned_up, int code) {
    // The order of the operands matters: after a timed-out cleanup the runtime is not waited for
    // at all.
    if (cleaned_up && utils::shutdown_runtime_within(kRuntimeJoinBound)) return;
    // A step or a job is still running on a thread of its own: end now rather than tear down under
    // it. The cleanup has done what it could for the machine.
    if (cleaned_up) TLOG_WARN(utils::log_target::kRoot, "Exiting while background work is still running");
    // std::_Exit may leave buffered stdio output unwritten, so it is flushed first; a null
    // argument covers every open output stream.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace tavrel
