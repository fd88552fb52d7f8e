// The settings, import/export and window-state commands, on a store in a temp directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/config_settings.hpp"
#include "config/settings_file.hpp"
#include "config/settings_json.hpp"
#include "config/settings_yaml.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"

using namespace tavrel;
using namespace tavrel::config;
namespace cmd = tavrel::commands;
namespace fs = std::filesystem;

namespace {

// Runs the commands against store_ and then checks the disk directly through the paths in files_,
// so a command's answer and what it wrote are tested separately. Member order matters: dir_ is
// initialised from tmp_, and both must exist before the store is used.
class SettingsCommands : public ::testing::Test {
protected:
    void SetUp() override { files_ = SettingsManager::in_dir(dir_); }

    std::optional<std::string> main_file() const { return read(files_.config_path); }
    std::optional<std::string> backup_file() const { return read(files_.backup_path); }
    // A missing file and one that cannot be read both come back as nullopt, so the tests that care
    // about the difference check it in another way.
    static std::optional<std::string> read(const fs::path& p) {
        auto r = utils::read_file_if_exists(p);
        return r.ok() ? r.value() : std::nullopt;
    }
    static std::string to_json_text(const SettingsNotice& n) { return utils::json::write_text(n); }
    // The patch text must parse, so the refusals tested below come from the commands and not from
    // this helper.
    static SettingsPatch patch(const char* text) { return parse_settings_patch(nlohmann::json::parse(text)).value(); }

