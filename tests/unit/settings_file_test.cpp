// settings.yaml and settings.yaml.bak: the fall-back order of a load, the backup of a save, and
// the store lock that keeps concurrent read-modify-writes from losing one another's change.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/config_settings.hpp"
#include "config/settings_file.hpp"
#include "config/settings_json.hpp"
#include "config/settings_yaml.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"

using namespace tavrel;
using namespace tavrel::config;
namespace fs = std::filesystem;

namespace {

// Works one level below the commands: most tests call the load and save functions on manager_
// directly, and those about locking build a store on the same directory. The files are read and
// written behind the manager's back to set up a state and to check the result.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override { manager_ = SettingsManager::in_dir(dir_); }

    // A missing file and an unreadable one both give nullopt.
    static std::optional<std::string> read(const fs::path& p) {
        auto r = utils::read_file_if_exists(p);
        return r.ok() ? r.value() : std::nullopt;
    }
    // The directory is made first because dir_ does not exist at the start. A failed ASSERT leaves
    // this helper alone, not the test that called it.
    void put(const fs::path& p, const std::string& text) {
        ASSERT_TRUE(utils::ensure_dir(p.parent_path()).ok());
        ASSERT_TRUE(utils::write_file_atomic(p, text).ok());
    }
    static std::string yaml_of(const UserSettings& s) { return settings_to_yaml(s).value(); }

    // Pinned so that defaults that may depend on the locale do not change from machine to machine.
    tavrel::testing::ScopedEnv lang_{"LANG", "en_US.UTF-8"};
    tavrel::testing::TempDir tmp_{"tavrel-settings"};
    fs::path root_ = tmp_.path();
    fs::path dir_ = root_ / "config" / "com.core.Tavrel";  // not created: the first write makes it
    SettingsManager manager_;
};

TEST_F(SettingsFile, Paths) {
    EXPECT_EQ(manager_.config_path, dir_ / "settings.yaml");
    EXPECT_EQ(manager_.backup_path, dir_ / "settings.yaml.bak");
}

