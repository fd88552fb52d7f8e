// The YAML form of the settings record: the reading rules, the writer, and the validated read of
// one settings file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/settings_yaml.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "utils/yaml.hpp"

using namespace tavrel;
using namespace tavrel::config;

namespace {

// Pins LANG to a US English locale before the test body runs. The default language depends on that
// variable: the layout test expects en-US and the LANG test below gets zh-CN. Without the pin,
// comparisons with literal defaults would follow the locale of the machine.
class EnglishLang : public ::testing::Test {
protected:
    // Held as a member of the base class, so the variable is already set when the members of a
    // derived fixture such as SettingsYamlFile are built.
    tavrel::testing::ScopedEnv lang_{"LANG", "en_US.UTF-8"};
};

using SettingsYamlRead = EnglishLang;

// One row of the Rules table. `change` alone picks the branch: a callable means the read must
// succeed, nullptr means it must fail. A failing row has to give `error`, because it is passed to
// std::string::find, which cannot take a null pointer. A successful row may leave `error` and
// `line` at their defaults.
struct ReadCase {
    const char* name;
    const char* text;
    // Success: what the record must look like (compared with the defaults changed by `change`).
    std::function<void(UserSettings&)> change;
    // Failure: a piece of the message and the line (0: not checked).
    const char* error = nullptr;
    std::size_t line = 0;
};

// Stands for "succeeds with plain defaults". Passing nullptr instead would turn the row into an
// expected failure, since an empty std::function selects the other branch.
void no_change(UserSettings&) {}

// Reads each text and compares the whole record, not just the field the row is about, so a key
// that leaks into another field also fails the row.
TEST_F(SettingsYamlRead, Rules) {
    // Nothing and null are different inputs here. A section followed by nothing keeps its
    // defaults, while a tilde or the word null is refused with the name of the record type. The x
    // and y positions are the exception: both forms leave them absent. Text fields go the other
    // way and take a tilde as the literal character.
    const std::vector<ReadCase> cases = {
        // Documents and the root.
        {"empty text", "", nullptr, "", 0},
        {"only comments", "# nothing here\n", nullptr, "", 0},
        {"only a document marker", "---\n", no_change},
        {"empty flow mapping", "{}\n", no_change},
        {"two documents", "general: {}\n---\nproxy: {}\n", nullptr, "", 0},
        {"root sequence", "- a\n", nullptr, "struct UserSettings", 1},
        {"root tilde", "~\n", nullptr, "struct UserSettings", 1},
        {"root null word", "null\n", nullptr, "struct UserSettings", 1},
        // Unknown keys are skipped at every level, whatever their value.
        {"extra keys", "extra: [1, {a: b}]\nproxy:\n  nested: [x, y]\n  mixed_port: 8000\n  other: {a: 1}\n",
         [](UserSettings& s) { s.proxy.mixed_port = 8000; }},
        {"camelCase names no field", "proxy:\n  mixedPort: 1\n", no_change},
        {"case matters", "Proxy:\n  mixed_port: 1\n", no_change},
        // Duplicates.
        {"duplicate field", "proxy:\n  mixed_port: 1\n  mixed_port: 2\n", nullptr, "duplicate field `mixed_port`", 3},
        {"duplicate section", "ui: {}\nui: {}\n", nullptr, "duplicate field `ui`", 2},
        {"repeated unknown key", "proxy:\n  extra: 1\n  extra: 2\n", no_change},
        // Sections given as nothing, null or a sequence.
        {"section followed by nothing", "general:\ntun:\n", no_change},
        {"section tilde", "general: ~\n", nullptr, "struct GeneralSettings", 1},
        {"section null word", "tun: null\n", nullptr, "struct TunSettings", 1},
        {"section sequence", "proxy: [1, 2]\n", nullptr, "struct ProxySettings", 1},
        {"window state nothing", "ui:\n  window_state:\n", no_change},
        {"window state sequence", "ui:\n  window_state: [800, 600]\n", nullptr, "struct WindowState", 2},
        {"window state tilde", "ui:\n  window_state: ~\n", nullptr, "struct WindowState", 2},
        // Text fields take any scalar as it stands.
        {"language as number", "general:\n  language: 123\n", [](UserSettings& s) { s.general.language = "123"; }},
        {"language empty", "general:\n  language:\n", [](UserSettings& s) { s.general.language = ""; }},
        {"language quoted", "general:\n  language: 'zh-CN'\n", [](UserSettings& s) { s.general.language = "zh-CN"; }},
        {"language tilde", "general:\n  language: ~\n", [](UserSettings& s) { s.general.language = "~"; }},
        {"language sequence", "general:\n  language: [a]\n", nullptr, "expected a string", 2},
        // Booleans: only the six plain words.
        {"bool TRUE", "general:\n  auto_launch: TRUE\n", [](UserSettings& s) { s.general.auto_launch = true; }},
        {"bool False", "proxy:\n  ipv6: False\n", [](UserSettings& s) { s.proxy.ipv6 = false; }},
        {"bool yes", "general:\n  auto_launch: yes\n", nullptr, "expected a boolean", 2},
        {"bool quoted", "general:\n  auto_launch: \"true\"\n", nullptr, "expected a boolean", 2},
        {"bool one", "general:\n  auto_launch: 1\n", nullptr, "expected a boolean", 2},
        {"bool empty", "general:\n  auto_launch:\n", nullptr, "expected a boolean", 2},
        // Integers: core forms, checked against the field's width.
        {"port hex", "proxy:\n  mixed_port: 0x1ED2\n", [](UserSettings& s) { s.proxy.mixed_port = 7890; }},
        {"port octal and binary", "proxy:\n  mixed_port: 0o17\n  controller_port: 0b101\n",
         [](UserSettings& s) {
             // Octal 17 is 1 * 8 + 7 = 15. The hex row above works the same way: 0x1ED2 is 4096 +
             // 3584 + 208 + 2 = 7890, which is also the default port.
             s.proxy.mixed_port = 15;
             // Binary 101 is 4 + 0 + 1 = 5.
             s.proxy.controller_port = 5;
         }},
        {"port 0 parses", "proxy:\n  mixed_port: 0\n", [](UserSettings& s) { s.proxy.mixed_port = 0; }},
        {"port 70000", "proxy:\n  mixed_port: 70000\n", nullptr, "invalid value: integer `70000`, expected u16", 2},
        {"port -1", "proxy:\n  mixed_port: -1\n", nullptr, "invalid value: integer `-1`, expected u16", 2},
        {"port quoted", "proxy:\n  mixed_port: \"7890\"\n", nullptr, "invalid type: string \"7890\", expected u16", 2},
        {"port fraction", "proxy:\n  mixed_port: 7890.0\n", nullptr,
         "invalid type: floating point `7890.0`, expected u16", 2},
        {"columns 255", "ui:\n  proxy_layout_column: 255\n", [](UserSettings& s) { s.ui.proxy_layout_column = 255; }},
        {"columns 300", "ui:\n  proxy_layout_column: 300\n", nullptr, "expected u8", 2},
        {"mtu max u32", "tun:\n  mtu: 4294967295\n", [](UserSettings& s) { s.tun.mtu = 4294967295u; }},
        {"mtu past u32", "tun:\n  mtu: 4294967296\n", nullptr, "expected u32", 2},
        // Positions.
        {"x nothing, y tilde", "ui:\n  window_state:\n    x:\n    y: ~\n", no_change},
        {"x null words", "ui:\n  window_state:\n    x: null\n    y: NULL\n", no_change},
        {"x negative", "ui:\n  window_state:\n    x: -20\n    y: 2147483647\n",
         [](UserSettings& s) {
             // Positions are signed, unlike ports, where the row with -1 is refused as not fitting
             // u16.
             s.ui.window_state.x = -20;
             // The largest value an i32 holds. The next row adds one, 2147483648, and must be
             // refused rather than wrap to a negative position.
             s.ui.window_state.y = 2147483647;
         }},
        {"x past i32", "ui:\n  window_state:\n    x: 2147483648\n", nullptr, "expected i32", 3},
        {"window state partial", "ui:\n  window_state:\n    width: 800\n",
         [](UserSettings& s) { s.ui.window_state.width = 800; }},
        // Lists.
        {"bypass nothing", "proxy:\n  bypass_list:\n", [](UserSettings& s) { s.proxy.bypass_list.clear(); }},
        {"bypass flow", "proxy:\n  bypass_list: [a, 'b', 3]\n",
         [](UserSettings& s) {
             // The bare 3 arrives as the text "3": list entries follow the rule for text fields
             // and take a scalar as it is written, whatever type it looks like. The list replaces
             // the default one and is not appended to it.
             s.proxy.bypass_list = {"a", "b", "3"};
         }},
        {"dns hijack block", "tun:\n  dns_hijack:\n    - any:53\n    - tcp://1.1.1.1:53\n",
         [](UserSettings& s) {
             // A colon separates key and value in a block entry only when white space or the
             // line's end follows it, so both entries stay single strings and do not turn into
             // mappings.
             s.tun.dns_hijack = {"any:53", "tcp://1.1.1.1:53"};
         }},
        {"list nested entry", "proxy:\n  bypass_list:\n    - [a]\n", nullptr, "expected a string", 3},
        {"list as scalar", "proxy:\n  bypass_list: localhost\n", nullptr, "expected a sequence", 2},
        // Aliases are followed.
        {"alias", "general:\n  log_retention_days: &n 30\ntun:\n  mtu: *mtu_anchor\n", nullptr, "", 0},
        {"alias resolved", "base: &m 1500\ntun:\n  mtu: *m\n", [](UserSettings& s) { s.tun.mtu = 1500; }},
        {"malformed", "proxy: [\n", nullptr, "", 0},
    };
    // Rows are independent: each parses its own text and builds a fresh expected record, so no
    // change carries over to the next row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The read sees the text alone, with no range checks on meaning. That is why port 0
        // succeeds here, while the file test below gets a validation error for an mtu that parses.
        auto r = settings_from_yaml(c.text);
        // Tests whether the std::function holds a callable. The rows with nullptr skip this block
        // and go on to the error checks.
        if (c.change) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            // Starts from the defaults and applies the row's edit. For the row with columns 255,
            // only proxy_layout_column differs from a default record.
            UserSettings expected;
            c.change(expected);
            EXPECT_EQ(r.value(), expected);
            continue;
        }
        ASSERT_FALSE(r.ok());
        // One code covers broken YAML and a field of the wrong type or range alike; the message
        // and the line tell them apart.
        EXPECT_EQ(r.error().code(), "E5001");
        EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
        if (c.line != 0) {
            EXPECT_EQ(r.error().line(), std::optional<std::size_t>(c.line));
        }
    }
}

