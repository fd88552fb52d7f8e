#pragma once
// start_core and stop_core, and the bookkeeping every start, restart and stop shares.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/table.hpp"
#include "paths.hpp"
#include "utils/result.hpp"

namespace tavrel::core {
class CoreManager;
}
namespace tavrel::state {
class AppState;
}

namespace tavrel::commands {
class CommandRegistry;

// Points the core manager's controller client at the controller of `config`: 127.0.0.1, the
// file's port and the file's secret.
void install_controller_client(core::CoreManager& manager, const std::filesystem::path& config);

// After a successful start: the ports `config` has the core hold count as ours for the port
// search (the context's core_ports), so rebuilding a configuration while it runs keeps them.
void note_core_started(state::AppState& app, const std::filesystem::path& config);
// After a stop, a failed start or the core's own exit: no port is held by our core any more.
void note_core_stopped(state::AppState& app);
// After a start or restart that failed: no core runs, so the connected flag is cleared and the page
// hears "core-status-change" with false.
void note_core_failed(state::AppState& app);

// Writes the default core configuration (from the default settings, on free ports or the ones
// `held` by our running core) to `path`.
Status<std::string> write_default_core_config(const std::filesystem::path& path, const Folders& folders,
                                              const std::vector<std::uint16_t>& held);
// Rebuilds runtime.yaml from the subscription and the custom rules; the error text as is.
Status<std::string> generate_runtime_config(const state::AppState& app, const std::vector<std::uint16_t>& held);

// The configuration a start or restart runs: runtime.yaml rebuilt first when a subscription is
// stored, else runtime.yaml as it is, else the default file (written when missing). Never sub.yaml
// itself. The error as the page's text.
Result<std::filesystem::path, std::string> prepare_core_config(const state::AppState& app);

// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> core_start_rows();
void register_core_start_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
