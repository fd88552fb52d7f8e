// Child processes: output arrives line by line and in order, the end is reported once and last,
// a reaped child is never signalled, the child does not inherit our blocked signals, and it does
// not outlive us.
#include "platform/child_process.hpp"

#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "support/as_user.hpp"
#include "support/eventually.hpp"

namespace tavrel::platform {
namespace {

using namespace std::chrono_literals;
using Kind = ChildEvent::Kind;

// Collects a child's events; wait_end() blocks until Terminated arrived.
class Recorder {
public:
    ChildEventHandler handler() {
        return [this](const ChildEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
            if (e.kind == Kind::Terminated) cv_.notify_all();
        };
    }
    bool wait_end(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit,
                            [this] { return !events_.empty() && events_.back().kind == Kind::Terminated; });
    }
    std::vector<ChildEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> lines(Kind kind) {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e.kind == kind) out.push_back(e.data);
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ChildEvent> events_;
};

ChildSpec shell(std::string script) { return ChildSpec{"/bin/sh", {"-c", std::move(script)}}; }

TEST(ChildProcess, DeliversBothStreamsLineByLineAndTheEndLast) {
    Recorder rec;
    auto child = spawn_child(shell("printf 'one\\r\\ntwo\\n\\n'; echo warn >&2; printf tail; exit 3"), rec.handler());
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(rec.wait_end());

    EXPECT_EQ(rec.lines(Kind::Stdout), (std::vector<std::string>{"one", "two", "", "tail"}));
    EXPECT_EQ(rec.lines(Kind::Stderr), (std::vector<std::string>{"warn"}));
    const auto events = rec.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.kind == Kind::Terminated; }), 1);
    EXPECT_EQ(events.back().termination, (ChildTermination{3, std::nullopt}));
    EXPECT_TRUE(child.value()->has_exited());
    EXPECT_EQ(describe(events.back().termination), "TerminatedPayload { code: Some(3), signal: None }");
}

TEST(ChildProcess, KillEndsTheChildAndAReapedChildIsNeverSignalledAgain) {
    Recorder rec;
    auto spawned = spawn_child(shell("echo started; exec sleep 30"), rec.handler());
    ASSERT_TRUE(spawned.ok());
    auto& child = *spawned.value();
    ASSERT_TRUE(child.kill().ok());
    ASSERT_TRUE(rec.wait_end());
    EXPECT_EQ(rec.events().back().termination, (ChildTermination{std::nullopt, SIGKILL}));
    ASSERT_TRUE(child.wait_for_exit(1s).has_value());

    // The pid is free for reuse now; killing again must not reach whoever gets it.
    EXPECT_TRUE(child.kill().ok());
    EXPECT_TRUE(child.kill().ok());
}

TEST(ChildProcess, EndIsReportedEvenWhenAGrandchildKeepsThePipesOpen) {
    Recorder rec;
    // The background sleep inherits stdout and stderr and outlives the shell.
    auto child = spawn_child(shell("sleep 3 & echo bye"), rec.handler());
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(rec.wait_end(5s)) << "the shell's end must not wait for the grandchild";
    EXPECT_EQ(rec.lines(Kind::Stdout), (std::vector<std::string>{"bye"}));
    EXPECT_EQ(rec.events().back().termination.code, 0);
}

TEST(ChildProcess, StartsWithNoBlockedSignalsWhateverTheParentBlocks) {
    // Like the harness and the application, block the stop signals in this thread.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    Recorder rec;
    auto child = spawn_child(shell("kill -TERM $$; sleep 5; echo survived"), rec.handler());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(rec.wait_end());
    EXPECT_EQ(rec.events().back().termination, (ChildTermination{std::nullopt, SIGTERM}));
    EXPECT_TRUE(rec.lines(Kind::Stdout).empty());
}

