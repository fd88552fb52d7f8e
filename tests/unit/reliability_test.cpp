// What a hostile file system or a crashed run must not do to us: hang a read, take the user's
// settings, leave temp files, let two instances share a folder, or echo a megabyte back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "config/settings_file.hpp"
#include "config/settings_yaml.hpp"
#include "lib.hpp"
#include "platform/child_process.hpp"
#include "platform/single_instance.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

using namespace tavrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tavrel::testing::read_text;
using tavrel::testing::TempDir;
using tavrel::testing::write_text;

namespace {

// Sets up real pipes, links, broken settings files, locks and child processes in temporary folders
// and checks that reading, loading, saving and starting cope with them. Calls that could block on
// a pipe run through within, which ends the whole test program when the limit passes. files_named
// finds what a load or save left beside a file by part of its name, since the full name of a file
// moved aside is not known beforehand. The last test sends oversized values through the command
// dispatcher and bounds the size of the replies.
std::vector<fs::path> files_named(const fs::path& dir, std::string_view part) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().find(part) != std::string::npos) found.push_back(e.path());
    }
    return found;
}

// Runs `f` on a thread and gives it `limit`; a hung read fails the test instead of hanging it.
template <class F>
auto within(std::chrono::milliseconds limit, F f) {
    // The async policy is needed: a deferred task would not start until get, so the wait below
    // could never see it finish.
    auto task = std::async(std::launch::async, f);
    if (task.wait_for(limit) != std::future_status::ready) {
        // Returning from here would destroy the future, whose destructor waits for the hung task,
        // so the program ends at once and later tests do not run.
        ADD_FAILURE() << "no answer within " << limit.count() << " ms";
        std::quick_exit(1);  // the hung thread cannot be joined
    }
    return task.get();
}

}  // namespace

TEST(BoundedRead, FifoDeviceFolderAndOversizedFilesFailAtOnceWithTheirCause) {
    TempDir tmp;
    const fs::path fifo = tmp.path() / "fifo";
    // Nobody writes to this pipe, so an ordinary blocking open for reading would wait without end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = tmp.path() / "zero";
    // The link leads to a device that never reaches its end, so the check has to look at the
    // target and not at the link.
    fs::create_symlink("/dev/zero", zero);
    const fs::path big = tmp.path() / "big";
    write_text(big, std::string(2048, 'x'));

    struct Case {
        fs::path path;
        std::size_t cap;
        std::string cause;
    };
    // The first three must be refused for what they are, whatever the cap; only the last reaches
    // the size rule, with 2048 bytes against 1024.
    for (const Case& c : {Case{fifo, 1024, "not a regular file"}, Case{zero, 1024, "not a regular file"},
                          Case{tmp.path(), 1024, "Is a directory"}, Case{big, 1024, "larger than 1024 bytes"}}) {
        auto r = within(1000ms, [&] { return utils::read_file(c.path, c.cap); });
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_NE(r.error().find(c.cause), std::string::npos) << r.error();
        // The path belongs in the message, as the cause alone does not tell the user which file to
        // look at.
        EXPECT_NE(r.error().find(c.path.string()), std::string::npos) << r.error();
    }
    EXPECT_EQ(utils::read_file(big, 2048).value().size(), 2048u) << "a file of exactly the cap is read";
}

TEST(SettingsKeptAside, AnInvalidFileIsRenamedWholeBeforeTheDefaultsAreWritten) {
    TempDir tmp;
    const auto manager = config::SettingsManager::in_dir(tmp.path());
    config::UserSettings mine;
    // A port that differs from the default shows which file was used: a load that kept the valid
    // parts of the broken file would return 17890.
    mine.proxy.mixed_port = 17890;
    std::string text = config::settings_to_yaml(mine).value();
    // One fault only: a language the application does not offer.
    const auto at = text.find("language: ");
    ASSERT_NE(at, std::string::npos) << text;
    // Replaces from the key up to the line break, which stays, so the rest of the YAML remains
    // valid.
    text.replace(at, text.find('\n', at) - at, "language: fr-FR");
    // The second text contains zero bytes, where a plain C string would end, so its length is
    // given: 2 bytes and then 6 make 8.
    for (const std::string& bad : {text, std::string("\xff\xfe"
                                                     "g\0e\0n\0",
                                                     8)}) {
        // Empties the folder between the rounds, so that the single kept file counted below
        // belongs to this round.
        for (const auto& old : fs::directory_iterator(tmp.path())) fs::remove(old.path());
        write_text(manager.config_path, bad);
        auto loaded = config::load_settings(manager);
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(loaded.value().proxy.mixed_port, config::UserSettings::defaults().proxy.mixed_port);
        const auto kept = files_named(tmp.path(), "settings.yaml.broken-");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_text(kept[0]), bad) << "kept byte for byte";
        EXPECT_TRUE(config::parse_settings_yaml(manager.config_path).ok()) << "the defaults were written";
    }
}

