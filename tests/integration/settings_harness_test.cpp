// The settings commands as the page reaches them: through the built harness, on fresh temp XDG
// directories, looking at settings.yaml and settings.yaml.bak on disk after each call.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "config/settings_json.hpp"
#include "config/settings_yaml.hpp"
#include "support/harness_process.hpp"
#include "utils/fs.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tavrel::config::UserSettings;

// The harness in a Chinese locale, with the settings files at hand.
class SettingsHarness : public tavrel::testing::HarnessProcess {
public:
    SettingsHarness() : HarnessProcess({.args = {}, .env = {{"LANG", "zh_CN.UTF-8"}}}) {}

    std::optional<std::string> main_file() const { return read(config_dir() / "settings.yaml"); }
    std::optional<std::string> backup_file() const { return read(config_dir() / "settings.yaml.bak"); }

private:
    static std::optional<std::string> read(const fs::path& p) {
        auto r = tavrel::utils::read_file_if_exists(p);
        return r.ok() ? r.value() : std::nullopt;
    }
};

// What the harness answers for a record: its compact JSON form.
json as_reply(const UserSettings& s) { return json::parse(tavrel::config::serialize_settings_json(s)); }

UserSettings chinese_defaults() {
    UserSettings s;
    s.general.language = "zh-CN";
    return s;
}

UserSettings stored_record(const SettingsHarness& h) {
    auto text = h.main_file();
    EXPECT_TRUE(text.has_value());
    auto r = tavrel::config::settings_from_yaml(text.value_or(""));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : UserSettings{};
}

TEST(SettingsHarness, FreshDirectoryPatchAndRefusal) {
    SettingsHarness h;
    ASSERT_GT(h.port(), 0) << h.first_line();

    // A fresh data directory answers the defaults, the language from LANG, and writes them.
    EXPECT_EQ(h.invoke("get_settings"), json({{"ok", as_reply(chinese_defaults())}}));
    EXPECT_EQ(stored_record(h), chinese_defaults());
    EXPECT_FALSE(h.backup_file().has_value());

    // A patch that fails validation is rejected with the rule's text and changes nothing on disk.
    const auto main_before = h.main_file();
    EXPECT_EQ(h.invoke("patch_settings", json::parse(R"({"patch":{"proxy":{"mixed_port":0}}})")),
              json({{"err", "Validation error: proxy.mixed_port: 混合端口不能为 0"}}));
    EXPECT_EQ(h.main_file(), main_before);
    EXPECT_FALSE(h.backup_file().has_value());

    // A valid patch changes only its field; the file before it becomes the backup.
    UserSettings expected = chinese_defaults();
    expected.proxy.mixed_port = 7000;
    EXPECT_EQ(h.invoke("patch_settings", json::parse(R"({"patch":{"proxy":{"mixed_port":7000}}})")),
              json({{"ok", as_reply(expected)}}));
    EXPECT_EQ(stored_record(h), expected);
    EXPECT_EQ(h.backup_file(), main_before);

    // Arguments the reader refuses never reach the command.
    const auto main_now = h.main_file();
    auto wide = h.invoke("patch_settings", json::parse(R"({"patch":{"proxy":{"mixed_port":70000}}})"));
    ASSERT_TRUE(wide.contains("err")) << wide;
    EXPECT_EQ(wide["err"],
              "invalid args `patch` for command `patch_settings`: invalid value: integer `70000`, expected u16");
    auto missing = h.invoke("patch_settings");
    ASSERT_TRUE(missing.contains("err")) << missing;
    EXPECT_EQ(missing["err"].get<std::string>().rfind("invalid args `patch` for command `patch_settings`: ", 0), 0u);
    EXPECT_EQ(h.main_file(), main_now);
}