TEST(ChildProcess, LongLinesArriveInBoundedPieces) {
    Recorder rec;
    auto child = spawn_child(shell("head -c 150000 /dev/zero | tr '\\0' x; echo"), rec.handler());
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(rec.wait_end());
    std::size_t total = 0;
    for (const auto& line : rec.lines(Kind::Stdout)) {
        EXPECT_LE(line.size(), kMaxChildLine);
        total += line.size();
    }
    EXPECT_EQ(total, 150000u);
}

TEST(ChildProcess, AProgramThatCannotRunFailsToSpawn) {
    testing_support::TempDir dir;
    testing_support::write_text(dir.path() / "not-executable", "#!/bin/sh\n", false);
    for (const auto& program : {dir.path() / "missing", dir.path() / "not-executable"}) {
        auto child = spawn_child(ChildSpec{program, {}}, nullptr);
        EXPECT_FALSE(child.ok()) << program;
        if (!child.ok()) {
            EXPECT_EQ(child.error(),
                      program.filename() == "missing" ? "No such file or directory" : "Permission denied");
        }
    }
}

std::filesystem::path exe_of(int pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

int parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), {}};
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    return std::stoi(stat.substr(stat.find(' ', paren + 2) + 1));
}

TEST(ChildProcess, ThePidIsTheProgramsOwnAndKillEndsTheProgram) {
    Recorder rec;
    auto spawned = spawn_child(ChildSpec{"/bin/sleep", {"30"}}, rec.handler());
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    auto& child = *spawned.value();
    // The pid file and the log name it; an earlier run's leftover is recognised by it.
    EXPECT_EQ(exe_of(child.pid()), std::filesystem::canonical("/bin/sleep"));
    // Its keeper is the small program beside ours, found by default.
    EXPECT_FALSE(child.missing_keeper().has_value()) << *child.missing_keeper();
    EXPECT_EQ(exe_of(parent_of(child.pid())).filename(), "tavrel-keeper");
    ASSERT_TRUE(child.kill().ok());
    ASSERT_TRUE(rec.wait_end());
    EXPECT_TRUE(testing::eventually([&] { return process_has_ended(child.pid()); })) << "the program itself is killed";
}

// What stands between us and the program passes a stop signal on and ends the way the program
// does: here the program's own exit code after its handler ran.
TEST(ChildProcess, AStopSignalToTheProgramsParentReachesTheProgram) {
    Recorder rec;
    auto spawned = spawn_child(shell("trap 'echo stopping; exit 5' TERM; echo ready; while :; do sleep 0.05; done"),
                               rec.handler());
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    ASSERT_TRUE(testing::eventually([&] { return !rec.lines(Kind::Stdout).empty(); }));
    const int parent = parent_of(spawned.value()->pid());
    ASSERT_GT(parent, 0);
    ASSERT_NE(parent, ::getpid());
    ASSERT_EQ(::kill(parent, SIGTERM), 0);
    ASSERT_TRUE(rec.wait_end());
    EXPECT_EQ(rec.lines(Kind::Stdout), (std::vector<std::string>{"ready", "stopping"}));
    EXPECT_EQ(rec.events().back().termination, (ChildTermination{5, std::nullopt}));
}

// An installation without the keeper file still runs its program, as our own child: the caller
// is told, to warn that the program may outlive us.
TEST(ChildProcess, WithoutItsKeeperFileTheProgramRunsDirectly) {
    testing_support::TempDir dir;
    const auto missing = dir.path() / "tavrel-keeper";
    ChildSpec talks = shell("echo $$; echo warn >&2; exit 4");
    talks.keeper = missing;
    Recorder rec;
    auto spawned = spawn_child(talks, rec.handler());
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    auto& child = *spawned.value();
    EXPECT_EQ(child.missing_keeper(), missing);
    ASSERT_TRUE(rec.wait_end());
    EXPECT_EQ(rec.lines(Kind::Stdout), (std::vector<std::string>{std::to_string(child.pid())}));
    EXPECT_EQ(rec.lines(Kind::Stderr), (std::vector<std::string>{"warn"}));
    EXPECT_EQ(rec.events().back().termination, (ChildTermination{4, std::nullopt}));

    ChildSpec sleeps{"/bin/sleep", {"30"}, missing};
    Recorder killed;
    auto sleeper = spawn_child(sleeps, killed.handler());
    ASSERT_TRUE(sleeper.ok()) << sleeper.error();
    EXPECT_EQ(parent_of(sleeper.value()->pid()), ::getpid());
    ASSERT_TRUE(sleeper.value()->kill().ok());
    ASSERT_TRUE(killed.wait_end());
    EXPECT_EQ(killed.events().back().termination, (ChildTermination{std::nullopt, SIGKILL}));
    EXPECT_TRUE(sleeper.value()->kill().ok());
}