    // Pinned so that whatever depends on the locale comes out the same on every machine.
    tavrel::testing::ScopedEnv lang_{"LANG", "en_US.UTF-8"};
    tavrel::testing::TempDir tmp_{"tavrel-settings-cmd"};
    fs::path dir_ = tmp_.path();
    SettingsManager files_;
    // The directory is looked up through a callback that can fail, which lets UnknownDirectory
    // pass in a failing one.
    SettingsStore store_{[this]() -> AppResult<fs::path> { return dir_; }};
};

TEST_F(SettingsCommands, FirstGetWritesTheDefaults) {
    auto s = cmd::get_settings(store_);
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_EQ(s.value(), UserSettings::defaults());
    EXPECT_EQ(main_file(), settings_to_yaml(UserSettings::defaults()).value());
    // A backup is a copy of the file being replaced, and the first write replaces nothing.
    EXPECT_FALSE(backup_file().has_value());
}

TEST_F(SettingsCommands, RefusedPatchChangesNothing) {
    ASSERT_TRUE(cmd::get_settings(store_).ok());
    // One accepted patch comes first so that a backup exists. Without it the checks below would
    // compare nullopt with nullopt and miss less.
    ASSERT_TRUE(cmd::patch_settings(store_, patch(R"({"ui":{"mode":"professional"}})")).ok());
    const auto main_before = main_file();
    const auto backup_before = backup_file();

    struct Case {
        const char* patch;
        const char* text;
    };
    // The second port is valid by itself and clashes with the stored controller port, so the check
    // must run on the merged record and not on the patch alone. The third patch has two bad fields
    // and reports the language, the first one checked.
    const Case cases[] = {
        {R"({"proxy":{"mixed_port":0}})", "Validation error: proxy.mixed_port: 混合端口不能为 0"},
        {R"({"proxy":{"mixed_port":9090}})", "Validation error: proxy: 混合端口与控制器端口不能相同"},
        {R"({"general":{"language":"fr-FR"},"tun":{"mtu":1}})",
         "Validation error: general.language: 无效的语言: fr-FR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        auto r = cmd::patch_settings(store_, patch(c.patch));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.text);
        EXPECT_EQ(main_file(), main_before);
        EXPECT_EQ(backup_file(), backup_before);
    }
}

TEST_F(SettingsCommands, PatchChangesOnlyThePatchedField) {
    // A window state other than the default is stored first, so a patch that reset unrelated
    // fields would be noticed.
    ASSERT_TRUE(cmd::save_window_state(store_, WindowState{1280, 800, 10, -5, false, false}).ok());
    const auto before = cmd::get_settings(store_).value();
    const auto file_before = main_file();

    // A null leaves things as they are, both for a whole section (general) and for a single field
    // (mode). The list is replaced, not added to.
    auto r =
        cmd::patch_settings(store_, patch(R"({"general":null,"proxy":{"bypass_list":["localhost"],"mode":null}})"));
    ASSERT_TRUE(r.ok()) << r.error().display();
    UserSettings expected = before;
    expected.proxy.bypass_list = {"localhost"};
    EXPECT_EQ(r.value(), expected);
    EXPECT_EQ(cmd::get_settings(store_).value(), expected);
    EXPECT_EQ(backup_file(), file_before);

    // A window state in a patch is replaced whole.
    auto w = cmd::patch_settings(store_, patch(R"({"ui":{"window_state":{"width":1280}}})"));
    ASSERT_TRUE(w.ok());
    // The stored height 800 and position 10, -5 are gone: the patch named the width alone, so the
    // height is the default 700 and the position is unset.
    EXPECT_EQ(w.value().ui.window_state, (WindowState{1280, 700, std::nullopt, std::nullopt, false, false}));

    // An empty patch saves the same record again: the backup then equals the file.
    auto same = cmd::patch_settings(store_, SettingsPatch{});
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same.value(), w.value());
    EXPECT_EQ(backup_file(), main_file());
}

TEST_F(SettingsCommands, SaveAndReset) {
    ASSERT_TRUE(cmd::get_settings(store_).ok());
    const auto defaults_file = main_file();

    UserSettings changed;
    changed.general.language = "zh-CN";
    ASSERT_TRUE(cmd::save_settings(store_, changed).ok());
    // The backup is the text of the file as it was before this save.
    EXPECT_EQ(backup_file(), defaults_file);
    EXPECT_EQ(cmd::get_settings(store_).value(), changed);

    UserSettings bad = changed;
    // Below the lower limit of 1280. The refusal must come before the backup is made, or the
    // backup would now hold the changed file and the defaults would be lost.
    bad.tun.mtu = 1000;
    const auto file = main_file();
    auto refused = cmd::save_settings(store_, bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "Validation error: tun.mtu: MTU 必须在 1280-65535 之间");
    EXPECT_EQ(main_file(), file);
    EXPECT_EQ(backup_file(), defaults_file);

    auto reset = cmd::reset_settings(store_);
    ASSERT_TRUE(reset.ok());
    EXPECT_EQ(reset.value(), UserSettings::defaults());
    // A reset saves like any other change, so the settings it discards can still be found in the
    // backup.
    EXPECT_EQ(backup_file(), file);
    EXPECT_EQ(main_file(), defaults_file);
}

TEST_F(SettingsCommands, ExportImportRoundTrip) {
    // Export on a fresh directory writes the defaults and answers them.
    auto fresh = cmd::export_settings(store_);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(parse_settings_json(fresh.value()).value(), UserSettings::defaults());
    EXPECT_TRUE(main_file().has_value());

    // Values that are easy to damage on the way through JSON and YAML: non-ASCII text with an
    // escaped tab, an empty list that must not turn back into the default one, and a negative
    // coordinate.
    ASSERT_TRUE(
        cmd::patch_settings(
            store_, patch(R"({"tun":{"interface_name":"网卡\t1","dns_hijack":[]},"ui":{"window_state":{"x":-3}}})"))
            .ok());
    auto text = cmd::export_settings(store_);
    ASSERT_TRUE(text.ok());
    // rfind with position 0 matches at the start alone, so this is a prefix test. It fixes the
    // two-space indent and general as the first section; the next check rules out a trailing
    // newline.
    EXPECT_EQ(text.value().rfind("{\n  \"general\": {\n", 0), 0u);
    EXPECT_EQ(text.value().back(), '}');
    const auto file_before = main_file();

    auto imported = cmd::import_settings(store_, text.value());
    ASSERT_TRUE(imported.ok()) << imported.error().display();
    EXPECT_EQ(imported.value(), cmd::get_settings(store_).value());
    EXPECT_EQ(cmd::export_settings(store_).value(), text.value());  // byte for byte
    // Importing the same record writes the same bytes. The import still counts as a save, so the
    // backup becomes equal to the file.
    EXPECT_EQ(main_file(), file_before);
    EXPECT_EQ(backup_file(), file_before);
}

TEST_F(SettingsCommands, ImportRefusals) {
    ASSERT_TRUE(cmd::get_settings(store_).ok());
    const auto file = main_file();
    struct Case {
        const char* text;
        const char* starts_with;
    };
    const Case cases[] = {
        {"", "Failed to parse settings: "},
        {"   ", "Failed to parse settings: "},
        {"{} x", "Failed to parse settings: "},
        {"{\"general\":{},\n\"general\":{}}", "Failed to parse settings: duplicate field `general` at line 2 column "},
        {R"({"general":{"language":"en-US","language":"en-US"}})",
         "Failed to parse settings: duplicate field `language` at line 1 column "},
        {R"({"general":{"theme_mode":"auto"}})", "Validation error: general.theme_mode: 无效的主题模式: auto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = cmd::import_settings(store_, c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display().rfind(c.starts_with, 0), 0u) << r.error().display();
        EXPECT_EQ(main_file(), file);
        // The one write so far was the first, which makes no backup, so a backup here would mean
        // that a refused import had reached the save.
        EXPECT_FALSE(backup_file().has_value());
    }
    // Only one section given: the others are the defaults, not what was stored.
    ASSERT_TRUE(cmd::patch_settings(store_, patch(R"({"tun":{"mtu":1500}})")).ok());
    auto partial = cmd::import_settings(store_, R"({"general":{"language":"ko-KR"}})");
    ASSERT_TRUE(partial.ok());
    UserSettings expected;
    expected.general.language = "ko-KR";
    EXPECT_EQ(partial.value(), expected);
}

TEST_F(SettingsCommands, WindowState) {
    // A fresh directory: the defaults are written and the default window state answered.
    auto first = cmd::get_window_state(store_);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), WindowState{});
    EXPECT_TRUE(main_file().has_value());

