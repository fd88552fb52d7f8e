/*
 * Maps each settings struct to JSON through a table of key names and member pointers, and turns
 * records into text or values and back. Each json_record() returns the table of its struct, and
 * the functions at the end hand a typed record to the generic reader or writer. The tables nest as
 * the structs do: UserSettings holds four sections, and UiSettings holds a WindowState. None of
 * these functions calls validate_settings, so a record that reads well may still be refused by
 * save_settings_file.
 */
#include "config/settings_json.hpp"

#include <nlohmann/json.hpp>

#include "utils/json.hpp"

namespace tavrel::config {

namespace json = utils::json;
using json::defaulted;
using json::field;

// Settings records: every field may be left out, in an object and at the end of an array, and
// then takes its default.
const json::Record<WindowState>& WindowState::json_record() {
    using S = WindowState;
    // Built on the first call and kept until the program ends; C++ runs the initialiser once even
    // if several threads arrive together. The order of the fields matters: it is the order of the
    // written members and of the values in the array form, so [800, 600] sets width and height and
    // leaves the last four at their defaults.
    static const json::Record<S> r{"WindowState",
                                   {
                                       field("width", &S::width, defaulted),
                                       field("height", &S::height, defaulted),
                                       field("x", &S::x, defaulted),
                                       field("y", &S::y, defaulted),
                                       field("maximized", &S::maximized, defaulted),
                                       field("fullscreen", &S::fullscreen, defaulted),
                                   }};
    return r;
}

// An input of {"log_retention_days": 7} sets that one member and leaves the other six at their
// defaults. The keys are shared with settings.yaml, so after a rename a value stored under the old
// key is no longer found and the default takes its place.
const json::Record<GeneralSettings>& GeneralSettings::json_record() {
    using S = GeneralSettings;
    static const json::Record<S> r{"GeneralSettings",
                                   {
                                       field("language", &S::language, defaulted),
                                       field("theme_mode", &S::theme_mode, defaulted),
                                       field("auto_launch", &S::auto_launch, defaulted),
                                       field("silent_start", &S::silent_start, defaulted),
                                       field("auto_connect", &S::auto_connect, defaulted),
                                       field("log_level", &S::log_level, defaulted),
                                       field("log_retention_days", &S::log_retention_days, defaulted),
                                   }};
    return r;
}

// The key "mode" occurs in UiSettings too; the two do not clash because each section is an object
// of its own.
const json::Record<ProxySettings>& ProxySettings::json_record() {
    using S = ProxySettings;
    static const json::Record<S> r{"ProxySettings",
                                   {
                                       field("mixed_port", &S::mixed_port, defaulted),
                                       field("controller_port", &S::controller_port, defaulted),
                                       field("allow_lan", &S::allow_lan, defaulted),
                                       field("ipv6", &S::ipv6, defaulted),
                                       field("mode", &S::mode, defaulted),
                                       field("system_proxy", &S::system_proxy, defaulted),
                                       field("bypass_list", &S::bypass_list, defaulted),
                                       field("enable_dns_override", &S::enable_dns_override, defaulted),
                                   }};
    return r;
}

// This table is what ties the members to their keys: a member added to the struct but not here is
// neither written nor read, and falls back to its default on the next load. A new field marked
// defaulted still lets older files load.
const json::Record<TunSettings>& TunSettings::json_record() {
    using S = TunSettings;
    static const json::Record<S> r{"TunSettings",
                                   {
                                       field("enable", &S::enable, defaulted),
                                       field("stack", &S::stack, defaulted),
                                       field("auto_route", &S::auto_route, defaulted),
                                       field("strict_route", &S::strict_route, defaulted),
                                       field("auto_detect_interface", &S::auto_detect_interface, defaulted),
                                       field("dns_hijack", &S::dns_hijack, defaulted),
                                       field("interface_name", &S::interface_name, defaulted),
                                       field("mtu", &S::mtu, defaulted),
                                   }};
    return r;
}

// Defaults apply at each level: without window_state the whole WindowState is the default one,
// while {"window_state": {"width": 800}} keeps 800 and fills in its other five members.
const json::Record<UiSettings>& UiSettings::json_record() {
    using S = UiSettings;
    static const json::Record<S> r{"UiSettings",
                                   {
                                       field("mode", &S::mode, defaulted),
                                       field("show_traffic_graph", &S::show_traffic_graph, defaulted),
                                       field("show_memory_usage", &S::show_memory_usage, defaulted),
                                       field("show_group_icon", &S::show_group_icon, defaulted),
                                       field("sidebar_collapsed", &S::sidebar_collapsed, defaulted),
                                       field("proxy_layout_column", &S::proxy_layout_column, defaulted),
                                       field("notice_position", &S::notice_position, defaulted),
                                       field("window_state", &S::window_state, defaulted),
                                   }};
    return r;
}

// As all four sections may be missing, {} reads as a complete record of defaults.
const json::Record<UserSettings>& UserSettings::json_record() {
    using S = UserSettings;
    static const json::Record<S> r{"UserSettings",
                                   {
                                       field("general", &S::general, defaulted),
                                       field("proxy", &S::proxy, defaulted),
                                       field("tun", &S::tun, defaulted),
                                       field("ui", &S::ui, defaulted),
                                   }};
    return r;
}

}  // namespace tavrel::config

#include "config/settings_file.hpp"

namespace tavrel::config {

// No field is marked defaulted here, unlike in the settings records: a notice is filled by the
// program itself, not typed by a user. kept_as has a value only when the settings file was moved
// aside.
const json::Record<SettingsNotice>& SettingsNotice::json_record() {
    using S = SettingsNotice;
    static const json::Record<S> r{"SettingsNotice",
                                   {
                                       field("problem", &S::problem),
                                       field("source", &S::source),
                                       field("file", &S::file),
                                       field("kept_as", &S::kept_as),
                                       field("reason", &S::reason),
                                   }};
    return r;
}

std::string serialize_settings_json(const UserSettings& settings) { return json::write_text(settings); }

std::string serialize_settings_json_pretty(const UserSettings& settings) { return json::write_pretty(settings); }

// An ordered_json keeps members as inserted; a plain nlohmann::json would sort them by name and
// lose the field order.
nlohmann::ordered_json settings_to_json(const UserSettings& settings) { return json::to_ordered_json(settings); }

// Reads straight from the text, where a repeated field can still be seen and refused.
Result<UserSettings, std::string> parse_settings_json(std::string_view text) {
    return json::read_text<UserSettings>(text);
}

// In a parsed nlohmann::json an object holds each key once, so repeats in the source text can no
// longer be noticed here.
Result<UserSettings, std::string> settings_from_json_value(const nlohmann::json& value) {
    return json::read_value<UserSettings>(value);
}

// An empty object means something else here than for a full record: {} as a patch changes nothing,
// while settings_from_json_value turns it into all defaults. Only the patch is returned; applying
// it is up to the caller.
Result<SettingsPatch, std::string> parse_settings_patch(const nlohmann::json& value) {
    return json::read_value<SettingsPatch>(value);
}

nlohmann::ordered_json serialize_window_state(const WindowState& state) { return json::to_ordered_json(state); }

Result<WindowState, std::string> deserialize_window_state(const nlohmann::json& value) {
    return json::read_value<WindowState>(value);
}

}  // namespace tavrel::config
