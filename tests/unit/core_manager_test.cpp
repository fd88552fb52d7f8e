// The core manager with a real child process (a shell script standing in for the core) and a
// scripted controller: start, readiness, output, stop, restart, a core that ends on its own, and
// operations that overlap.
#include "core/manager.hpp"

#include <signal.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "events/status.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

namespace tavrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::headless::HeadlessShell;
using testing_support::DeadPort;
using testing_support::FakeController;
using testing_support::LogCapture;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// Signal 0 delivers nothing and only checks that the process exists. ESRCH is required because
// kill also fails with EPERM for a process that does exist. An ended child that has not been
// waited for still counts as existing, so true also means it was reaped.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls every 10 ms in real time, whatever clock the manager uses. The condition is checked once
// more after the limit, so a change during the last sleep still counts.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 3s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// Each test gets its own folder, configuration file, headless shell and log capture. A manager is
// created inside the test body, so it is destroyed before the members it works with.
class CoreManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // start_core_process refuses to run without the application handle and without an existing
        // configuration file, so both are prepared for every test.
        handle_->set(shell::AppHandle(shell_));
        write_text(config_, "mixed-port: 7890\n");
    }

    // A core that notes its arguments, says something on both streams and then runs `tail`.
    fs::path fake_core(const std::string& tail = "exec sleep 30") {
        // The default tail uses exec, so sleep takes over the shell's process and the manager's
        // PID is that of the sleep itself. Killing it leaves no second process behind.
        const fs::path path = dir_.path() / "app" / "mihomo";
        // The blanks around the stdout text are deliberate: the log is expected to show the line
        // without them.
        write_text(path,
                   "#!/bin/sh\necho \"$@\" > \"" + (dir_.path() / "args.txt").string() +
                       "\"\necho '  hello from core  '\necho 'warn line' >&2\n" + tail + "\n",
                   true);
        return path;
    }
    // The script writes this file anew at every run, so its content belongs to the latest start,
    // and its absence shows that no script ran.
    std::string args_seen() const { return read_text(dir_.path() / "args.txt"); }

    // The manager's lines but the monitor's report of a process end, which comes when it comes.
    std::vector<std::string> manager_lines() const {
        std::vector<std::string> out;
        for (auto& m : log_.messages("brimvale_lib::core::manager")) {
            if (!m.starts_with("Mihomo process terminated: ")) out.push_back(m);
        }
        return out;
    }

    std::vector<shell::headless::EmittedEvent> status_events() const {
        std::vector<shell::headless::EmittedEvent> out;
        for (auto& e : shell_->emitted()) {
            if (e.event == "core-status-change") out.push_back(e);
        }
        return out;
    }

    // Declared first because config_ is built from it. Members are destroyed in reverse order, so
    // the folder also goes last.
    TempDir dir_;
    fs::path config_ = dir_.path() / "data" / "mihomo" / "config.yaml";
    std::shared_ptr<HeadlessShell> shell_ = std::make_shared<HeadlessShell>();
    // The application handle cell a context would hand down.
    const std::shared_ptr<shell::AppHandleCell> handle_ = std::make_shared<shell::AppHandleCell>();
    LogCapture log_;
};

TEST_F(CoreManagerTest, AFreshManagerIsStoppedAndAsksNothing) {
    FakeController controller(FakeController::version_only);
    CoreManager manager(handle_);
    manager.update_api_client(controller.url(), std::nullopt);
    // Stopping with nothing running has to be harmless and silent, as the checks below on the
    // status and the log show.
    manager.stop();
    EXPECT_EQ(manager.get_status(), CoreStatus{});
    EXPECT_FALSE(manager.is_alive());
    // Neither get_status nor is_alive contacts the controller while no core runs, although a
    // client with a valid address has been set.
    EXPECT_TRUE(controller.seen().empty());
    EXPECT_TRUE(log_.messages("brimvale_lib::core").empty()) << "a stop with nothing running logs nothing";
    EXPECT_EQ(manager.current_api_client().base_url(), controller.url());
}

TEST_F(CoreManagerTest, AMissingConfigurationFailsBeforeAnythingIsSpawned) {
    CoreManager manager(handle_);
    const fs::path missing = dir_.path() / "nope.yaml";
    auto r = manager.start_core_process(fake_core(), missing);
    ASSERT_FALSE(r.ok());
    // The error carries the path of the missing file, and the mode and PID stay as they were
    // before the call.
    EXPECT_EQ(r.error(), AppError::config_read(missing.string()));
    EXPECT_EQ(manager.mode(), CoreMode::NotRunning);
    EXPECT_FALSE(manager.child_pid());
    EXPECT_TRUE(log_.contains("Config file not found: \"" + missing.string() + "\""));
    // The script would have written its arguments first of all, so a missing file is a sign that
    // it was not started.
    EXPECT_FALSE(fs::exists(dir_.path() / "args.txt"));
}

