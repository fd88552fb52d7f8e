// What the core commands need of the core configuration: the default file, the runtime file and
// the ports our running core holds.
#include "commands/core.hpp"
#include "commands/core_start.hpp"
#include "config/mihomo.hpp"
#include "config/runtime_config.hpp"
#include "config/settings.hpp"
#include "state/app_state.hpp"
#include "utils/fs.hpp"
#include "utils/runtime.hpp"

namespace tavrel::commands {

// The file is read again from disk here. When that fails, both records are set to empty instead of
// keeping an earlier core's ports, so the next rebuild is told that no port is held.
void note_core_started(state::AppState& app, const std::filesystem::path& config) {
    auto text = utils::read_file(config);
    app.core_ports.set(text.ok() ? core_ports_of(text.value()) : std::vector<std::uint16_t>{});
    app.core_listen_ports.set(text.ok() ? listen_ports_of(text.value()).value_or(state::CoreListenPorts{})
                                        : state::CoreListenPorts{});
}

// Both records are cleared together, so that neither list goes on naming ports after the core that
// held them is gone.
void note_core_stopped(state::AppState& app) {
    app.core_ports.set({});
    app.core_listen_ports.set({});
}

Status<std::string> write_default_core_config(const std::filesystem::path& path, const Folders& folders,
                                              const std::vector<std::uint16_t>& held) {
    return utils::run_blocking([&]() -> Status<std::string> {
        // The lambda borrows its arguments by reference. That holds because run_blocking hands
        // back the lambda's own result, so the caller's objects are still alive while it runs.
        const config::MihomoConfig defaults =
            config::MihomoConfig::from_settings(config::UserSettings::defaults(), folders, held);
        if (auto saved = config::save_mihomo_config(path, defaults, folders); !saved.ok())
            return fail(saved.error().display());
        return Unit{};
    });
}

Status<std::string> generate_runtime_config(const state::AppState& app, const std::vector<std::uint16_t>& held) {
    return utils::run_blocking(
        [&] { return config::generate_runtime_config(app.settings(), app.config_files(), app.folders(), held); });
}

}  // namespace tavrel::commands
