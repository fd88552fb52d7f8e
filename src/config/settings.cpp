/*
 * Supplies the computed defaults of the user settings and decides whether a record's values may be
 * used. Validation walks the sections in turn and stops at the first broken rule, returning a
 * dotted path and a message in Chinese. Applying a patch and validating are separate steps, so a
 * patched record has to be validated afterwards.
 */
#include "config/settings.hpp"

#include "utils/record_patch.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

namespace tavrel::config {

namespace detail {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the number of bytes that follow; 99 marks one that cannot start a
        // character, such as a stray 0x80. For C3 A9, `extra` is 1 and `cp` becomes (0x03 << 6) |
        // 0x29 = 0xE9.
        std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 99;
        if (extra == 99 || i + extra >= s.size()) return false;
        std::uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not Unicode text.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace detail

std::string default_language_for(const char* lang) {
    // Byte comparison: "ZH_CN" or a lone "z" are not Chinese locales; a value that is not
    // Unicode text counts as unset.
    if (lang == nullptr || !detail::valid_utf8(lang)) return "en-US";
    // The second byte is read only once the first has proved to be 'z', so an empty text is not
    // read past its terminator. "zh_TW" gives "zh-CN" too.
    if (lang[0] == 'z' && lang[1] == 'h') return "zh-CN";
    return "en-US";
}

std::string default_language() { return default_language_for(std::getenv("LANG")); }

std::vector<std::string> default_bypass_list() {
    std::vector<std::string> list = {"localhost", "127.*", "10.*"};
    list.reserve(21);
    // A single "172.*" would cover more than the private range 172.16 to 172.31, so each second
    // octet gets its own pattern: 16 here, with 3 before and 2 after, make 21.
    for (int second = 16; second <= 31; ++second) list.push_back("172." + std::to_string(second) + ".*");
    list.emplace_back("192.168.*");
    list.emplace_back("<local>");
    return list;
}

void apply_patch(UserSettings& s, const SettingsPatch& patch) { patch.apply_to(s); }

namespace {

bool one_of(const std::string& value, std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), std::string_view(value)) != allowed.end();
}

Status<AppError> reject(std::string field, std::string message) {
    return fail(AppError::validation(std::move(field), std::move(message)));
}

}  // namespace

Status<AppError> validate_general_settings(const GeneralSettings& s) {
    if (!one_of(s.language, {"zh-CN", "en-US", "ja-JP", "ko-KR"}))
        return reject("general.language", "无效的语言: " + s.language);
    if (!one_of(s.theme_mode, {"dark", "system", "light"}))
        return reject("general.theme_mode", "无效的主题模式: " + s.theme_mode);
    if (!one_of(s.log_level, {"warn", "info", "error", "debug", "trace"}))
        return reject("general.log_level", "无效的日志级别: " + s.log_level);
    if (s.log_retention_days < 1 || s.log_retention_days > 365)
        return reject("general.log_retention_days", "日志保留天数必须在 1-365 之间");
    return Unit{};
}

Status<AppError> validate_proxy_settings(const ProxySettings& s) {
    if (s.mixed_port == 0) return reject("proxy.mixed_port", "混合端口不能为 0");
    if (s.controller_port == 0) return reject("proxy.controller_port", "控制器端口不能为 0");
    // Equal ports are the fault of neither field alone, so the path names the section. Zero is
    // tested first, so two zero ports are reported as proxy.mixed_port.
    if (s.mixed_port == s.controller_port) return reject("proxy", "混合端口与控制器端口不能相同");
    if (!one_of(s.mode, {"global", "direct", "rule"})) return reject("proxy.mode", "无效的代理模式: " + s.mode);
    return Unit{};
}

Status<AppError> validate_tun_settings(const TunSettings& s) {
    if (!one_of(s.stack, {"mixed", "gvisor", "system"})) return reject("tun.stack", "无效的 TUN 栈: " + s.stack);
    if (s.mtu < 1280 || s.mtu > 65535) return reject("tun.mtu", "MTU 必须在 1280-65535 之间");
    return Unit{};
}

Status<AppError> validate_ui_settings(const UiSettings& s) {
    if (!one_of(s.mode, {"professional", "simple"})) return reject("ui.mode", "无效的 UI 模式: " + s.mode);
    if (s.proxy_layout_column < 1 || s.proxy_layout_column > 8)
        return reject("ui.proxy_layout_column", "代理页面列数必须在 1-8 之间");
    if (!one_of(s.notice_position, {"top-left", "top-right", "bottom-left", "bottom-right"}))
        return reject("ui.notice_position", "无效的通知位置: " + s.notice_position);
    return Unit{};
}

// A failing result is passed on as it is, so a record with a bad theme and a bad port reports only
// the theme. Fields without a rule, such as the bypass list and the window state, pass with any
// value.
Status<AppError> validate_settings(const UserSettings& s) {
    if (auto r = validate_general_settings(s.general); !r) return r;
    if (auto r = validate_proxy_settings(s.proxy); !r) return r;
    if (auto r = validate_tun_settings(s.tun); !r) return r;
    return validate_ui_settings(s.ui);
}

}  // namespace tavrel::config