TEST(SettingsKeptAside, AFileThatCannotBeReadIsNeitherReplacedOnLoadNorLostOnSave) {
    TempDir tmp;
    const auto manager = config::SettingsManager::in_dir(tmp.path());
    // The pipe takes the place of the settings file: it exists but cannot be read as one.
    ASSERT_EQ(::mkfifo(manager.config_path.c_str(), 0600), 0);

    auto loaded = within(1000ms, [&] { return config::load_settings(manager); });
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value().proxy.mixed_port, config::UserSettings::defaults().proxy.mixed_port);
    // Loading falls back to the defaults in memory only. Invalid content is moved aside on load,
    // but a file that could not be read may still hold the user's settings, so it stays in place.
    EXPECT_TRUE(fs::is_fifo(manager.config_path)) << "nothing written over it";
    EXPECT_TRUE(files_named(tmp.path(), "broken").empty());

    config::UserSettings changed = loaded.value();
    changed.proxy.mixed_port = 17000;
    // Saving has to put a file at that path, so this is the step that moves the pipe aside. It
    // runs under the limit because opening the old entry could block.
    ASSERT_TRUE(within(1000ms, [&] { return config::save_settings_file(manager, changed); }).ok());
    EXPECT_EQ(config::parse_settings_yaml(manager.config_path).value().proxy.mixed_port, 17000);
    const auto kept = files_named(tmp.path(), "settings.yaml.broken-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(fs::is_fifo(kept[0])) << "the unreadable file was moved, not dropped";
}

TEST(SettingsKeptAside, ASymbolicLinkStaysALinkAndItsTargetIsWritten) {
    TempDir tmp;
    const auto manager = config::SettingsManager::in_dir(tmp.path() / "config");
    fs::create_directories(tmp.path() / "config");
    fs::create_directories(tmp.path() / "dotfiles");
    const fs::path target = tmp.path() / "dotfiles" / "tavrel.yaml";
    write_text(target, config::settings_to_yaml(config::UserSettings::defaults()).value());
    // A relative target is resolved from the link's own folder, config, hence the step up before
    // dotfiles.
    fs::create_symlink("../dotfiles/tavrel.yaml", manager.config_path);

    config::UserSettings changed;
    changed.proxy.mixed_port = 17001;
    ASSERT_TRUE(config::save_settings_file(manager, changed).ok());
    // Renaming a new file over the link would turn it into a plain file and leave the target with
    // the old settings.
    EXPECT_TRUE(fs::is_symlink(manager.config_path));
    EXPECT_EQ(config::parse_settings_yaml(target).value().proxy.mixed_port, 17001);
    // The target's folder is the one to look in for a leftover temporary file, since the new
    // content ends up there.
    EXPECT_TRUE(files_named(tmp.path() / "dotfiles", ".tmp-").empty());
}

TEST(StaleTempFiles, OnlyTheNamesOfInterruptedWritesAreRemoved) {
    TempDir tmp;
    // A name is removed only with a leading dot, a middle ".tmp-" and six characters after it. The
    // first two fit; the others lack the suffix, the dot or the full six characters, and may be
    // the user's own files.
    for (const char* name : {".settings.yaml.tmp-a1B2c3", ".state.json.tmp-ZZZZZZ", "settings.yaml",
                             ".settings.yaml.tmp-", "notes.tmp-abcdef", ".x.tmp-abc"}) {
        write_text(tmp.path() / name, "x");
    }
    auto removed = utils::remove_stale_temp_files(tmp.path());
    EXPECT_EQ(removed.size(), 2u);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"settings.yaml", ".settings.yaml.tmp-", "notes.tmp-abcdef", ".x.tmp-abc"}));
}