TEST_F(SettingsFile, LoadFallsBackMainThenBackupThenDefaults) {
    UserSettings main_record;
    // The port shows which source was used: 1111 for the main file, 2222 for the backup and 7890
    // for the defaults.
    main_record.proxy.mixed_port = 1111;
    UserSettings backup_record;
    backup_record.proxy.mixed_port = 2222;
    const std::string good_main = yaml_of(main_record);
    const std::string good_backup = yaml_of(backup_record);
    const std::string not_yaml = "proxy: [\n";
    const std::string invalid = "tun:\n  mtu: 100\n";  // parses, fails validation

    struct Case {
        const char* name;
        std::optional<std::string> main;  // nullopt: no file
        std::optional<std::string> backup;
        std::uint16_t port;      // mixed_port of the loaded record
        std::string main_after;  // settings.yaml afterwards
    };
    const std::string defaults = yaml_of(UserSettings::defaults());
    // The backup is consulted when settings.yaml exists but cannot be used. A missing file means a
    // fresh start, so a good backup beside it is passed over and the port is 7890. An empty file
    // counts as damaged and not as missing, so there the backup is taken.
    const std::vector<Case> cases = {
        {"none", std::nullopt, std::nullopt, 7890, defaults},
        {"main good", good_main, good_backup, 1111, good_main},
        {"main good, no backup", good_main, std::nullopt, 1111, good_main},
        {"main missing, backup good: backup not read", std::nullopt, good_backup, 7890, defaults},
        {"main not yaml, backup good", not_yaml, good_backup, 2222, good_backup},
        {"main invalid, backup good", invalid, good_backup, 2222, good_backup},
        {"main bad, backup bad", not_yaml, invalid, 7890, defaults},
        {"main bad, no backup", invalid, std::nullopt, 7890, defaults},
        {"main empty, backup good", std::string(), good_backup, 2222, good_backup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Every case starts without the directory, so no file from the previous one can leak in.
        fs::remove_all(dir_, ec);
        if (c.main) put(manager_.config_path, *c.main);
        if (c.backup) put(manager_.backup_path, *c.backup);

        auto loaded = load_settings(manager_);
        ASSERT_TRUE(loaded.ok()) << loaded.error().display();
        EXPECT_EQ(loaded.value().proxy.mixed_port, c.port);
        // A load also repairs: whatever record it settled on is now in settings.yaml. In the
        // bad-main cases that is the backup's text or the defaults, and a good main file keeps its
        // text.
        EXPECT_EQ(read(manager_.config_path), c.main_after);
        // A load never writes the backup.
        EXPECT_EQ(read(manager_.backup_path), c.backup);
    }
}

TEST_F(SettingsFile, AnUnreadableFileGivesTheBackupAndIsNeverOverwritten) {
    UserSettings backup_record;
    backup_record.proxy.mixed_port = 2222;
    const std::string good_backup = yaml_of(backup_record);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // puts something unreadable at settings.yaml
        std::optional<std::string> backup;
        std::uint16_t port;
    };
    // Here the content was not seen, so it cannot be judged bad, and the load must not write over
    // it. The oversized file is one byte past the limit.
    const std::vector<Case> cases = {
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }, good_backup, 2222},
        {"too large", [this](const fs::path& p) { put(p, std::string(utils::kSmallFileLimit + 1, '#')); }, good_backup,
         2222},
        {"a folder, no backup", [](const fs::path& p) { fs::create_directories(p); }, std::nullopt, 7890},
        {"a folder, unreadable backup", [](const fs::path& p) { fs::create_directories(p); }, std::string("tun: ["),
         7890},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        fs::create_directories(dir_);
        c.make(manager_.config_path);
        if (c.backup) put(manager_.backup_path, *c.backup);
        // The entry is compared by type and size. Its content cannot be used for this, since
        // read() gives nullopt for a folder.
        const auto before = fs::status(manager_.config_path).type();
        // A folder has no meaningful file size, so 0 stands in for it and the size check below is
        // skipped.
        const auto size_before = fs::is_regular_file(manager_.config_path) ? fs::file_size(manager_.config_path) : 0;

        auto loaded = load_settings(manager_);
        ASSERT_TRUE(loaded.ok()) << loaded.error().display();
        // With no backup, or one that does not parse, the defaults are returned, though they are
        // not written to disk as they are for a missing file.
        EXPECT_EQ(loaded.value().proxy.mixed_port, c.port);
        EXPECT_EQ(fs::status(manager_.config_path).type(), before) << "left as it was";
        if (fs::is_regular_file(manager_.config_path)) EXPECT_EQ(fs::file_size(manager_.config_path), size_before);
        EXPECT_EQ(read(manager_.backup_path), c.backup) << "a load never writes the backup";
    }
}

