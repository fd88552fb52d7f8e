#pragma once
// The user settings record: four sections (general, proxy, tun, ui), their defaults and the
// rules that decide whether a record may be used and stored.
//
// A record may hold any value of its field types; reading checks only types and widths, and
// `validate_settings` is the separate step that every read of the settings file and every save
// runs. Default-constructing a record gives the defaults, the language taken from LANG at that
// moment, so `UserSettings{}` and `UserSettings::defaults()` are the same thing.
//
// Each record's `json_record()` is its JSON field table (snake_case keys in field order), defined
// with the JSON forms in settings_json.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "ports.hpp"

namespace tavrel::utils::json {
template <class R>
class Record;
template <class T>
class Patch;
}  // namespace tavrel::utils::json

namespace tavrel::config {

// "zh-CN" when LANG starts with the two bytes "zh", "en-US" in every other case.
std::string default_language();
// The same rule on a given value (nullptr = the variable is not set).
std::string default_language_for(const char* lang);

// The 21 host patterns that bypass the system proxy by default.
std::vector<std::string> default_bypass_list();

struct WindowState {
    std::uint32_t width = 1000;
    std::uint32_t height = 700;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    bool maximized = false;
    bool fullscreen = false;

    bool operator==(const WindowState&) const = default;
    static const utils::json::Record<WindowState>& json_record();
};

struct GeneralSettings {
    std::string language = default_language();
    std::string theme_mode = "system";
    bool auto_launch = false;
    bool silent_start = false;
    bool auto_connect = false;
    std::string log_level = "info";
    std::uint32_t log_retention_days = 7;

    static GeneralSettings defaults() { return {}; }
    bool operator==(const GeneralSettings&) const = default;
    static const utils::json::Record<GeneralSettings>& json_record();
};

struct ProxySettings {
    std::uint16_t mixed_port = 7890;
    std::uint16_t controller_port = kDefaultControllerPort;
    bool allow_lan = false;
    bool ipv6 = true;
    std::string mode = "rule";
    bool system_proxy = true;
    std::vector<std::string> bypass_list = default_bypass_list();
    bool enable_dns_override = true;

    static ProxySettings defaults() { return {}; }
    bool operator==(const ProxySettings&) const = default;
    static const utils::json::Record<ProxySettings>& json_record();
};

struct TunSettings {
    bool enable = false;
    std::string stack = "gvisor";
    bool auto_route = true;
    bool strict_route = true;
    bool auto_detect_interface = true;
    std::vector<std::string> dns_hijack = {"any:53"};
    std::string interface_name = "Mihomo";
    std::uint32_t mtu = 9000;

    static TunSettings defaults() { return {}; }
    bool operator==(const TunSettings&) const = default;
    static const utils::json::Record<TunSettings>& json_record();
};

struct UiSettings {
    std::string mode = "simple";
    bool show_traffic_graph = true;
    bool show_memory_usage = true;
    bool show_group_icon = true;
    bool sidebar_collapsed = false;
    std::uint8_t proxy_layout_column = 4;
    std::string notice_position = "top-right";
    WindowState window_state;

    static UiSettings defaults() { return {}; }
    bool operator==(const UiSettings&) const = default;
    static const utils::json::Record<UiSettings>& json_record();
};

struct UserSettings {
    GeneralSettings general;
    ProxySettings proxy;
    TunSettings tun;
    UiSettings ui;

    // Reads LANG at every call.
    static UserSettings defaults() { return {}; }
    // Its patch: "SettingsPatch", sections "GeneralSettingsPatch", ... merged field by field.
    static constexpr std::string_view patch_name = "SettingsPatch";
    static constexpr int patch_depth = 2;
    bool operator==(const UserSettings&) const = default;
    static const utils::json::Record<UserSettings>& json_record();
};

// A change of chosen fields, read through the settings' own tables (utils/record_patch.hpp): an
// absent or null field keeps the stored value, sections are merged field by field, lists and the
// window state are carried whole (there are no deltas). Its reader is in settings_json.hpp, which
// also makes the type complete.
using SettingsPatch = utils::json::Patch<UserSettings>;

// Replaces every field the patch carries, section by section (general, proxy, tun, ui); leaves
// the others. Does not validate.
void apply_patch(UserSettings& settings, const SettingsPatch& patch);

// Validation: the first failing rule, as AppError::validation(dotted path, message).
// Sections are checked general, proxy, tun, ui; rules inside a section in a fixed order.
Status<AppError> validate_general_settings(const GeneralSettings& s);
Status<AppError> validate_proxy_settings(const ProxySettings& s);
Status<AppError> validate_tun_settings(const TunSettings& s);
Status<AppError> validate_ui_settings(const UiSettings& s);
Status<AppError> validate_settings(const UserSettings& s);

namespace detail {
// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view text);
}  // namespace detail

}  // namespace tavrel::config