TEST(SingleInstance, ASecondStartOnTheFolderHandsOverAndOtherFoldersAreFree) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "config";
    // The test does not create this folder beforehand, so acquire has to manage without it.
    auto first = platform::InstanceLock::acquire(folder);
    ASSERT_EQ(first.outcome, platform::InstanceLock::Outcome::Acquired) << first.error;
    std::promise<void> shown;
    // The callback runs when another start hands over. A promise can be set only once, so this
    // folder must receive a single hand-over in the test.
    ASSERT_TRUE(first.lock
                    ->listen([&] {
                        shown.set_value();
                        return true;
                    })
                    .ok());

    auto second = platform::InstanceLock::acquire(folder);
    // The lock is refused even to the same process, which lets one test play both instances.
    EXPECT_EQ(second.outcome, platform::InstanceLock::Outcome::HeldElsewhere);
    ASSERT_TRUE(platform::hand_over(folder).ok());
    EXPECT_EQ(shown.get_future().wait_for(1s), std::future_status::ready);

    auto elsewhere = platform::InstanceLock::acquire(tmp.path() / "other");
    EXPECT_EQ(elsewhere.outcome, platform::InstanceLock::Outcome::Acquired);
    // With no holder to answer, the hand-over has to fail within its own limit instead of waiting
    // for one.
    EXPECT_FALSE(platform::hand_over(tmp.path() / "nobody", 200ms).ok());

    // Dropping the lock object is the release; no file has to be removed before the folder can be
    // taken again.
    first.lock.reset();
    EXPECT_EQ(platform::InstanceLock::acquire(folder).outcome, platform::InstanceLock::Outcome::Acquired)
        << "the lock goes with its holder";
}

TEST(PidFile, OnlyALiveProcessOfTheSameProgramForTheSameFolderIsTakenForOurs) {
    TempDir tmp;
    const platform::PidFile file{tmp.path() / "core.pid"};
    // A stand-in for a core: a shell whose command line carries "-d FOLDER" as the core's does.
    auto sleeper = platform::spawn_child(
        platform::ChildSpec{"/bin/sh", {"-c", "sleep 30; :", "-d", tmp.path().string()}}, nullptr);
    ASSERT_TRUE(sleeper.ok());
    // The second command in the script keeps the shell from replacing itself with sleep, so this
    // pid stays that of /bin/sh. The arguments after the script do not affect it and only show up
    // in its command line.
    const int pid = sleeper.value()->pid();
    ASSERT_TRUE(file.record(pid).ok());

    // The recorded number alone is not enough, since the system reuses pids: the process must be
    // alive, run the given program and name the given folder.
    EXPECT_EQ(file.live_child("/bin/sh", tmp.path()), pid);
    EXPECT_EQ(file.live_child("/bin/sh", tmp.path() / "elsewhere"), std::nullopt) << "another folder's core";
    EXPECT_EQ(file.live_child("/bin/true", tmp.path()), std::nullopt) << "another program";
    (void)sleeper.value()->kill();
    // Waits for the end, as the kill only sends the request and the next check needs the process
    // gone.
    sleeper.value()->wait_for_exit(2s);
    EXPECT_EQ(file.live_child("/bin/sh", tmp.path()), std::nullopt) << "gone";
    file.clear();
    EXPECT_FALSE(fs::exists(file.path));
}

TEST(BoundedReplies, ErrorsQuoteAFewHundredBytesOfAHostileValue) {
    EXPECT_EQ(utils::clip_text("short"), "short");
    // The text is 300 letters and a two-byte character, 302 bytes. A limit of 301 falls inside
    // that character, so the cut moves back to 300, while the note gives the full size.
    const std::string clipped = utils::clip_text(std::string(300, 'a') + "é", 300 + 1);
    EXPECT_EQ(clipped, std::string(300, 'a') + "... (302 bytes)") << "never half a character";

    auto registry = std::make_shared<commands::CommandRegistry>();
    register_all_commands(*registry);
    // Tasks run at once on the calling thread, so the test needs no worker of its own.
    commands::Dispatcher dispatcher(registry, [](std::function<void()> task) { task(); });
    const std::string hostile(1024 * 1024, 'z');
    auto reply_to = [&](std::string name, nlohmann::json payload) {
        std::promise<std::string> reply;
        commands::Call call;
        call.name = std::move(name);
        call.payload = std::move(payload);
        // Holds a reference to the local promise; that is sound because the get below does not
        // return before the reply has come.
        call.reply = [&](bool, std::string text) { reply.set_value(std::move(text)); };
        shell::headless::invoke(dispatcher, std::move(call));
        return reply.get_future().get();
    };
    // The megabyte is sent once as an argument of a known command and once as the command name
    // itself, as both may be quoted in an error.
    for (const auto& [name, payload] : {std::pair{std::string("save_settings"), nlohmann::json{{"settings", hostile}}},
                                        std::pair{hostile, nlohmann::json::object()}}) {
        const std::string reply = reply_to(name, payload);
        EXPECT_LT(reply.size(), 1024u) << reply.substr(0, 300);
        EXPECT_NE(reply.find("zzzz"), std::string::npos) << "still recognisable: " << reply;
    }
}
