#pragma once
// The JSON forms of the settings record, as the page sees them: snake_case keys in field order
// (the same keys as settings.yaml), every member always written, x/y null when absent.
//
// Readers are lenient about what is missing (defaults, computed at each read) and strict about
// what is present: a repeated field (in text), a value of the wrong kind or width fails the whole
// read with the reader's message; no partial record comes back.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/settings.hpp"
#include "utils/record_patch.hpp"

namespace tavrel::config {

// Compact text (reply bodies) and the two-space pretty text (export), without a final newline.
std::string serialize_settings_json(const UserSettings& settings);
std::string serialize_settings_json_pretty(const UserSettings& settings);
// The record as a JSON value with members in field order (for command replies).
nlohmann::ordered_json settings_to_json(const UserSettings& settings);

// A record from JSON text (import); errors end with " at line L column C".
Result<UserSettings, std::string> parse_settings_json(std::string_view text);
// A record from an already parsed value (the save command's argument).
Result<UserSettings, std::string> settings_from_json_value(const nlohmann::json& value);
// A patch from an already parsed value: null and missing mean "no change".
Result<SettingsPatch, std::string> parse_settings_patch(const nlohmann::json& value);

// The window state alone: {"width","height","x","y","maximized","fullscreen"}.
nlohmann::ordered_json serialize_window_state(const WindowState& state);
Result<WindowState, std::string> deserialize_window_state(const nlohmann::json& value);

}  // namespace tavrel::config