// LANG changes after the fixture has set it and before the read, so a language remembered from the
// set-up would still be English. The text does have a general section, just without a language
// key, which shows that the fallback works per field and not per section.
TEST_F(SettingsYamlRead, MissingLanguageFollowsLangAtReadTime) {
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    auto r = settings_from_yaml("general:\n  theme_mode: dark\n");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().general.language, "zh-CN");
    EXPECT_EQ(r.value().general.theme_mode, "dark");
}

// Calls the single-value readers directly on nodes of a small document, outside any settings
// record. The last two checks cross the types: a quoted string is no boolean, and a sequence is no
// string.
TEST_F(SettingsYamlRead, ValueReadersForOtherRecords) {
    auto doc = utils::yaml::parse("a: 'x'\nb: True\nc: [p, q]\nd:\n");
    ASSERT_TRUE(doc.ok());
    // A reference into `doc`, which therefore has to stay alive for the rest of the test. The
    // lookups below are dereferenced unchecked; that holds because all four keys are in the text
    // above.
    const auto& root = doc.value();
    EXPECT_EQ(yaml_read_string(*root.find("a")).value(), "x");
    EXPECT_TRUE(yaml_read_bool(*root.find("b")).value());
    EXPECT_EQ(yaml_read_string_list(*root.find("c")).value(), (std::vector<std::string>{"p", "q"}));
    // A key with nothing after it reads as an empty list, the same rule that lets a bare
    // bypass_list clear the defaults.
    EXPECT_TRUE(yaml_read_string_list(*root.find("d")).value().empty());
    EXPECT_FALSE(yaml_read_bool(*root.find("a")).ok());
    EXPECT_FALSE(yaml_read_string(*root.find("c")).ok());
}