TEST_F(CoreManagerTest, StartsWithTheFolderAndFileLogsItsOutputAndStopsIt) {
    FakeController controller(FakeController::version_only);
    // The data folder is not the folder of the configuration, which lies one level deeper in
    // "mihomo". That makes a mix-up of the two visible in the arguments.
    const Folders folders{dir_.path() / "data", std::nullopt};
    CoreManager manager(handle_, utils::real_clock(), [folders] { return folders; });
    manager.update_api_client(controller.url(), std::string("k"));
    ASSERT_TRUE(manager.start_core_process(fake_core(), config_).ok());

    const int pid = manager.child_pid().value();
    // The home is the data folder whichever file the core starts on, so it may reload any file there.
    // The controller may answer before the core has written its arguments down.
    const std::string expected_args = "-d " + folders.data->string() + " -f " + config_.string() + "\n";
    // The start returns once the controller answers, and the scripted controller does not depend
    // on the script. The arguments may therefore be written a little later.
    ASSERT_TRUE(eventually([&] { return args_seen() == expected_args; })) << args_seen();
    // The version "v-test" comes from the scripted controller's reply, so this also shows that the
    // status passes on what the controller says.
    EXPECT_EQ(manager.get_status(), (CoreStatus{true, CoreMode::Sidecar, "v-test", 0}));
    EXPECT_TRUE(manager.is_alive());
    EXPECT_EQ(controller.seen().front().authorization, "Bearer k");

    // Output is read while the process runs and may reach the log after the start has returned.
    // Both lines are awaited before their content is compared.
    ASSERT_TRUE(eventually([&] { return log_.messages("mihomo").size() == 2; }));
    std::vector<std::pair<std::string, std::string>> output;
    for (const auto& l : log_.lines()) {
        if (l.target == "mihomo") output.emplace_back(l.level, l.message);
    }
    // Lines from stdout are logged as INFO and lines from stderr as WARN, each with its stream in
    // front.
    EXPECT_EQ(output, (std::vector<std::pair<std::string, std::string>>{{"INFO", "[stdout] hello from core"},
                                                                        {"WARN", "[stderr] warn line"}}));

    manager.stop();
    // This is checked without waiting: stop() returns only when the process has ended and has been
    // reaped.
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(manager.get_status(), CoreStatus{});
    EXPECT_FALSE(manager.child_pid());
    const auto lines = manager_lines();
    // Only the last three lines are compared, which leaves the messages of the start out. The
    // monitor's line could fall between them at any moment, which is why manager_lines drops it.
    const std::vector<std::string> stop_lines(lines.end() - 3, lines.end());
    EXPECT_EQ(stop_lines,
              (std::vector<std::string>{"Stopping Mihomo core...", "Sidecar killed (PID: " + std::to_string(pid) + ")",
                                        "Mihomo core stopped"}));
    EXPECT_TRUE(status_events().empty()) << "a stop of ours is announced by the command, not the monitor";
}

TEST_F(CoreManagerTest, ACoreThatNeverAnswersIsKilledAfterTheLimit) {
    DeadPort dead;
    // With the manual clock the waits between attempts are counted on that clock and not in real
    // time, so the exact figures in the log, 11 attempts and 15.1 s, can be checked.
    utils::ManualClock clock;
    CoreManager manager(handle_, clock);
    manager.update_api_client("http://127.0.0.1:" + std::to_string(dead.port()), std::nullopt);
    auto r = manager.start_core_process(fake_core(), config_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::core_start_timeout());
    EXPECT_EQ(manager.mode(), CoreMode::NotRunning);
    EXPECT_FALSE(manager.child_pid());

    const auto lines = manager_lines();
    // Makes sure that the iterator arithmetic below stays inside the vector.
    ASSERT_GE(lines.size(), 5u);
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    // The order matters: the reason is logged first, then the cleanup and the kill, and the mode
    // is reset last, once the process has been dealt with.
    EXPECT_EQ(tail[0], "Mihomo core failed to start: Core did not become ready in time");
    EXPECT_EQ(tail[1], "Cleaning up failed core process...");
    EXPECT_TRUE(tail[2].starts_with("Killed failed sidecar (PID: ")) << tail[2];
    EXPECT_EQ(tail[3], "Core mode reset to NotRunning");
    EXPECT_TRUE(log_.contains("Mihomo core failed to start after 11 attempts (15.1s)"));
}