    const auto before = cmd::get_settings(store_).value();
    // A negative coordinate, a position with one half missing, and a zero size with both flags
    // set: each must come back exactly as it was given.
    const WindowState cases[] = {
        {1280, 800, 10, -5, false, false},
        {1000, 700, std::nullopt, 20, false, false},
        {0, 0, std::nullopt, std::nullopt, true, true},
    };
    // Holds the file as it was before the coming save. In the first round that is the defaults
    // file, and later the file written by the round before.
    auto previous = main_file();
    for (const auto& w : cases) {
        ASSERT_TRUE(cmd::save_window_state(store_, w).ok());
        EXPECT_EQ(cmd::get_window_state(store_).value(), w);
        EXPECT_EQ(backup_file(), previous);
        previous = main_file();
    }
    // Every other field kept its stored value.
    UserSettings expected = before;
    expected.ui.window_state = cases[2];
    EXPECT_EQ(cmd::get_settings(store_).value(), expected);
}

TEST_F(SettingsCommands, UnknownDirectory) {
    // The directory lookup itself fails. The input given to every command below is acceptable, so
    // the one error they can return is the lookup's, passed on unchanged.
    SettingsStore nowhere(
        []() -> AppResult<fs::path> { return fail(AppError::runtime("Cannot determine config directory")); });
    const std::string text = AppError::runtime("Cannot determine config directory").display();
    EXPECT_EQ(cmd::get_settings(nowhere).error().display(), text);
    EXPECT_EQ(cmd::save_settings(nowhere, UserSettings{}).error().display(), text);
    EXPECT_EQ(cmd::patch_settings(nowhere, SettingsPatch{}).error().display(), text);
    EXPECT_EQ(cmd::reset_settings(nowhere).error().display(), text);
    EXPECT_EQ(cmd::export_settings(nowhere).error().display(), text);
    EXPECT_EQ(cmd::import_settings(nowhere, "{}").error().display(), text);
    EXPECT_EQ(cmd::get_window_state(nowhere).error().display(), text);
    EXPECT_EQ(cmd::save_window_state(nowhere, WindowState{}).error().display(), text);
}

// The page asks once at start why its settings changed: a file that could not be used is told
// exactly once, however many loads met it; a good file is never told.
TEST_F(SettingsCommands, AFileThatCouldNotBeUsedIsToldOnce) {
    fs::create_directories(dir_);
    // The bracket is never closed, so the text is not valid YAML.
    ASSERT_TRUE(utils::write_file_atomic(files_.config_path, "proxy: [\n").ok());
    // Asked first thing, before any other command read the file.
    auto notice = cmd::take_settings_notice(store_);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->problem, "invalid");
    EXPECT_EQ(notice->source, "defaults");
    EXPECT_EQ(notice->file, files_.config_path.string());
    ASSERT_TRUE(notice->kept_as.has_value());
    // The file was set aside with its content untouched, so the user can still repair it.
    EXPECT_EQ(read(*notice->kept_as), "proxy: [\n");
    // Fixes the names and the order of the first keys in the JSON form of the notice.
    EXPECT_EQ(to_json_text(*notice).rfind(R"({"problem":"invalid","source":"defaults","file":)", 0), 0u);
    EXPECT_FALSE(cmd::take_settings_notice(store_).has_value()) << "once";
    ASSERT_TRUE(cmd::get_settings(store_).ok());  // the defaults written, read back: nothing new
    EXPECT_FALSE(cmd::take_settings_notice(store_).has_value());

    // Still unreadable at every load: told once all the same.
    fs::remove(files_.config_path);
    // A directory in the file's place cannot be read as a file, which gives a different problem
    // from bad content.
    fs::create_directories(files_.config_path);
    // Each of the three loads meets the same trouble, yet they must leave a single notice behind.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cmd::get_settings(store_).ok());
    auto unreadable = cmd::take_settings_notice(store_);
    ASSERT_TRUE(unreadable.has_value());
    EXPECT_EQ(unreadable->problem, "unreadable");
    // An unreadable entry is not moved, so there is no new place to report.
    EXPECT_FALSE(unreadable->kept_as.has_value());
    ASSERT_TRUE(cmd::get_settings(store_).ok());
    EXPECT_FALSE(cmd::take_settings_notice(store_).has_value());
}

// Covers the three ways a good file is met: created with the defaults, rewritten by a patch, and
// read back. None of them may leave a notice.
TEST_F(SettingsCommands, AGoodFileIsNeverTold) {
    ASSERT_TRUE(cmd::get_settings(store_).ok());  // no file: the defaults, written
    ASSERT_TRUE(cmd::patch_settings(store_, patch(R"({"general":{"theme_mode":"dark"}})")).ok());
    ASSERT_TRUE(cmd::get_settings(store_).ok());
    EXPECT_FALSE(cmd::take_settings_notice(store_).has_value());
}

}  // namespace
