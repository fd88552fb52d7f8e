// What the core commands need of the core configuration: the default file, the runtime file and
// the ports our running core holds.
#include "commands/core.hpp"
#include "commands/core_start.hpp"
#include "config/mihomo.hpp"
#include "config/runtime_config.hpp"
#include "config/settings.hpp"
#include "utils/fs.hpp"
#include "utils/runtime.hpp"

namespace tavrel::commands {

void note_core_started(const std::filesystem::path& config) {
    auto text = utils::read_file(config);
    config::set_ports_held_by_own_core(text.ok() ? core_ports_of(text.value()) : std::vector<std::uint16_t>{});
}

void note_core_stopped() { config::set_ports_held_by_own_core({}); }

Status<std::string> write_default_core_config(const std::filesystem::path& path) {
    return utils::run_blocking([&]() -> Status<std::string> {
        const config::MihomoConfig defaults = config::MihomoConfig::from_settings(config::UserSettings::defaults());
        if (auto saved = config::save_mihomo_config(path, defaults); !saved.ok()) return fail(saved.error().display());
        return Unit{};
    });
}

Status<std::string> generate_runtime_config() {
    return utils::run_blocking([] { return config::generate_runtime_config(); });
}

}  // namespace tavrel::commands