TEST(SettingsHarness, ExportImportAndWindowState) {
    SettingsHarness h;
    ASSERT_GT(h.port(), 0) << h.first_line();

    ASSERT_TRUE(h.invoke("patch_settings", json::parse(R"({"patch":{"tun":{"interface_name":"网卡","mtu":1500}}})"))
                    .contains("ok"));
    auto exported = h.invoke("export_settings");
    ASSERT_TRUE(exported.contains("ok") && exported["ok"].is_string()) << exported;
    const std::string text = exported["ok"];
    EXPECT_EQ(text.rfind("{\n  \"general\": {\n", 0), 0u) << text;

    // Importing its own export round-trips byte for byte.
    const auto before_import = h.main_file();
    auto imported = h.invoke("import_settings", json{{"json", text}});
    ASSERT_TRUE(imported.contains("ok")) << imported;
    EXPECT_EQ(imported["ok"], json::parse(text));
    EXPECT_EQ(h.invoke("export_settings"), json({{"ok", text}}));
    EXPECT_EQ(h.backup_file(), before_import);
    EXPECT_EQ(h.main_file(), before_import);

    // A repeated key is reported with its position; nothing is written.
    const std::string dup = "{\n  \"general\": {\n    \"language\": \"en-US\",\n    \"language\": \"zh-CN\"\n  }\n}";
    auto refused = h.invoke("import_settings", json{{"json", dup}});
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_EQ(refused["err"].get<std::string>().rfind(
                  "Failed to parse settings: duplicate field `language` at line 4 column ", 0),
              0u)
        << refused;
    EXPECT_EQ(h.main_file(), before_import);

    // The window state is stored whole and answered as stored; nothing else changes.
    const auto settings_before = stored_record(h);
    EXPECT_EQ(h.invoke("save_window_state", json::parse(R"({"state":{"width":1280,"height":800,"x":10,"y":-5}})")),
              json({{"ok", nullptr}}));
    EXPECT_EQ(h.invoke("get_window_state"),
              json::parse(R"({"ok":{"width":1280,"height":800,"x":10,"y":-5,"maximized":false,"fullscreen":false}})"));
    auto after = stored_record(h);
    EXPECT_EQ(after.ui.window_state, (tavrel::config::WindowState{1280, 800, 10, -5, false, false}));
    after.ui.window_state = settings_before.ui.window_state;
    EXPECT_EQ(after, settings_before);

    // reset answers the defaults and keeps the previous file as the backup.
    const auto before_reset = h.main_file();
    EXPECT_EQ(h.invoke("reset_settings"), json({{"ok", as_reply(chinese_defaults())}}));
    EXPECT_EQ(h.backup_file(), before_reset);
    EXPECT_EQ(h.invoke("save_settings", json{{"settings", json::object()}}), json({{"ok", nullptr}}));
}

// Concurrent page calls of different fields, through the real dispatcher and runtime.
TEST(SettingsHarness, ConcurrentPatchesAllSurvive) {
    SettingsHarness h;
    ASSERT_GT(h.port(), 0) << h.first_line();
    const std::vector<std::string> patches = {
        R"({"general":{"theme_mode":"dark"}})", R"({"general":{"auto_launch":true}})",
        R"({"general":{"log_level":"trace"}})", R"({"proxy":{"allow_lan":true}})",
        R"({"proxy":{"mode":"direct"}})",       R"({"proxy":{"controller_port":9999}})",
        R"({"tun":{"stack":"mixed"}})",         R"({"tun":{"mtu":1400}})",
        R"({"ui":{"sidebar_collapsed":true}})", R"({"ui":{"proxy_layout_column":2}})",
    };
    std::vector<std::future<json>> calls;
    for (const auto& p : patches)
        calls.push_back(std::async(std::launch::async, [&h, p] {
            return h.invoke("patch_settings", json{{"patch", json::parse(p)}});
        }));
    calls.push_back(std::async(
        std::launch::async, [&h] { return h.invoke("save_window_state", json::parse(R"({"state":{"width":640}})")); }));
    for (auto& c : calls) EXPECT_TRUE(c.get().contains("ok"));

    UserSettings expected = chinese_defaults();
    for (const auto& p : patches)
        tavrel::config::apply_patch(expected, tavrel::config::parse_settings_patch(json::parse(p)).value());
    expected.ui.window_state = tavrel::config::WindowState{.width = 640};
    EXPECT_EQ(h.invoke("get_settings"), json({{"ok", as_reply(expected)}}));
}

}  // namespace