// What a load says it did with the user's file: nothing when it was used or was not there, and
// otherwise the trouble, what is in use instead and where the file is now.
TEST_F(SettingsFile, LoadNamesAFileItCouldNotUse) {
    const std::string good = yaml_of(UserSettings::defaults());
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // settings.yaml, or nothing
        bool backup;
        const char* problem;  // nullptr: no notice
        const char* source;
        bool moved;
    };
    // Bad content is moved aside to make room for a good file, while something unreadable stays in
    // place. A missing file gives no notice even with a backup beside it, and a link whose target
    // is missing counts as a missing file.
    const std::vector<Case> cases = {
        {"no file", [](const fs::path&) {}, true, nullptr, "", false},
        {"good file", [&](const fs::path& p) { put(p, good); }, true, nullptr, "", false},
        {"a link to nothing", [&](const fs::path& p) { fs::create_symlink(root_ / "gone", p); }, false, nullptr, "",
         false},
        {"not yaml, backup", [&](const fs::path& p) { put(p, "proxy: [\n"); }, true, "invalid", "backup", true},
        {"invalid, no backup", [&](const fs::path& p) { put(p, "tun:\n  mtu: 100\n"); }, false, "invalid", "defaults",
         true},
        {"a folder, backup", [](const fs::path& p) { fs::create_directories(p); }, true, "unreadable", "backup", false},
        {"a folder, no backup", [](const fs::path& p) { fs::create_directories(p); }, false, "unreadable", "defaults",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        // Made up front because a link or folder may be put at settings.yaml directly, and
        // creating a symlink needs an existing parent.
        fs::create_directories(dir_);
        c.make(manager_.config_path);
        if (c.backup) put(manager_.backup_path, good);

        // The notice is an optional output: it stays empty unless the load had trouble with the
        // file. Callers that do not need it leave the argument out.
        std::optional<SettingsNotice> notice;
        ASSERT_TRUE(load_settings(manager_, &notice).ok());
        if (c.problem == nullptr) {
            EXPECT_FALSE(notice.has_value());
            continue;
        }
        ASSERT_TRUE(notice.has_value());
        EXPECT_EQ(notice->problem, c.problem);
        EXPECT_EQ(notice->source, c.source);
        EXPECT_EQ(notice->file, manager_.config_path.string());
        EXPECT_FALSE(notice->reason.empty());
        if (c.moved) {
            ASSERT_TRUE(notice->kept_as.has_value());
            // The file is set aside within the same directory, so the user finds it beside the new
            // one.
            EXPECT_EQ(fs::path(*notice->kept_as).parent_path(), dir_);
            EXPECT_TRUE(fs::is_regular_file(*notice->kept_as)) << "the user's file is where the notice says";
        } else {
            EXPECT_FALSE(notice->kept_as.has_value());
            EXPECT_TRUE(fs::exists(manager_.config_path)) << "left where it is";
        }
    }
}

TEST_F(SettingsFile, ALinkToNothingReadsAsNoFile) {
    fs::create_directories(dir_);
    // The target's folder does not exist either, so writing through the link could not work.
    fs::create_symlink(root_ / "gone" / "settings.yaml", manager_.config_path);
    auto loaded = load_settings(manager_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    // The defaults are used in memory, and the link is not replaced by a file holding them.
    EXPECT_EQ(loaded.value().proxy.mixed_port, 7890);
    EXPECT_TRUE(fs::is_symlink(manager_.config_path)) << "the user's link stays";

    // A save keeps the link aside and writes a file of its own.
    UserSettings changed = UserSettings::defaults();
    changed.proxy.mixed_port = 17002;
    ASSERT_TRUE(save_settings_file(manager_, changed).ok());
    // Reading the port back proves that the save ended in a real file at this path and did not try
    // to follow the link.
    EXPECT_EQ(load_settings(manager_).value().proxy.mixed_port, 17002);
}

TEST_F(SettingsFile, LoadFailsOnlyWhenDefaultsCannotBeWritten) {
    // The configuration directory's place is taken by a file: nothing can be created there.
    put(root_ / "blocked", "x");
    // The parent of this directory is a regular file, so creating the directory must fail. With
    // nothing to load and nowhere to write the defaults, the load has to report an error.
    const auto blocked = SettingsManager::in_dir(root_ / "blocked" / "com.core.Tavrel");
    auto r = load_settings(blocked);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "E3003");
    // The beginning of the message is checked and the rest left open.
    EXPECT_EQ(r.error().text().rfind("Failed to create config directory: ", 0), 0u) << r.error().text();
}

TEST_F(SettingsFile, SaveKeepsOneBackupGeneration) {
    UserSettings first;
    first.general.theme_mode = "dark";
    UserSettings second;
    second.general.theme_mode = "light";

    // First save with no settings.yaml: no backup.
    ASSERT_TRUE(save_settings_file(manager_, first).ok());
    EXPECT_EQ(read(manager_.config_path), yaml_of(first));
    EXPECT_FALSE(read(manager_.backup_path).has_value());

    // Second save: the first file, byte for byte, becomes the backup.
    ASSERT_TRUE(save_settings_file(manager_, second).ok());
    EXPECT_EQ(read(manager_.config_path), yaml_of(second));
    EXPECT_EQ(read(manager_.backup_path), yaml_of(first));

    // An invalid record touches nothing.
    UserSettings bad = second;
    // Validation comes before any file is touched. If the backup were made first, it would now
    // hold the second record and the first would be gone, although nothing was saved.
    bad.proxy.mixed_port = 0;
    auto refused = save_settings_file(manager_, bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "Validation error: proxy.mixed_port: 混合端口不能为 0");
    EXPECT_EQ(read(manager_.config_path), yaml_of(second));
    EXPECT_EQ(read(manager_.backup_path), yaml_of(first));

    // No temporary files are left beside them.
    std::set<std::string> names;
    // Comparing the full set of names catches any leftover temporary file, whatever it is called.
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"settings.yaml", "settings.yaml.bak"}));
}