using SettingsYamlWrite = EnglishLang;

// Checks the order and text of the written keys without pinning the whole output, so keys not
// named in the list may stand between the ones that are.
TEST_F(SettingsYamlWrite, DefaultsLayout) {
    auto text = settings_to_yaml(UserSettings::defaults());
    ASSERT_TRUE(text.ok());
    const std::string& t = text.value();
    // Sections in order, each key in record order, booleans as true/false, positions as null.
    const std::vector<std::string> in_order = {
        "general:",
        "  language: en-US",
        "  theme_mode: system",
        "  auto_launch: false",
        "  log_retention_days: 7",
        "proxy:",
        "  mixed_port: 7890",
        "  controller_port: 9090",
        "  bypass_list:",
        "  enable_dns_override: true",
        "tun:",
        "  enable: false",
        "  mtu: 9000",
        "ui:",
        "  mode: simple",
        "  proxy_layout_column: 4",
        "  notice_position: top-right",
        "  window_state:",
        "    width: 1000",
        "    height: 700",
        "    x: null",
        // "y" alone reads as a boolean to YAML 1.1 readers, so the writer quotes the key.
        "    'y': null",
        "    maximized: false",
        "    fullscreen: false",
    };
    // Start of the last line found. Each search begins at the line break just before it, so a key
    // that was written too early is not found again and fails as out of order.
    std::size_t at = 0;
    for (const auto& line : in_order) {
        auto found = t.find("\n" + line, at == 0 ? 0 : at - 1);
        // The first line of the text has no line break before it, so the search above cannot see
        // it. This accepts it at position 0; `at` then becomes 1 and the next search starts from
        // 0.
        if (at == 0 && t.rfind(line, 0) == 0) found = 0;
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << t;
        at = found + 1;
    }
    EXPECT_EQ(t.find("---"), std::string::npos);
    EXPECT_EQ(t.find('#'), std::string::npos);
}