// A crash or `kill -9` of ours takes the program along, also when its file carries capabilities
// (the core does once TUN mode is granted to a user who is not root): executing such a file clears
// a parent-death signal.
TEST(ChildProcess, TheProgramEndsSoonAfterWeAreKilledAlsoWhenItsFileCarriesCapabilities) {
    // Root executing the file gains no capability it lacked, and keeps the signal: we run as nobody.
    if (::getuid() != 0) GTEST_SKIP() << "giving a file capabilities and becoming nobody need root";
    if (std::system("command -v setcap >/dev/null 2>&1") != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "setcap (libcap2-bin) or setpriv (util-linux) is missing: scripts/setup installs them";
    const auto exe = current_exe();
    ASSERT_TRUE(exe.ok()) << exe.error();
    // Stands in for us: starts the program through spawn_child, then waits to be killed.
    const auto helper = exe.value().parent_path() / "spawn_and_block";
    testing_support::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    struct Case {
        std::string file;  // the copy's name
        std::filesystem::path original;
        bool capable;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"sleep", "/bin/sleep", false, {"30"}},
        {"capable-sleep", "/bin/sleep", true, {"30"}},
        // Deaf to SIGTERM: killed after the grace, with the child it runs.
        {"capable-sh", "/bin/sh", true, {"-c", "trap '' TERM; while :; do sleep 1; done"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto program = dir.path() / c.file;
        std::filesystem::copy_file(c.original, program);
        if (c.capable) {
            ASSERT_EQ(std::system(("setcap cap_net_bind_service+ep '" + program.string() + "'").c_str()), 0)
                << "the temp folder's file system must keep extended attributes";
        }

        Recorder rec;
        ChildSpec as_nobody{
            "/usr/bin/setpriv",
            {"--reuid=" + std::to_string(testing::kNobody), "--regid=" + std::to_string(testing::kNoGroup),
             "--clear-groups", "--", helper.string(), program.string()}};
        as_nobody.args.insert(as_nobody.args.end(), c.args.begin(), c.args.end());
        auto spawned = spawn_child(as_nobody, rec.handler());
        ASSERT_TRUE(spawned.ok()) << spawned.error();
        ASSERT_TRUE(testing::eventually([&] { return !rec.lines(Kind::Stdout).empty(); }))
            << ::testing::PrintToString(rec.lines(Kind::Stderr));
        const int grandchild = std::stoi(rec.lines(Kind::Stdout).front());
        EXPECT_EQ(exe_of(grandchild), std::filesystem::canonical(program));

        ASSERT_EQ(::kill(spawned.value()->pid(), SIGKILL), 0);
        ASSERT_TRUE(rec.wait_end());
        EXPECT_EQ(rec.events().back().termination, (ChildTermination{std::nullopt, SIGKILL}));
        const bool gone = testing::eventually([&] { return process_has_ended(grandchild); });
        EXPECT_TRUE(gone) << "the program outlived the process that started it";
        if (!gone) ::kill(grandchild, SIGKILL);
    }
}

TEST(CurrentExe, NamesThisTestProgram) {
    auto exe = current_exe();
    ASSERT_TRUE(exe.ok()) << exe.error();
    EXPECT_EQ(exe.value().filename(), "tavrel_unit_tests");
}

}  // namespace
}  // namespace tavrel::platform