TEST_F(SettingsFile, FailedWriteKeepsTheBackup) {
    // settings.yaml is a directory: the backup copy fails (ignored), then the write fails.
    put(manager_.backup_path, "previous");
    ASSERT_TRUE(utils::ensure_dir(manager_.config_path).ok());
    auto r = save_settings_file(manager_, UserSettings{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "E3003");
    EXPECT_EQ(r.error().text().rfind("Failed to write settings file: ", 0), 0u) << r.error().text();
    // The failed backup copy must not damage the older backup, which is the last good file left at
    // this point.
    EXPECT_EQ(read(manager_.backup_path), "previous");
}

TEST_F(SettingsFile, StoreReportsAnUnknownDirectory) {
    SettingsStore store(
        []() -> AppResult<fs::path> { return fail(AppError::runtime("Cannot determine config directory")); });
    auto held = store.lock();
    ASSERT_FALSE(held.ok());
    // The lock reports its error as display text, while update_settings below returns the error
    // itself, whose text() comes without the prefix.
    EXPECT_EQ(held.error(), AppError::runtime("Cannot determine config directory").display());
    // The lock was released again.
    EXPECT_FALSE(store.lock().ok());
    // The change itself would succeed, so the error must come from the lookup made before it.
    auto updated = update_settings(store, [](UserSettings&) -> Status<AppError> { return Unit{}; });
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().text(), "Cannot determine config directory");
}

TEST_F(SettingsFile, UpdateStopsOnTheChangesError) {
    SettingsStore store([this]() -> AppResult<fs::path> { return dir_; });
    // Stores enable as true first, so the refused change to false would be visible if it reached
    // the file.
    ASSERT_TRUE(update_settings(store, [](UserSettings& s) -> Status<AppError> {
                    s.tun.enable = true;
                    return Unit{};
                }).ok());
    const auto before = read(manager_.config_path);
    auto refused = update_settings(store, [](UserSettings& s) -> Status<AppError> {
        // The record is changed before the error is returned. The callback works on a copy in
        // memory, and an error drops that copy instead of saving it.
        s.tun.enable = false;
        return fail(AppError::runtime("no"));
    });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(read(manager_.config_path), before);
    EXPECT_TRUE(load_settings(manager_).value().tun.enable);
}