// Writes four records and reads them back. Record 0 is left at the defaults; the others hold
// values that are easy to lose, such as text that looks like another type, integers at the ends of
// their range and padded strings.
TEST_F(SettingsYamlWrite, RoundTripsEveryValue) {
    std::vector<UserSettings> records(4);
    records[1].general.language = "true";  // would read as a boolean if written plain
    records[1].general.log_level = "123";
    records[1].proxy.mode = "null";
    records[1].proxy.bypass_list = {};
    // Written plain, several of these would change meaning in YAML: "a: b" is a mapping, "- x" a
    // sequence and "#c" a comment. They come back intact only if the writer quotes them where
    // needed.
    records[1].tun.dns_hijack = {"~", "", "a: b", "- x", "#c", "0x10", "yes"};
    records[1].tun.interface_name = "网卡 \"一\"\ttab";
    // In order: width, height, x, y, maximized, fullscreen. The smallest i32 is spelled as a
    // subtraction because 2147483648 does not fit a 32-bit int, so a minus sign in front of it
    // would apply to a wider type.
    records[1].ui.window_state = {0, 4294967295u, -2147483647 - 1, 2147483647, true, true};
    records[2].ui.window_state.x = -5;
    records[2].ui.proxy_layout_column = 255;
    records[3].general.language = "";
    records[3].ui.notice_position = "  padded  ";
    records[3].proxy.mixed_port = 65535;
    records[3].proxy.controller_port = 0;
    for (const auto& record : records) {
        auto text = settings_to_yaml(record);
        ASSERT_TRUE(text.ok());
        auto back = settings_from_yaml(text.value());
        ASSERT_TRUE(back.ok()) << back.error().display() << "\n" << text.value();
        EXPECT_EQ(back.value(), record) << text.value();
    }
    // A negative position is written with its sign, an absent one as null.
    auto t = settings_to_yaml(records[2]).value();
    EXPECT_NE(t.find("    x: -5\n"), std::string::npos) << t;
    EXPECT_NE(t.find("    'y': null\n"), std::string::npos) << t;
}

// The byte 0xFF never occurs in UTF-8, so the text cannot be written as YAML. The writer must
// report this as an error and not drop or replace the byte.
TEST_F(SettingsYamlWrite, RefusesTextThatIsNotUtf8) {
    UserSettings s;
    s.tun.interface_name = "bad\xff";
    auto r = settings_to_yaml(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "E3003");
    // rfind with position 0 can match only at the start, so this is a prefix test; the detail
    // after the colon is left open.
    EXPECT_EQ(r.error().text().rfind("Failed to serialize settings: ", 0), 0u);
}

class SettingsYamlFile : public EnglishLang {
protected:
    tavrel::testing::TempDir tmp_{"tavrel-settings-yaml"};
    // Taken from tmp_, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    std::filesystem::path dir_ = tmp_.path();
};

// Follows one file through the three stages. A file that cannot be read as text gives E5003, text
// that does not parse gives E5001, and a record that parses but breaks a rule gives E5002.
TEST_F(SettingsYamlFile, ReadParseValidate) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        const char* code;                    // nullptr: success
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "E5003"},
        {"not utf-8", std::string("general:\n  language: \xff\n"), "E5003"},
        {"not yaml", std::string("proxy: [\n"), "E5001"},
        {"parses but invalid", std::string("tun:\n  mtu: 100\n"), "E5002"},
        {"good", std::string("tun:\n  mtu: 1500\n"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir_ / (std::string(c.name) + ".yaml");
        // The missing row has no content, so nothing is written and the path stays absent. Each
        // row uses its own file name, so an earlier row cannot supply the file.
        if (c.content) ASSERT_TRUE(utils::write_file_atomic(path, *c.content).ok());
        auto r = parse_settings_yaml(path);
        if (c.code == nullptr) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r.value().tun.mtu, 1500u);
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), c.code);
        // Compared as std::string because == on two const char pointers would compare addresses.
        // Read errors begin with the path of the file.
        if (std::string(c.code) == "E5003") {
            EXPECT_EQ(r.error().text().rfind(path.string() + ": ", 0), 0u) << r.error().text();
        }
        if (std::string(c.code) == "E5002") {
            // A validation error names the field by its dotted path: an mtu of 100 is a fine u32,
            // yet too small for the rules.
            EXPECT_EQ(r.error().text(), "tun.mtu");
        }
    }
}

}  // namespace
