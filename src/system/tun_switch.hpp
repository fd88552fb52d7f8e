#pragma once
// The page's TUN switch: the TUN record (with the consent prompt when switching on), the choice in
// the settings, and, while the core runs, runtime.yaml rebuilt with or without TUN and reloaded.
//
// Order matters for what is left behind on failure:
// - switching on asks for consent first; a declined prompt changes nothing, the settings included;
// - the settings change is one read-modify-write under the settings lock;
// - after the reload the core's own configuration is read back: when TUN was asked for and the
//   core does not report it on, the switch fails and rolls back (record, settings, runtime.yaml)
//   instead of reporting success.
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "paths.hpp"
#include "utils/result.hpp"

namespace tavrel::config {
class ConfigFiles;
class SettingsStore;
}  // namespace tavrel::config
namespace tavrel::core {
class CoreManager;
}

namespace tavrel::system {

class TunState;

// Rebuilds <data>/runtime.yaml through the one runtime builder from these settings (TUN section
// exactly when tun.enable). The error text as the command rejects with.
// `held`: the ports our running core listens on, kept.
Status<std::string> write_runtime_for_settings(config::ConfigFiles& files, const std::filesystem::path& data_dir,
                                               const config::UserSettings& settings,
                                               const std::vector<std::uint16_t>& held = {});

// The command: answers `enable`, or the rejection text. `tun` is the context's record, `store`
// and `files` its settings store and configuration files lock; a running `core` is reloaded, or
// restarted when the consent has just granted the rights (its process does not have them).
Result<bool, std::string> toggle_tun_mode(core::CoreManager& core, const std::vector<std::uint16_t>& held,
                                          TunState& tun, config::SettingsStore& store, config::ConfigFiles& files,
                                          const Folders& folders, bool enable);

}  // namespace tavrel::system
