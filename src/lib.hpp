#pragma once
// Start-up and shutdown of the native half, shared by the windowed application and the headless
// harness: the command registry, the setup hook and the exit cleanup.
#include <filesystem>
#include <memory>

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
// turns the main window's decorations and shadow off, starts the logger, builds the tray and shows
// the main window. Steps that need a window are skipped when the shell has no "main" window.
void setup_app(const std::shared_ptr<shell::Shell>& shell);

// Where setup puts the daily logs: <data dir>/logs, else <data home>/Tavrel/logs, else "logs".
std::filesystem::path choose_log_dir();

// What start-up hands over to the shell: the shared state and the dispatcher that serves calls.
struct NativeApp {
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<commands::Dispatcher> dispatcher;
};

// Builds the state and the dispatcher (the commands run on the shared runtime).
NativeApp build_native_app();

// The exit cleanup, run once when the event loop ends: logs "Application exiting, cleaning
// up...", runs the cleanup steps on a thread of their own and waits for them, then logs "Cleanup
// completed". A second call does nothing.
void run_exit_cleanup();

}  // namespace tavrel