// Patches of different fields, a window-state save and read-modify-write appends, all at once:
// each must see the others' changes, so every one of them is in the final file.
TEST_F(SettingsFile, ConcurrentChangesAllSurvive) {
    SettingsStore store([this]() -> AppResult<fs::path> { return dir_; });
    // Every patch sets a different field, so the final record does not depend on the order they
    // run in. Every state on the way must be valid too: the two port patches use 7000 and 9000,
    // and neither equals the other port's default of 9090 or 7890, so no order makes the ports
    // clash.
    const std::vector<std::string> patches = {
        R"({"general":{"language":"ja-JP"}})",
        R"({"general":{"theme_mode":"dark"}})",
        R"({"general":{"auto_launch":true}})",
        R"({"general":{"silent_start":true}})",
        R"({"general":{"auto_connect":true}})",
        R"({"general":{"log_level":"debug"}})",
        R"({"general":{"log_retention_days":30}})",
        R"({"proxy":{"mixed_port":7000}})",
        R"({"proxy":{"controller_port":9000}})",
        R"({"proxy":{"allow_lan":true}})",
        R"({"proxy":{"ipv6":false}})",
        R"({"proxy":{"mode":"global"}})",
        R"({"proxy":{"system_proxy":false}})",
        R"({"proxy":{"bypass_list":["only"]}})",
        R"({"proxy":{"enable_dns_override":false}})",
        R"({"tun":{"enable":true}})",
        R"({"tun":{"stack":"system"}})",
        R"({"tun":{"auto_route":false}})",
        R"({"tun":{"strict_route":false}})",
        R"({"tun":{"auto_detect_interface":false}})",
        R"({"tun":{"interface_name":"utun9"}})",
        R"({"tun":{"mtu":1500}})",
        R"({"ui":{"mode":"professional"}})",
        R"({"ui":{"show_traffic_graph":false}})",
        R"({"ui":{"show_memory_usage":false}})",
        R"({"ui":{"show_group_icon":false}})",
        R"({"ui":{"sidebar_collapsed":true}})",
        R"({"ui":{"proxy_layout_column":6}})",
        R"({"ui":{"notice_position":"bottom-left"}})",
    };
    const WindowState window{1280, 800, 10, -5, true, false};
    constexpr int kAppends = 20;
    // 29 patches, one window-state save and 20 appends make 50 threads. The assertion below forces
    // a look at this sum when a patch is added.
    const int total = static_cast<int>(patches.size()) + 1 + kAppends;
    ASSERT_EQ(total, 50);

    // Holds the threads until all 50 have started, so that they compete for the lock instead of
    // running one after another as they are created.
    std::latch start(total);
    // One slot for each thread, sized in advance, so the threads can write without a lock. The
    // results are checked after the joins.
    std::vector<std::string> failures(total);
    std::vector<std::thread> threads;
    for (int i = 0; i < total; ++i) {
        // The index is captured by value, since the loop goes on changing its own copy while the
        // threads run.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Indexes 0 to 28 run a patch, 29 saves the window state and 30 to 49 append to the
            // list.
            if (i < static_cast<int>(patches.size())) {
                auto patch = parse_settings_patch(nlohmann::json::parse(patches[i])).value();
                auto r = commands::patch_settings(store, patch);
                if (!r.ok()) failures[i] = r.error().display();
            } else if (i == static_cast<int>(patches.size())) {
                auto r = commands::save_window_state(store, window);
                if (!r.ok()) failures[i] = r.error().display();
            } else {
                // The append depends on the stored list, so reading, changing and writing must
                // happen under one hold of the lock. Two appends that both read the same list
                // would otherwise keep just one of their entries.
                auto r = update_settings(store, [i](UserSettings& s) -> Status<AppError> {
                    // The index makes every entry different, which lets the count below tell a
                    // lost append from a repeated one.
                    s.tun.dns_hijack.push_back("10.0.0." + std::to_string(i) + ":53");
                    return Unit{};
                });
                if (!r.ok()) failures[i] = r.error().display();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < total; ++i) EXPECT_EQ(failures[i], "") << "operation " << i;

    UserSettings expected;
    // Applied here one after another on a default record; as the fields do not overlap, the
    // concurrent run must end in the same state.
    for (const auto& p : patches) apply_patch(expected, parse_settings_patch(nlohmann::json::parse(p)).value());
    expected.ui.window_state = window;
    auto stored = load_settings(manager_);
    ASSERT_TRUE(stored.ok());
    UserSettings actual = stored.value();
    // The appends land in whatever order the lock was granted.
    std::vector<std::string> hijack = actual.tun.dns_hijack;
    // The order of the list is not fixed, so it is set equal here and checked by itself below. The
    // comparison then covers all the other fields.
    actual.tun.dns_hijack = expected.tun.dns_hijack;
    EXPECT_EQ(actual, expected);
    // One default entry plus the 20 appended ones. The default stays in front because the changes
    // only push to the end.
    ASSERT_EQ(hijack.size(), 1u + kAppends);
    EXPECT_EQ(hijack.front(), "any:53");
    // A set drops duplicates, so a size of 20 proves that the appended entries are all different
    // and that none took another's place.
    std::set<std::string> appended(hijack.begin() + 1, hijack.end());
    EXPECT_EQ(appended.size(), static_cast<std::size_t>(kAppends));
}

}  // namespace
