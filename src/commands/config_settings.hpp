#pragma once
// The settings, import/export and window-state commands of the page. Each command holds the
// settings store lock from before its load until its answer is ready, so settings commands run one
// at a time and never lose one another's change. None of them applies a setting to the running
// system: they only store.
//
// The bodies take the store they work on (tests hand in one on a temp directory); failures are
// the AppError values (or the command's own texts) that the command edge rejects with.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/reject.hpp"
#include "commands/table.hpp"
#include "config/settings.hpp"
#include "utils/result.hpp"

namespace tavrel::config {
class SettingsStore;
struct SettingsNotice;
}  // namespace tavrel::config

namespace tavrel::commands {

class CommandRegistry;

using Text = std::string;

Checked<config::UserSettings> get_settings(config::SettingsStore& store);
Status<Rejection> save_settings(config::SettingsStore& store, const config::UserSettings& settings);
Checked<config::UserSettings> patch_settings(config::SettingsStore& store, const config::SettingsPatch& patch);
Checked<config::UserSettings> reset_settings(config::SettingsStore& store);
// The stored record as two-space pretty JSON text.
Checked<std::string> export_settings(config::SettingsStore& store);
// Parses first (rejecting with "Failed to parse settings: " and the reader's message, the store
// not taken), then saves.
Checked<config::UserSettings> import_settings(config::SettingsStore& store, std::string_view json_text);
Checked<config::WindowState> get_window_state(config::SettingsStore& store);
Status<Rejection> save_window_state(config::SettingsStore& store, const config::WindowState& state);
// Why a load of this run could not use settings.yaml (loading it first), answered once, then
// nothing: the page asks at start.
std::optional<config::SettingsNotice> take_settings_notice(config::SettingsStore& store);

// The nine commands' table rows.
std::vector<CommandSpec> config_settings_rows();

// Registers the nine commands' handlers.
void register_config_settings_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
