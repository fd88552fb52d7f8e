// The JSON forms of the settings record and the patch reader.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings_json.hpp"
#include "support/temp_env.hpp"

using namespace tavrel;
using namespace tavrel::config;
using nlohmann::json;

namespace {

// Pins down how settings are read from and written to JSON. Full records go through a text reader
// and a reader of parsed values; the two must agree, except that the text reader adds a position
// and catches errors a parsed value cannot show. Patches are read from parsed values and written
// back through changes(), which shows what they carry. The writers are checked for layout and
// field order, and their text is fed back to the reader. LANG is fixed throughout, because the
// defaults depend on it.
class SettingsJson : public ::testing::Test {
protected:
    // Default-constructed records take their language from LANG. The expected records and the
    // fields the reader fills in both depend on it, and the writer tests spell out en-US.
    tavrel::testing::ScopedEnv lang_{"LANG", "en_US.UTF-8"};
};

struct RecordCase {
    const char* name;
    const char* text;
    std::function<void(UserSettings&)> change;  // success: the defaults changed by this
    const char* error = nullptr;                // failure: the whole message (text form adds the position)
};

// Stands for success with plain defaults. Passing nullptr instead would leave the std::function
// empty and turn the case into an expected failure.
void none(UserSettings&) {}

// Each case is read twice: as text (import) and as a parsed value (save argument).
TEST_F(SettingsJson, ReadRecord) {
    // Missing fields keep their defaults. Reading checks type and range but not the validation
    // rules: 255 columns fit u8 and are accepted here, though validation limits them to 1-8.
    // Integer limits are probed one step past the edge, as with 2147483648 for i32. null passes
    // for the optional y but not for a string or a section.
    const std::vector<RecordCase> cases = {
        {"empty object", "{}", none},
        {"empty array", "[]", none},
        {"one field", R"({"proxy":{"mixed_port":8000}})", [](UserSettings& s) { s.proxy.mixed_port = 8000; }},
        {"camelCase skipped", R"({"proxy":{"mixedPort":1},"extra":[{"x":null}]})", none},
        {"sections in any order", R"({"ui":{"mode":"professional"},"general":{"language":"ja-JP"}})",
         [](UserSettings& s) {
             s.ui.mode = "professional";
             s.general.language = "ja-JP";
         }},
        {"port too big", R"({"proxy":{"mixed_port":70000}})", nullptr, "invalid value: integer `70000`, expected u16"},
        {"port negative", R"({"proxy":{"mixed_port":-1}})", nullptr, "invalid value: integer `-1`, expected u16"},
        {"port fraction", R"({"proxy":{"mixed_port":7890.5}})", nullptr,
         "invalid type: floating point `7890.5`, expected u16"},
        {"port text", R"({"proxy":{"mixed_port":"7890"}})", nullptr, "invalid type: string \"7890\", expected u16"},
        {"columns 255", R"({"ui":{"proxy_layout_column":255}})",
         [](UserSettings& s) { s.ui.proxy_layout_column = 255; }},
        {"columns 256", R"({"ui":{"proxy_layout_column":256}})", nullptr, "invalid value: integer `256`, expected u8"},
        {"mtu u32", R"({"tun":{"mtu":4294967296}})", nullptr, "invalid value: integer `4294967296`, expected u32"},
        {"x negative, y null", R"({"ui":{"window_state":{"x":-5,"y":null}}})",
         [](UserSettings& s) { s.ui.window_state.x = -5; }},
        {"x past i32", R"({"ui":{"window_state":{"x":2147483648}}})", nullptr,
         "invalid value: integer `2147483648`, expected i32"},
        {"general null", R"({"general":null})", nullptr, "invalid type: null, expected struct GeneralSettings"},
        {"ui text", R"({"ui":"x"})", nullptr, "invalid type: string \"x\", expected struct UiSettings"},
        {"language null", R"({"general":{"language":null}})", nullptr, "invalid type: null, expected a string"},
        {"bool as number", R"({"tun":{"enable":1}})", nullptr, "invalid type: integer `1`, expected a boolean"},
        {"list of numbers", R"({"proxy":{"bypass_list":[1]}})", nullptr,
         "invalid type: integer `1`, expected a string"},
        {"list as text", R"({"tun":{"dns_hijack":"any:53"}})", nullptr,
         "invalid type: string \"any:53\", expected a sequence"},
        {"record null", "null", nullptr, "invalid type: null, expected struct UserSettings"},
        {"record number", "5", nullptr, "invalid type: integer `5`, expected struct UserSettings"},
        {"array form", R"([{"language":"ko-KR"},[8000]])",
         [](UserSettings& s) {
             // Array form goes by position. Slot 0 is general with language first, slot 1 is proxy
             // with mixed_port first; the absent tun and ui, and the remaining fields of both
             // short arrays, stay at their defaults.
             s.general.language = "ko-KR";
             s.proxy.mixed_port = 8000;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto from_text = parse_settings_json(c.text);
        // json::parse throws on malformed text, so every text in the table has to be well formed;
        // broken input belongs in TextOnlyErrors.
        auto from_value = settings_from_json_value(json::parse(c.text));
        if (c.change) {
            UserSettings expected;
            c.change(expected);
            ASSERT_TRUE(from_text.ok()) << from_text.error();
            ASSERT_TRUE(from_value.ok()) << from_value.error();
            EXPECT_EQ(from_text.value(), expected);
            EXPECT_EQ(from_value.value(), expected);
            continue;
        }
        ASSERT_FALSE(from_text.ok());
        ASSERT_FALSE(from_value.ok());
        EXPECT_EQ(from_value.error(), c.error);
        // rfind with position 0 can match at the start alone, which makes it a prefix test. The
        // column is left open; the line is 1 because no text in the table has a line break.
        EXPECT_EQ(from_text.error().rfind(std::string(c.error) + " at line 1 column ", 0), 0u) << from_text.error();
    }
}

// Repeated keys and malformed input can be detected in the text alone: a parsed object keeps one
// entry per key, and broken text gives no value to read.
TEST_F(SettingsJson, TextOnlyErrors) {
    struct Case {
        const char* name;
        const char* text;
        const char* starts_with;  // nullptr: only the position suffix is checked
    };
    const std::vector<Case> cases = {
        {"duplicate field", "{\"general\":{\n  \"language\":\"en-US\",\n  \"language\":\"zh-CN\"}}",
         "duplicate field `language` at line 3 column "},
        {"duplicate section", R"({"general":{},"general":{}})", "duplicate field `general` at line 1 column "},
        {"empty", "", nullptr},
        {"blanks", "  \n ", nullptr},
        {"trailing value", "{} {}", nullptr},
        {"trailing garbage", "{}x", nullptr},
        {"five sections", "[{},{},{},{},{}]", nullptr},
        {"malformed", R"({"general":)", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_settings_json(c.text);
        ASSERT_FALSE(r.ok());
        if (c.starts_with) {
            EXPECT_EQ(r.error().rfind(c.starts_with, 0), 0u) << r.error();
        }
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(" column "), std::string::npos) << r.error();
    }
    // A repeated key that names no field is not an error.
    EXPECT_TRUE(parse_settings_json(R"({"x":1,"x":2})").ok());
    // As a value, five sections are too many.
    auto five = settings_from_json_value(json::parse("[{},{},{},{},{}]"));
    ASSERT_FALSE(five.ok());
    // The value reader has no position to add, so the message is compared whole. The record has
    // four sections; a shorter array would be accepted, as ReadRecord shows.
    EXPECT_EQ(five.error(), "invalid length 5, expected fewer elements in array");
}

TEST_F(SettingsJson, ReadPatch) {
    struct Case {
        const char* name;
        const char* value;
        const char* carried;  // success: the values the patch carries, in their written form
        const char* error = nullptr;
    };
    // null means absent for sections and fields, yet a section given as an object stays present
    // even when it carries nothing. Window state is not read partially: width 800 alone gets
    // height 700 and the other defaults. Arrays for the patch, general and ui must be complete, so
    // 3 sections fail where the full record would accept them. Port 0 fits u16 and passes here;
    // validation is what rejects it.
    const std::vector<Case> cases = {
        {"empty", "{}", "{}"},
        {"nulls are absent", R"({"general":null,"ui":{"mode":null}})", R"({"ui":{}})"},
        {"four nulls", "[null,null,null,null]", "{}"},
        {"camelCase skipped", R"({"proxy":{"mixedPort":1}})", R"({"proxy":{}})"},
        {"empty list carried", R"({"proxy":{"bypass_list":[]}})", R"({"proxy":{"bypass_list":[]}})"},
        {"window state whole", R"({"ui":{"window_state":{"width":800}}})",
         R"({"ui":{"window_state":{"width":800,"height":700,"x":null,"y":null,"maximized":false,"fullscreen":false}}})"},
        {"port zero reads", R"({"proxy":{"mixed_port":0}})", R"({"proxy":{"mixed_port":0}})"},
        {"three sections", "[null,null,null]", nullptr,
         "invalid length 3, expected struct SettingsPatch with 4 elements"},
        {"five sections", "[null,null,null,null,null]", nullptr, "invalid length 5, expected fewer elements in array"},
        {"short general", R"({"general":["en-US"]})", nullptr,
         "invalid length 1, expected struct GeneralSettingsPatch with 7 elements"},
        {"short ui", R"({"ui":[]})", nullptr, "invalid length 0, expected struct UiSettingsPatch with 8 elements"},
        {"patch text", R"("x")", nullptr, "invalid type: string \"x\", expected struct SettingsPatch"},
        {"patch null", "null", nullptr, "invalid type: null, expected struct SettingsPatch"},
        {"section number", R"({"tun":5})", nullptr, "invalid type: integer `5`, expected struct TunSettingsPatch"},
        {"proxy kind", R"({"proxy":true})", nullptr,
         "invalid type: boolean `true`, expected struct ProxySettingsPatch"},
        {"port range", R"({"proxy":{"controller_port":65536}})", nullptr,
         "invalid value: integer `65536`, expected u16"},
        {"window state kind", R"({"ui":{"window_state":{"maximized":1}}})", nullptr,
         "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_settings_patch(json::parse(c.value));
        if (c.carried) {
            ASSERT_TRUE(r.ok()) << r.error();
            // Comparing the written text also checks field order: width comes before height, so
            // the order is the record's and not alphabetical.
            EXPECT_EQ(utils::json::dump(r.value().changes()), c.carried);
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    // A full array form names every field in order.
    auto full = parse_settings_patch(json::parse(
        R"([["ja-JP",null,null,null,null,null,null],null,[null,null,null,null,null,null,null,1500],null])"));
    ASSERT_TRUE(full.ok()) << full.error();
    // The inner arrays hold 7 and 8 elements, one per field, with null for those not carried. mtu
    // is the eighth of tun, and the null proxy and ui leave no section behind.
    EXPECT_EQ(utils::json::dump(full.value().changes()), R"({"general":{"language":"ja-JP"},"tun":{"mtu":1500}})");
    // Patches compare by what they carry.
    EXPECT_EQ(parse_settings_patch(json::parse(R"({"tun":null})")).value(), SettingsPatch{});
    // A present but empty section makes the patch unequal to an empty one, though merging it
    // changes no setting.
    EXPECT_NE(parse_settings_patch(json::parse(R"({"tun":{}})")).value(), SettingsPatch{});
}

TEST_F(SettingsJson, CompactForm) {
    UserSettings s;
    s.tun.interface_name = "网卡\tA\"\\\x01";
    s.ui.window_state.x = -3;
    const std::string text = serialize_settings_json(s);
    EXPECT_EQ(text.rfind(R"({"general":{"language":"en-US","theme_mode":"system","auto_launch":false,)", 0), 0u)
        << text;
    EXPECT_NE(text.find(R"("interface_name":"网卡\tA\"\\\u0001")"), std::string::npos) << text;
    // The three closing braces end window_state, ui and the record, which fixes window_state as
    // the last field of the last section. An unset position is written as null, not left out.
    EXPECT_NE(
        text.find(
            R"("window_state":{"width":1000,"height":700,"x":-3,"y":null,"maximized":false,"fullscreen":false}}})"),
        std::string::npos)
        << text;
    // No whitespace outside strings, no final newline; fields in record order whatever the input order.
    auto reordered = parse_settings_json(R"({"ui":{},"tun":{},"proxy":{},"general":{}})").value();
    const std::string plain = serialize_settings_json(reordered);
    EXPECT_EQ(plain.find_first_of(" \n\t"), std::string::npos) << plain;
    EXPECT_LT(plain.find("\"general\""), plain.find("\"proxy\""));
    EXPECT_LT(plain.find("\"proxy\""), plain.find("\"tun\""));
    EXPECT_LT(plain.find("\"tun\""), plain.find("\"ui\""));
    EXPECT_EQ(plain.back(), '}');
    // The value form equals the text form.
    EXPECT_EQ(settings_to_json(s).dump(), text);
    EXPECT_EQ(parse_settings_json(text).value(), s);
}

TEST_F(SettingsJson, PrettyForm) {
    UserSettings s;
    // An emptied list shows that the pretty form keeps it as [] on the key's line, while
    // dns_hijack below puts its element on a line of its own.
    s.proxy.bypass_list.clear();
    s.tun.interface_name = "网卡";
    const std::string text = serialize_settings_json_pretty(s);
    EXPECT_EQ(text.rfind("{\n  \"general\": {\n    \"language\": \"en-US\",\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n    \"bypass_list\": [],\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n    \"dns_hijack\": [\n      \"any:53\"\n    ],\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"interface_name\": \"网卡\""), std::string::npos) << text;
    EXPECT_NE(
        text.find("\n    \"window_state\": {\n      \"width\": 1000,\n      \"height\": 700,\n      \"x\": null,\n"
                  "      \"y\": null,\n      \"maximized\": false,\n      \"fullscreen\": false\n    }\n  }\n}"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(parse_settings_json(text).value(), s);
}

TEST_F(SettingsJson, WindowState) {
    EXPECT_EQ(serialize_window_state(WindowState{}).dump(),
              R"({"width":1000,"height":700,"x":null,"y":null,"maximized":false,"fullscreen":false})");
    EXPECT_EQ(serialize_window_state(WindowState{1280, 800, 10, -5, false, true}).dump(),
              R"({"width":1280,"height":800,"x":10,"y":-5,"maximized":false,"fullscreen":true})");

    struct Case {
        const char* value;
        std::optional<WindowState> expected;  // nullopt: fails
    };
    // Arrays fill from the front and may be short: [800,600] sets the size and leaves the rest at
    // defaults, while a seventh element fails. null is accepted for x but not for the whole state.
    // A width of 0 reads, but a height of -1 does not.
    const std::vector<Case> cases = {
        {"{}", WindowState{}},
        {"[]", WindowState{}},
        {"[800,600]", WindowState{800, 600}},
        {"[1,2,3,4,true,false]", WindowState{1, 2, 3, 4, true, false}},
        {"[1,2,3,4,true,false,7]", std::nullopt},
        {R"({"x":null,"y":10,"other":"skip"})", WindowState{.y = 10}},
        {R"({"width":0})", WindowState{.width = 0}},
        {R"({"width":1.5})", std::nullopt},
        {R"({"maximized":1})", std::nullopt},
        {R"({"height":-1})", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {R"("w")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto r = deserialize_window_state(json::parse(c.value));
        if (c.expected) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r.value(), *c.expected);
        } else {
            EXPECT_FALSE(r.ok());
        }
    }
    // The table checks that reading fails, not why; the wording is fixed here for two of its
    // cases.
    EXPECT_EQ(deserialize_window_state(json::parse("[1,2,3,4,true,false,7]")).error(),
              "invalid length 7, expected fewer elements in array");
    EXPECT_EQ(deserialize_window_state(json::parse("null")).error(), "invalid type: null, expected struct WindowState");
}

}  // namespace