TEST_F(CoreManagerTest, ACoreThatDiesWhileStartingFailsTheStartAtOnce) {
    DeadPort dead;
    CoreManager manager(handle_);
    manager.update_api_client("http://127.0.0.1:" + std::to_string(dead.port()), std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    // The script reports its trouble on stderr and then ends, while nothing listens on the
    // controller's port. Only the end of the process can tell the manager that waiting is
    // pointless.
    auto r = manager.start_core_process(fake_core("echo 'fatal: cannot listen' >&2; exit 2"), config_);
    ASSERT_FALSE(r.ok());
    // The error names the exit code and carries what the core wrote on stderr as its second text,
    // so the user sees the cause and not a mere timeout.
    EXPECT_EQ(r.error(), AppError::make(AppError::Kind::CoreProcess, "core exited with code 2", "fatal: cannot listen"))
        << r.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "no 15 s wait for a process that has ended";
    EXPECT_EQ(manager.mode(), CoreMode::NotRunning);
    // The monitor logs the end of the process on its own schedule, possibly after the start has
    // already returned its error.
    EXPECT_TRUE(eventually(
        [&] { return log_.contains("Mihomo process terminated: TerminatedPayload { code: Some(2), signal: None }"); }));
    // The caller has the failed start as its answer, so no status event is sent on top of it.
    EXPECT_TRUE(status_events().empty());
}

TEST_F(CoreManagerTest, ACoreThatExitsOnItsOwnIsReportedStopped) {
    FakeController controller(FakeController::version_only);
    // The application context's manager: its exit listener clears the context and tells the page.
    auto app = state::make_app_state();
    app->set_app_handle(shell::AppHandle(shell_));
    // This manager belongs to the application state and has that state's exit listener, which the
    // managers built directly in the other tests lack.
    CoreManager& manager = app->core();
    manager.update_api_client(controller.url(), std::nullopt);
    // The pause of 0.3 s lets the readiness check succeed first. An immediate exit would be a
    // failed start, which is a different path.
    ASSERT_TRUE(manager.start_core_process(fake_core("sleep 0.3; exit 7"), config_).ok());
    EXPECT_EQ(manager.mode(), CoreMode::Sidecar);
    // These values are set by hand to what a running, connected core would leave behind. Without
    // them the checks below would pass even if the listener cleared nothing.
    app->set_connected(true);
    app->core_ports.set({7890, 9090});
    app->status_events().set_last_core_running(true);

    ASSERT_TRUE(eventually([&] { return manager.mode() == CoreMode::NotRunning; }));
    EXPECT_FALSE(manager.child_pid());
    EXPECT_EQ(manager.get_status(), CoreStatus{});
    // The mode changes before the listener has finished, so the event is waited for separately.
    // Exactly one is expected.
    ASSERT_TRUE(eventually([&] { return status_events().size() == 1; }));
    EXPECT_EQ(status_events()[0].payload["coreRunning"], false);
    EXPECT_FALSE(app->is_connected());
    EXPECT_TRUE(app->core_ports.get().empty()) << "its ports are free for the next configuration";
    EXPECT_FALSE(app->status_events().last_core_running());
    EXPECT_TRUE(log_.contains("Mihomo process terminated: TerminatedPayload { code: Some(7), signal: None }"));
}

TEST_F(CoreManagerTest, KillingTheCoreFromOutsideIsNoticedAtOnce) {
    FakeController controller(FakeController::version_only);
    CoreManager manager(handle_);
    manager.update_api_client(controller.url(), std::nullopt);
    // The listener runs on a thread of the manager while the test reads the counter, hence the
    // atomic.
    std::atomic<int> exits{0};
    manager.set_exit_listener([&] { ++exits; });
    ASSERT_TRUE(manager.start_core_process(fake_core(), config_).ok());
    ::kill(manager.child_pid().value(), SIGKILL);
    // The limit of 1 s is short on purpose: the end must be noticed as it happens and not at some
    // later status query.
    ASSERT_TRUE(eventually([&] { return exits.load() == 1; }, 1s));
    EXPECT_EQ(manager.mode(), CoreMode::NotRunning);
}

TEST_F(CoreManagerTest, AStartWhileRunningReplacesTheCoreAndTheOldOneIsNotReportedStopped) {
    FakeController controller(FakeController::version_only);
    CoreManager manager(handle_);
    manager.update_api_client(controller.url(), std::nullopt);
    std::atomic<int> exits{0};
    manager.set_exit_listener([&] { ++exits; });
    ASSERT_TRUE(manager.start_core_process(fake_core(), config_).ok());
    // Kept before the second start, because child_pid() afterwards only knows the new process.
    const int first = manager.child_pid().value();
    ASSERT_TRUE(manager.start_core_process(fake_core(), config_).ok());
    const int second = manager.child_pid().value();

    EXPECT_NE(first, second);
    // The second start stops the first core before it spawns its own, so the old process is
    // already gone when the call returns. Two cores would compete for the same ports.
    EXPECT_TRUE(process_gone(first));
    EXPECT_TRUE(log_.contains("Core already running, stopping first..."));
    std::this_thread::sleep_for(200ms);  // time for the old child's end to be handled
    // The old child's end must not be taken for the end of the current core, or the listener would
    // report a stop and the mode would be reset while the new core runs.
    EXPECT_EQ(exits.load(), 0);
    EXPECT_EQ(manager.mode(), CoreMode::Sidecar);
    EXPECT_EQ(manager.child_pid(), second);
}

TEST_F(CoreManagerTest, AStopDuringTheReadinessWaitCancelsTheStartAtOnce) {
    DeadPort dead;  // a core that never answers: without the stop the start would wait 15 s
    CoreManager manager(handle_);
    manager.update_api_client("http://127.0.0.1:" + std::to_string(dead.port()), std::nullopt);
    // The start blocks until the core is ready or has failed, so it needs its own thread for the
    // stop to overlap with it.
    auto start = std::async(std::launch::async, [&] { return manager.start_core_process(fake_core(), config_); });
    // A PID means that the process was spawned. From here on the start is in its readiness wait,
    // which is what the stop has to interrupt.
    ASSERT_TRUE(eventually([&] { return manager.child_pid().has_value(); }));
    const int pid = manager.child_pid().value();
    const auto asked = std::chrono::steady_clock::now();
    manager.stop();
    // The bound is far below the 15 s of the readiness limit, so the stop cannot have waited for
    // the start to give up on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms) << "the stop is answered at once";
    auto r = start.get();
    ASSERT_FALSE(r.ok());
    // The cancelled start has its own error, different from the timeout, so the caller can tell
    // that a stop was the reason.
    EXPECT_EQ(r.error(), AppError::runtime("Core start cancelled"));
    EXPECT_EQ(manager.mode(), CoreMode::NotRunning);
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(CoreManagerTest, AStopAskedForBeforeTheStartGotGoingCancelsItWithoutSpawning) {
    // The start was asked for, then a stop came while the start was still preparing (before it
    // reached the manager): the user's last word is the stop, so no core may come up after it.
    FakeController controller(FakeController::version_only);
    CoreManager manager(handle_);
    manager.update_api_client(controller.url(), std::nullopt);
    // The number of stops is noted when the start is asked for and handed over with it. If it was
    // n and a stop makes it n + 1, the start sees the difference and gives up before it spawns
    // anything. A stop counts here even though no core was running.
    const std::uint64_t since = manager.stops_so_far();
    manager.stop();
    auto r = manager.start_core_process(fake_core(), config_, since);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::runtime("Core start cancelled"));
    EXPECT_FALSE(manager.child_pid().has_value());
    EXPECT_EQ(manager.mode(), CoreMode::NotRunning);
    // A start asked for after the stop is not affected.
    ASSERT_TRUE(manager.start_core_process(fake_core(), config_).ok());
    manager.stop();
}

TEST_F(CoreManagerTest, AStopDuringAStartWaitsForItAndLeavesNoCoreBehind) {
    // The promise holds the controller's answer back until the test lets it go. The future is
    // shared because the handler may run more than once, and a plain future could be read only
    // once. Both are declared before the controller whose handler uses them.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> in_check{false};
    FakeController controller([&](const testing_support::SeenRequest& r) -> FakeController::Reply {
        in_check = true;
        released.wait();
        return FakeController::version_only(r);
    });
    CoreManager manager(handle_);
    manager.update_api_client(controller.url(), std::nullopt);

    auto start = std::async(std::launch::async, [&] { return manager.start_core_process(fake_core(), config_); });
    // Once the handler has been entered, the core has been spawned and a check is on its way, so
    // child_pid() has a value in the next line.
    ASSERT_TRUE(eventually([&] { return in_check.load(); }));
    const int pid = manager.child_pid().value();
    auto stop = std::async(std::launch::async, [&] { manager.stop(); });
    // A timeout is the wanted result: the stop may not return while the start is still busy with
    // its check, since the core would then still be in the start's hands.
    EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout) << "the stop waits for the check in flight";
    release.set_value();

    auto started = start.get();
    // The controller does answer correctly after the release, but the stop was asked for earlier
    // and takes precedence over that answer.
    ASSERT_FALSE(started.ok()) << "an answer that came during the stop does not count";
    EXPECT_EQ(started.error(), AppError::runtime("Core start cancelled"));
    // Waits for the stop to finish, because only then are the mode and the process in their final
    // state.
    stop.get();
    EXPECT_EQ(manager.mode(), CoreMode::NotRunning);
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(CoreManagerTest, RestartRunsANewProcessAndShutdownRefusesLaterStarts) {
    FakeController controller(FakeController::version_only);
    CoreManager manager(handle_);
    manager.update_api_client(controller.url(), std::nullopt);
    ASSERT_TRUE(manager.start_core_process(fake_core(), config_).ok());
    const int first = manager.child_pid().value();
    // A restart ends the old process before it returns and leaves a new one running, so the PID
    // has to change.
    ASSERT_TRUE(manager.restart(fake_core(), config_).ok());
    const int second = manager.child_pid().value();
    EXPECT_NE(first, second);
    EXPECT_TRUE(process_gone(first));
    EXPECT_TRUE(log_.contains("Restarting Mihomo core..."));

    // Unlike stop(), shutdown() is final: it ends the running core, and every later start is
    // refused before a process is spawned.
    manager.shutdown();
    EXPECT_TRUE(process_gone(second));
    EXPECT_EQ(manager.mode(), CoreMode::NotRunning);
    auto refused = manager.start_core_process(fake_core(), config_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AppError::runtime("Application is exiting"));
    EXPECT_FALSE(manager.child_pid());
}

// mihomo keeps running when its controller cannot take its address (another program holds it): the
// readiness wait must not run out its 15 s on it, and the reply says why the core is down.
TEST_F(CoreManagerTest, ARestartWhoseControllerCannotListenFailsAtOnceWithTheReason) {
    FakeController controller(FakeController::version_only);
    CoreManager manager(handle_);
    std::atomic<int> exits{0};
    manager.set_exit_listener([&] { ++exits; });
    manager.update_api_client(controller.url(), std::nullopt);
    // A first core runs properly, so the restart has something to stop and its failure can be told
    // apart from that of a first start.
    ASSERT_TRUE(manager.start_core_process(fake_core(), config_).ok());
    const int first = manager.child_pid().value();

    DeadPort dead;  // nothing answers there: without the core's own word the wait would run 15 s
    manager.update_api_client("http://127.0.0.1:" + std::to_string(dead.port()), std::nullopt);
    const auto asked = std::chrono::steady_clock::now();
    // The script prints the log line to stdout and then keeps running. There is no exit to notice,
    // so the manager has to recognise the failure from the output itself.
    auto r = manager.restart(
        fake_core("echo 'time=\"2024-01-01T00:00:00Z\" level=error msg=\"External controller listen error: listen tcp "
                  "127.0.0.1:9090: bind: address already in use\"'\nexec sleep 30"),
        config_);
    ASSERT_FALSE(r.ok());
    // The text after "External controller listen error: " in the core's message becomes the second
    // part of the error, without the time and level around it.
    EXPECT_EQ(r.error(), AppError::make(AppError::Kind::CoreProcess, "core controller cannot listen",
                                        "listen tcp 127.0.0.1:9090: bind: address already in use"))
        << r.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "failed at once, not after the readiness limit";
    EXPECT_EQ(manager.mode(), CoreMode::NotRunning);
    EXPECT_FALSE(manager.child_pid()) << "the core without a controller is not kept";
    // The old core was stopped before the new one was tried and is not brought back, so after a
    // failed restart nothing runs.
    EXPECT_TRUE(process_gone(first));
    // The log shows the error in its display form, in which kind, text and second text are joined
    // with colons.
    EXPECT_TRUE(
        log_.contains("Mihomo core failed to start: Core process error: core controller cannot listen: "
                      "listen tcp 127.0.0.1:9090: bind: address already in use"));
    // The counter also covers the first core, whose end was caused by the restart and is likewise
    // not reported as an exit.
    EXPECT_EQ(exits.load(), 0) << "a failed start is answered by its command, not reported as a core exit";
}

TEST_F(CoreManagerTest, WithoutTheApplicationHandleNothingStarts) {
    // Built without the handle cell that the other tests pass in. Script and configuration both
    // exist, so the missing handle is the only reason to fail.
    CoreManager manager;
    auto r = manager.start_core_process(fake_core(), config_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::runtime("AppHandle not initialized"));
    EXPECT_TRUE(log_.contains("AppHandle not initialized"));
}

}  // namespace
}  // namespace tavrel::core
