#pragma once
// Start-up and shutdown of the native half, shared by the windowed application and the headless
// harness: the command registry, the setup hook and the exit cleanup.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "exit_cleanup.hpp"
#include "paths.hpp"

namespace tavrel::commands {
class CommandRegistry;
class Dispatcher;
}  // namespace tavrel::commands
namespace tavrel::shell {
class Shell;
}
namespace tavrel::state {
class AppState;
}

namespace tavrel {

// Registers the handlers of every command family. The one place a new family is added.
void register_all_commands(commands::CommandRegistry& registry);

// The application's registry with every family registered.
std::shared_ptr<const commands::CommandRegistry> build_command_registry();

// The setup hook, run once when the shell's event loop is ready: sets the application handle,
// turns the main window's decorations and shadow off, starts the logger, starts `app`'s system
// integration, builds the tray and shows the main window. Steps that need a window are skipped
// when the shell has no "main" window. `minimized` (a start at sign-in) leaves the main window
// hidden to the tray, unless the tray could not be built: then there would be no way to reach it.
void setup_app(const std::shared_ptr<shell::Shell>& shell, state::AppState& app, bool minimized = false);

// Removes (and logs) the temporary files that writes killed half-way left in the configuration and
// data folders. Run by setup, while this instance holds the folder and no command runs yet.
void remove_stale_temp_files_at_start(const Folders& folders);

// Where setup puts the daily logs: <data dir>/logs, else <data home>/Tavrel/logs, else "logs".
std::filesystem::path choose_log_dir(const Folders& folders);

// What start-up hands over to the shell: the application context and the dispatcher that serves
// calls. Every call the shell hands the dispatcher carries the context.
struct NativeApp {
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<commands::Dispatcher> dispatcher;
};

// Builds the context and the dispatcher (the commands run on the shared runtime). Nothing else
// happens: the system integration starts in setup_app.
NativeApp build_native_app();

// The context's exit cleanup, run once when the event loop ends: logs "Application exiting,
// cleaning up...", runs the steps start-up added (clear the system proxy this run switched on,
// stop the core) on a thread of their own and waits for them at most ExitCleanup::kDefaultBound,
// then logs "Cleanup completed". Returns false when it stopped waiting for a hung step (the caller
// should then end the process without running static destructors). A second call does nothing
// and returns true.
bool run_exit_cleanup(state::AppState& app);

// After the exit cleanup: waits for the runtime's threads at most kRuntimeJoinBound and returns,
// or ends the process with `code` at once (std::_Exit, no static destructors) when the cleanup
// stopped waiting for a step or a job is still running then (a request to a host that does not
// answer is not worth keeping the process for).
inline constexpr std::chrono::milliseconds kRuntimeJoinBound{1500};
void end_runtime_or_exit(bool cleaned_up, int code);

}  // namespace tavrel
