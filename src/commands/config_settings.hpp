#pragma once
// The settings, import/export and window-state commands of the page. Each command holds the
// settings store lock from before its load until its answer is ready, so settings commands run one
// at a time and never lose one another's change. None of them applies a setting to the running
// system: they only store.
//
// The bodies take the store they work on (tests hand in one on a temp directory); failures are
// the plain texts the page receives.
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "utils/result.hpp"

namespace tavrel::config {
class SettingsStore;
}

namespace tavrel::commands {

class CommandRegistry;

using Text = std::string;

Result<config::UserSettings, Text> get_settings(config::SettingsStore& store);
Status<Text> save_settings(config::SettingsStore& store, const config::UserSettings& settings);
Result<config::UserSettings, Text> patch_settings(config::SettingsStore& store, const config::SettingsPatch& patch);
Result<config::UserSettings, Text> reset_settings(config::SettingsStore& store);
// The stored record as two-space pretty JSON text.
Result<std::string, Text> export_settings(config::SettingsStore& store);
// Parses first (rejecting with "Failed to parse settings: " and the reader's message, the store
// not taken), then saves.
Result<config::UserSettings, Text> import_settings(config::SettingsStore& store, std::string_view json_text);
Result<config::WindowState, Text> get_window_state(config::SettingsStore& store);
Status<Text> save_window_state(config::SettingsStore& store, const config::WindowState& state);

// The operation behind get_settings, for other code (e.g. the proxied IP lookup that needs
// proxy.mixed_port): the stored record on the process-wide store, or the error's text.
Result<config::UserSettings, Text> get_settings();

// Registers the eight commands and the readers of the WindowState, SettingsPatch and
// UserSettings arguments.
void register_config_settings_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
