/*
 * Exercises the file helpers against a real temporary folder: whole-file writes, reads, folder
 * creation and the mutex handed out for a path. The fixture gives each test its own folder, and
 * its helpers list that folder and read permission bits. Most checks come in pairs: the content of
 * the target, then the folder listing, which shows whether a write left a temporary file behind.
 * Failures are checked through the text of the returned error, which names the path and the
 * system's reason.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_env.hpp"
#include "utils/fs.hpp"

namespace fs = std::filesystem;
using tavrel::utils::ensure_dir;
using tavrel::utils::read_file;
using tavrel::utils::read_file_if_exists;
using tavrel::utils::write_file_atomic;

namespace {

// Each test gets a new folder, so a listing holds nothing but what that test created.
class FsTest : public ::testing::Test {
protected:
    // Tests take permissions away; give them back so the folder can be removed.
    void TearDown() override {
        // The error code overloads report failure without throwing, so one entry that refuses the
        // change does not end the cleanup here.
        std::error_code ec;
        // The top folder comes first: without read and search permission on it, the walk below
        // could not list or enter it. The add option keeps the bits already set.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto& e : fs::recursive_directory_iterator(dir_, ec)) {
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }

    // Names in the folder other than the expected ones: leftovers of temporary files.
    std::vector<std::string> entries(const fs::path& d) const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted before tests compare
        // them with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }

    static unsigned mode_of(const fs::path& p) {
        // Zeroed first, so a failed stat yields mode 0 besides its own test failure.
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular
        // file's 0100600 becomes 0600.
        return st.st_mode & 07777;
    }

    tavrel::testing::TempDir tmp_{"tavrel-fs"};
    // Initialised from tmp_, so it must stay declared after it.
    fs::path dir_ = tmp_.path();
};

}  // namespace

TEST_F(FsTest, WriteCreatesAndReplacesWholeFiles) {
    const auto path = dir_ / "settings.json";
    ASSERT_TRUE(write_file_atomic(path, "first").ok());
    EXPECT_EQ(read_file(path).value(), "first");
    // The embedded NUL shows that length, not a terminator, decides what is written and read back.
    // The explicit 7 counts s, e, c, NUL, o, n, d.
    ASSERT_TRUE(write_file_atomic(path, std::string("sec\0ond", 7)).ok());
    EXPECT_EQ(read_file(path).value(), std::string("sec\0ond", 7));
    // Going from seven bytes to none shows that no tail of the previous content survives, and that
    // an empty file reads as an empty string rather than an error.
    ASSERT_TRUE(write_file_atomic(path, "").ok());
    EXPECT_EQ(read_file(path).value(), "");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"settings.json"});
}

TEST_F(FsTest, ModesAreExactWhateverTheUmask) {
    struct Case {
        const char* name;
        unsigned mode;
    };
    const Case cases[] = {{"secret.bin", tavrel::utils::kFileModeSecret},
                          {"plain.txt", tavrel::utils::kFileModeDefault}};
    // This umask strips all group and other bits from newly created files, so a file asked for as
    // 0644 would come out as 0600 if the mode were only passed to the create call. The umask
    // belongs to the whole process, hence the restore after the loop.
    const mode_t old = ::umask(077);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file_atomic(dir_ / c.name, "x", c.mode).ok());
        EXPECT_EQ(mode_of(dir_ / c.name), c.mode);
    }
    ::umask(old);
    // Replacing a file gives it the new mode: a secret never stays world-readable.
    ASSERT_TRUE(write_file_atomic(dir_ / "plain.txt", "now secret", tavrel::utils::kFileModeSecret).ok());
    // The literal pins the value of kFileModeSecret; the loop above only compares the constant
    // with what it produced.
    EXPECT_EQ(mode_of(dir_ / "plain.txt"), 0600u);
}

TEST_F(FsTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    const auto target = dir_ / "state.json";
    ASSERT_TRUE(write_file_atomic(target, "old").ok());

    // The folder becomes unwritable (root ignores permissions, so skip that case there).
    if (::geteuid() != 0) {
        // Read and search stay, so the old file can still be opened, but without write permission
        // no new name can be created in the folder.
        fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
        auto r = write_file_atomic(target, "new");
        // Given back before the assertions, because a failing ASSERT leaves the test at once and
        // the steps below write to this folder again.
        fs::permissions(dir_, fs::perms::owner_all);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("cannot create a temporary file in " + dir_.string()), std::string::npos) << r.error();
        EXPECT_NE(r.error().find("Permission denied"), std::string::npos) << r.error();
        EXPECT_EQ(read_file(target).value(), "old");
    }

    // The target is a folder: the rename fails after the temporary file was written.
    const auto folder = dir_ / "taken";
    // The inner folder gives the target some content, so the check below can tell that the failed
    // replacement did not disturb it.
    ASSERT_TRUE(ensure_dir(folder / "inner").ok());
    auto r = write_file_atomic(folder, "new");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("cannot replace " + folder.string()), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_directory(folder / "inner"));

    // The folder is missing.
    auto m = write_file_atomic(dir_ / "missing" / "x.json", "new");
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().find("No such file or directory"), std::string::npos) << m.error();

    // Covers all the failures above at once: no temporary file is left, and the write into the
    // missing folder did not create that folder.
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"state.json", "taken"}));
    EXPECT_EQ(read_file(target).value(), "old");
}

TEST_F(FsTest, EnsureDirCreatesAncestorsAndRefusesFiles) {
    const auto deep = dir_ / "a" / "b" / "c";
    ASSERT_TRUE(ensure_dir(deep).ok());
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(ensure_dir(deep).ok());  // already there

    ASSERT_TRUE(write_file_atomic(dir_ / "file", "x").ok());
    // Two ways a file can be in the way: as the last part of the path, and as an ancestor of it.
    // In both, the error names the full path asked for.
    for (const auto& p : {dir_ / "file", dir_ / "file" / "sub"}) {
        SCOPED_TRACE(p.string());
        auto r = ensure_dir(p);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("cannot create folder " + p.string()), std::string::npos) << r.error();
    }
    EXPECT_FALSE(ensure_dir("").ok());
}

TEST_F(FsTest, ReadFileErrors) {
    auto missing = read_file(dir_ / "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "cannot read " + (dir_ / "nope").string() + ": No such file or directory");

    // Absence is a success with an empty optional here, where read_file reports an error, so
    // callers can tell a missing file from an unreadable one.
    auto maybe = read_file_if_exists(dir_ / "nope");
    ASSERT_TRUE(maybe.ok());
    EXPECT_FALSE(maybe.value().has_value());

    // On Linux open() accepts a folder for reading and read() then fails, so checking the open
    // alone would miss this case.
    auto folder = read_file(dir_);
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error().find("Is a directory"), std::string::npos) << folder.error();

    const std::string big(300000, 'z');  // more than one read chunk
    ASSERT_TRUE(write_file_atomic(dir_ / "big", big).ok());
    EXPECT_EQ(read_file(dir_ / "big").value(), big);
}

TEST_F(FsTest, PathMutexIsOnePerNormalisedPath) {
    auto& a = tavrel::utils::path_mutex(dir_ / "x.json");
    // The folder sub does not exist, so normalising must work on paths that are not on disk.
    auto& b = tavrel::utils::path_mutex(dir_ / "sub" / ".." / "x.json");
    auto& c = tavrel::utils::path_mutex(dir_ / "y.json");
    // Addresses are compared because sharing the very same mutex object is what makes two
    // spellings of a path exclude each other.
    EXPECT_EQ(&a, &b);
    EXPECT_NE(&a, &c);
}

TEST_F(FsTest, ConcurrentWritersNeverTearTheFile) {
    const auto path = dir_ / "shared.txt";
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            // Each writer repeats one letter, a to d, so a file mixing two writers would show more
            // than one letter.
            const std::string body(4096, static_cast<char>('a' + i));
            for (int j = 0; j < 10; ++j) ASSERT_TRUE(write_file_atomic(path, body).ok());
        });
    }
    for (auto& w : writers) w.join();
    auto content = read_file(path).value();
    ASSERT_EQ(content.size(), 4096u);
    // Which writer comes last is not fixed: the first character picks the letter, and the rest
    // must agree with it.
    EXPECT_EQ(content, std::string(4096, content[0]));
    // After forty writes under contention the target is the sole entry, so no writer left its
    // temporary file.
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"shared.txt"});
}
