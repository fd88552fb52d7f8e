#pragma once
// start_core and stop_core, and the bookkeeping every start, restart and stop shares.
#include <filesystem>
#include <memory>
#include <string>

#include "utils/result.hpp"

namespace tavrel::state {
class AppState;
}

namespace tavrel::commands {
class CommandRegistry;

// Points the core manager's controller client at the controller of `config`: 127.0.0.1, the
// file's port and the file's secret.
void install_controller_client(const std::filesystem::path& config);

// After a successful start: the ports `config` has the core hold count as ours for the port
// search, so rebuilding a configuration while it runs keeps them.
void note_core_started(const std::filesystem::path& config);
// After a stop, a failed start or the core's own exit: no port is held by our core any more.
void note_core_stopped();
// After a start or restart that failed: no core runs, so the connected flag is cleared and the page
// hears "core-status-change" with false.
void note_core_failed(state::AppState& app);

// The application state whose connected flag a core that ends on its own clears; the core commands
// hand theirs over on every start.
void remember_connected_state(const std::shared_ptr<state::AppState>& state);

// Writes the default core configuration (from the default settings, on free ports) to `path`.
Status<std::string> write_default_core_config(const std::filesystem::path& path);
// Rebuilds runtime.yaml from the subscription and the custom rules; the error text as is.
Status<std::string> generate_runtime_config();

// The configuration a start or restart runs: runtime.yaml rebuilt first when a subscription is
// stored, else runtime.yaml as it is, else the default file (written when missing). Never sub.yaml
// itself. The error as the page's text.
Result<std::filesystem::path, std::string> prepare_core_config();

void register_core_start_commands(CommandRegistry& registry);

// Start-up, once per process (later calls do nothing): the core's exit listener (a core that ends
// on its own is reported stopped) and the exit step that stops the core. Registering commands has
// no such effect, so a test can build registries freely.
void install_core_lifecycle();

}  // namespace tavrel::commands
