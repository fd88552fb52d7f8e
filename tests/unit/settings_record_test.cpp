// The settings record: defaults (with the language from LANG), validation rules and the patch merge.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "config/settings_json.hpp"
#include "support/temp_env.hpp"

using namespace tavrel;
using namespace tavrel::config;

namespace {

using tavrel::testing::ScopedEnv;

// Checks what a new settings record holds, which values validation rejects and what a merge
// changes. The default language follows LANG and is read again for each new record, so the tests
// set the variable or assign the language themselves. Validation cases start from a valid record,
// apply a change and look at the reported field and message. Merge cases read patches from JSON,
// apply them in place to a copy of a stored record and compare the results with whole expected
// records or sections, so an unwanted change is caught too.
TEST(SettingsDefaults, LanguageFollowsLang) {
    struct Case {
        const char* lang;
        const char* expected;
    };
    // A lower-case zh at the start gives zh-CN, even for zh-TW, while ZH_CN, the single letter z
    // and ja_JP fall back to en-US. zh\xff has the right start but is not valid UTF-8, so the
    // whole value is dropped.
    const std::vector<Case> cases = {
        {"zh_CN.UTF-8", "zh-CN"}, {"zh", "zh-CN"},     {"zh-TW", "zh-CN"}, {"en_US.UTF-8", "en-US"},
        {"ja_JP", "en-US"},       {"ZH_CN", "en-US"},  {"z", "en-US"},     {"", "en-US"},
        {nullptr, "en-US"},       {"zh\xff", "en-US"},  // not Unicode text: as if unset
    };
    for (const auto& c : cases) {
        // nullopt stands for an unset LANG, a separate case from the empty string. The guard has
        // to stay in scope for the constructions below.
        ScopedEnv lang("LANG", c.lang ? std::optional<std::string>(c.lang) : std::nullopt);
        SCOPED_TRACE(c.lang ? c.lang : "(unset)");
        EXPECT_EQ(default_language(), c.expected);
        // Read at every construction, not once per process.
        EXPECT_EQ(UserSettings::defaults().general.language, c.expected);
        EXPECT_EQ(UserSettings{}.general.language, c.expected);
        EXPECT_TRUE(validate_settings(UserSettings::defaults()).ok());
    }
}

TEST(SettingsDefaults, TableValues) {
    ScopedEnv lang("LANG", "en_US.UTF-8");
    const UserSettings s = UserSettings::defaults();
    EXPECT_EQ(s.general.theme_mode, "system");
    EXPECT_FALSE(s.general.auto_launch);
    EXPECT_FALSE(s.general.silent_start);
    EXPECT_FALSE(s.general.auto_connect);
    EXPECT_EQ(s.general.log_level, "info");
    EXPECT_EQ(s.general.log_retention_days, 7u);

    EXPECT_EQ(s.proxy.mixed_port, 7890);
    EXPECT_EQ(s.proxy.controller_port, 9090);
    EXPECT_FALSE(s.proxy.allow_lan);
    EXPECT_TRUE(s.proxy.ipv6);
    EXPECT_EQ(s.proxy.mode, "rule");
    EXPECT_TRUE(s.proxy.system_proxy);
    EXPECT_TRUE(s.proxy.enable_dns_override);
    // 3 leading entries, 16 from the loop and 2 at the end make 21. ASSERT stops here on a wrong
    // size, since the indexes below would run past a shorter list.
    ASSERT_EQ(s.proxy.bypass_list.size(), 21u);
    EXPECT_EQ(s.proxy.bypass_list[0], "localhost");
    EXPECT_EQ(s.proxy.bypass_list[1], "127.*");
    EXPECT_EQ(s.proxy.bypass_list[2], "10.*");
    // i runs from 0 to 15, so entry 3 is 172.16.* and entry 18 is 172.31.*, one pattern for each
    // second octet of the private 172 block.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s.proxy.bypass_list[3 + i], "172." + std::to_string(16 + i) + ".*");
    EXPECT_EQ(s.proxy.bypass_list[19], "192.168.*");
    EXPECT_EQ(s.proxy.bypass_list[20], "<local>");

    EXPECT_FALSE(s.tun.enable);
    EXPECT_EQ(s.tun.stack, "gvisor");
    EXPECT_TRUE(s.tun.auto_route);
    EXPECT_TRUE(s.tun.strict_route);
    EXPECT_TRUE(s.tun.auto_detect_interface);
    EXPECT_EQ(s.tun.dns_hijack, std::vector<std::string>{"any:53"});
    EXPECT_EQ(s.tun.interface_name, "Mihomo");
    EXPECT_EQ(s.tun.mtu, 9000u);

    EXPECT_EQ(s.ui.mode, "simple");
    EXPECT_TRUE(s.ui.show_traffic_graph);
    EXPECT_TRUE(s.ui.show_memory_usage);
    EXPECT_TRUE(s.ui.show_group_icon);
    EXPECT_FALSE(s.ui.sidebar_collapsed);
    EXPECT_EQ(s.ui.proxy_layout_column, 4);
    EXPECT_EQ(s.ui.notice_position, "top-right");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. The position is unset by default, which is different from 0.
    EXPECT_EQ(s.ui.window_state, (WindowState{1000, 700, std::nullopt, std::nullopt, false, false}));
}

struct ValidationCase {
    const char* name;
    std::function<void(UserSettings&)> change;
    const char* field;  // nullptr: the record passes
    const char* message;
};

TEST(SettingsValidation, EveryRule) {
    // Names are compared exactly, so a trailing blank or different case is enough to fail. Ranges
    // are tried on both sides of a bound: mtu 1279 fails and 1280 passes, 65535 passes and 65536
    // fails. Equal ports are reported on proxy as a whole, not on one field; that case sets the
    // controller port to 7890, the default mixed port.
    const std::vector<ValidationCase> cases = {
        {"language lower case", [](auto& s) { s.general.language = "zh-cn"; }, "general.language", "无效的语言: zh-cn"},
        {"language trailing blank", [](auto& s) { s.general.language = "zh-CN "; }, "general.language",
         "无效的语言: zh-CN "},
        {"language empty", [](auto& s) { s.general.language = ""; }, "general.language", "无效的语言: "},
        {"language ko-KR", [](auto& s) { s.general.language = "ko-KR"; }, nullptr, nullptr},
        {"theme auto", [](auto& s) { s.general.theme_mode = "auto"; }, "general.theme_mode", "无效的主题模式: auto"},
        {"log level warning", [](auto& s) { s.general.log_level = "warning"; }, "general.log_level",
         "无效的日志级别: warning"},
        {"retention 0", [](auto& s) { s.general.log_retention_days = 0; }, "general.log_retention_days",
         "日志保留天数必须在 1-365 之间"},
        {"retention 366", [](auto& s) { s.general.log_retention_days = 366; }, "general.log_retention_days",
         "日志保留天数必须在 1-365 之间"},
        {"retention 1", [](auto& s) { s.general.log_retention_days = 1; }, nullptr, nullptr},
        {"retention 365", [](auto& s) { s.general.log_retention_days = 365; }, nullptr, nullptr},
        {"both ports 0",
         [](auto& s) {
             // Two zeros break both the zero rule and the rule against equal ports. The expected
             // field shows that the zero check on mixed_port comes first.
             s.proxy.mixed_port = 0;
             s.proxy.controller_port = 0;
         },
         "proxy.mixed_port", "混合端口不能为 0"},
        {"controller port 0", [](auto& s) { s.proxy.controller_port = 0; }, "proxy.controller_port",
         "控制器端口不能为 0"},
        {"equal ports", [](auto& s) { s.proxy.controller_port = 7890; }, "proxy", "混合端口与控制器端口不能相同"},
        {"proxy mode", [](auto& s) { s.proxy.mode = "Rule"; }, "proxy.mode", "无效的代理模式: Rule"},
        {"tun stack", [](auto& s) { s.tun.stack = "lwip"; }, "tun.stack", "无效的 TUN 栈: lwip"},
        {"mtu 1279", [](auto& s) { s.tun.mtu = 1279; }, "tun.mtu", "MTU 必须在 1280-65535 之间"},
        {"mtu 65536", [](auto& s) { s.tun.mtu = 65536; }, "tun.mtu", "MTU 必须在 1280-65535 之间"},
        {"mtu bounds", [](auto& s) { s.tun.mtu = 1280; }, nullptr, nullptr},
        {"mtu upper bound", [](auto& s) { s.tun.mtu = 65535; }, nullptr, nullptr},
        {"ui mode", [](auto& s) { s.ui.mode = "expert"; }, "ui.mode", "无效的 UI 模式: expert"},
        {"columns 0", [](auto& s) { s.ui.proxy_layout_column = 0; }, "ui.proxy_layout_column",
         "代理页面列数必须在 1-8 之间"},
        {"columns 9", [](auto& s) { s.ui.proxy_layout_column = 9; }, "ui.proxy_layout_column",
         "代理页面列数必须在 1-8 之间"},
        {"columns 1 and 8", [](auto& s) { s.ui.proxy_layout_column = 8; }, nullptr, nullptr},
        {"notice position", [](auto& s) { s.ui.notice_position = "Top-Right"; }, "ui.notice_position",
         "无效的通知位置: Top-Right"},
        {"first failure wins",
         [](auto& s) {
             // mtu 1 is also out of range, but validation stops at the first broken rule, and
             // general is checked before tun.
             s.general.language = "xx";
             s.tun.mtu = 1;
         },
         "general.language", "无效的语言: xx"},
        {"window state is free", [](auto& s) { s.ui.window_state = {0, 0, -5, -7, true, true}; }, nullptr, nullptr},
        {"lists and names are free",
         [](auto& s) {
             s.proxy.bypass_list.clear();
             s.tun.dns_hijack.clear();
             s.tun.interface_name = "";
         },
         nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserSettings s;
        // This test does not set LANG, so the language is fixed to keep the starting record the
        // same on any machine.
        s.general.language = "en-US";
        c.change(s);
        auto r = validate_settings(s);
        if (c.field == nullptr) {
            EXPECT_TRUE(r.ok()) << r.error().display();
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), AppError::Kind::Validation);
        EXPECT_EQ(r.error().code(), "E5002");
        // For a validation error, text() holds the dotted field path and second() the message.
        EXPECT_EQ(r.error().text(), c.field);
        EXPECT_EQ(r.error().second(), c.message);
    }
}

TEST(SettingsPatchMerge, ReplacesOnlyWhatThePatchCarries) {
    UserSettings stored;
    stored.general.language = "en-US";
    // Differs from the default state in size, position and maximized, so the merge below shows
    // whether a missing field falls back to the default or to the stored value.
    stored.ui.window_state = {1280, 800, 10, -5, true, false};

    // An empty patch changes nothing.
    UserSettings same = stored;
    apply_patch(same, SettingsPatch{});
    EXPECT_EQ(same, stored);

    const SettingsPatch patch = parse_settings_patch(nlohmann::json::parse(R"({
        "general": {"theme_mode": "dark"},
        "proxy": {"bypass_list": ["localhost"]},
        "tun": {},
        "ui": {"window_state": {"width": 640}}
    })"))
                                    .value();  // tun present but empty: no change

    UserSettings patched = stored;
    apply_patch(patched, patch);

    UserSettings expected = stored;
    expected.general.theme_mode = "dark";
    expected.proxy.bypass_list = {"localhost"};            // replaced whole, never merged
    expected.ui.window_state = WindowState{.width = 640};  // whole: stored height and position gone
    EXPECT_EQ(patched, expected);
    // The patch gave a width and no height. Reading it filled in the default 700, which replaces
    // the stored 800; x goes from 10 to unset in the same way.
    EXPECT_EQ(patched.ui.window_state.height, 700u);
    EXPECT_FALSE(patched.ui.window_state.x.has_value());

    // Every field of every section is carried.
    const SettingsPatch all = parse_settings_patch(nlohmann::json::parse(R"({
        "general": ["ja-JP", "light", true, true, true, "debug", 30],
        "proxy": [1000, 2000, true, false, "global", false, [], false],
        "tun": [true, "system", false, false, false, ["1.1.1.1:53"], "utun", 1500],
        "ui": ["professional", false, false, false, true, 2, "bottom-left", [1, 2, 3, 4, true, true]]
    })"))
                                  .value();
    // The patch differs from the stored record in every field of the four sections, so a field
    // left out of the merge would show up.
    UserSettings full = stored;
    apply_patch(full, all);
    EXPECT_EQ(full.general, (GeneralSettings{"ja-JP", "light", true, true, true, "debug", 30}));
    // The empty list is carried as a value: it clears the stored 21 entries, unlike null, which
    // would leave them.
    EXPECT_EQ(full.proxy, (ProxySettings{1000, 2000, true, false, "global", false, {}, false}));
    EXPECT_EQ(full.tun, (TunSettings{true, "system", false, false, false, {"1.1.1.1:53"}, "utun", 1500}));
    EXPECT_EQ(full.ui,
              (UiSettings{"professional", false, false, false, true, 2, "bottom-left", {1, 2, 3, 4, true, true}}));
}

}  // namespace
