// The exit cleanup: its order, the rule that only a proxy this run switched on is cleared, and the
// bound on how long the exit waits for a hung step.
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exit_cleanup.hpp"
#include "utils/clock.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// Holds one cleanup and a shared list in which recorded steps leave their names, so a test can
// compare the order in which they really ran. The list is locked because a step need not run on
// the test's thread: run() can return while a step is still blocked.
class Cleanup : public ::testing::Test {
protected:
    // The name is copied into the step because the parameter is gone by the time it runs. The step
    // also keeps a pointer to the fixture, so it must not outlive it.
    ExitCleanup::Step record(std::string name) {
        return [this, name] {
            std::lock_guard lock(mutex_);
            ran_.push_back(name);
        };
    }
    std::vector<std::string> ran() {
        std::lock_guard lock(mutex_);
        return ran_;
    }

    ExitCleanup cleanup_;
    std::mutex mutex_;
    std::vector<std::string> ran_;
};

// The last report decides: {true, false} leaves the proxy alone and {false, true} clears it. Each
// case needs its own ExitCleanup, since one object runs only once.
TEST_F(Cleanup, ClearsTheProxyOnlyWhenThisRunSwitchedItOn) {
    struct Case {
        const char* what;
        std::vector<bool> switches;  // what the proxy switch reported, in order
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"never switched: the user's own proxy stays", {}, {"stop core"}},
        {"switched on", {true}, {"clear proxy", "stop core"}},
        {"switched on, then off again", {true, false}, {"stop core"}},
        {"off, then on", {false, true}, {"clear proxy", "stop core"}},
    };
    for (const auto& c : cases) {
        ExitCleanup cleanup;
        std::vector<std::string> ran;
        // Registered in the "wrong" order: the phases decide.
        cleanup.add_step(ExitPhase::StopCore, "stop core", [&] { ran.push_back("stop core"); });
        cleanup.add_step(ExitPhase::ClearSystemProxy, "clear proxy", [&] { ran.push_back("clear proxy"); });
        for (bool on : c.switches) cleanup.note_system_proxy(on);
        EXPECT_EQ(cleanup.run(), ExitCleanup::Outcome::Completed) << c.what;
        EXPECT_EQ(ran, c.expected) << c.what;
        // A skipped proxy step is not listed as finished either.
        EXPECT_EQ(cleanup.finished_steps(), c.expected) << c.what;
    }
}

TEST_F(Cleanup, PhasesInOrderRegistrationOrderWithinAndFailuresDoNotStopTheRest) {
    cleanup_.add_step(ExitPhase::StopCore, "stop core", record("stop core"));
    cleanup_.add_step(ExitPhase::ClearSystemProxy, "clear proxy", [] { throw std::runtime_error("proxy refused"); });
    cleanup_.add_step(ExitPhase::StopCore, "stop helper", record("stop helper"));
    cleanup_.add_step(ExitPhase::ClearSystemProxy, "clear proxy 2", record("clear proxy 2"));
    // Without this report both proxy steps would be skipped and the failing one never tried.
    cleanup_.note_system_proxy(true);
    EXPECT_EQ(cleanup_.run(), ExitCleanup::Outcome::Completed);
    // The step that throws records nothing, so three names appear here, yet it counts as finished
    // and makes four below.
    EXPECT_EQ(ran(), (std::vector<std::string>{"clear proxy 2", "stop core", "stop helper"}));
    EXPECT_EQ(cleanup_.finished_steps(),
              (std::vector<std::string>{"clear proxy", "clear proxy 2", "stop core", "stop helper"}));

    // Once only.
    EXPECT_EQ(cleanup_.run(), ExitCleanup::Outcome::AlreadyRan);
    // Still three: the second call ran no step again.
    EXPECT_EQ(ran().size(), 3u);
}

TEST_F(Cleanup, NothingRegisteredCompletesAtOnce) { EXPECT_EQ(cleanup_.run(), ExitCleanup::Outcome::Completed); }

TEST_F(Cleanup, AHungStepDoesNotHoldTheExitBeyondTheBound) {
    std::promise<void> release;
    // A shared_future can be copied, so the blocked step keeps its own handle to the signal.
    std::shared_future<void> released = release.get_future().share();
    // Shared with the step, which may run after run() has already returned.
    auto later = std::make_shared<std::promise<void>>();
    auto later_ran = later->get_future();
    cleanup_.add_step(ExitPhase::StopCore, "stop core", [released] { released.wait(); });
    cleanup_.add_step(ExitPhase::StopCore, "after", [later] { later->set_value(); });

    utils::ManualClock clock;
    const auto started = clock.steady_now();
    // The test never advances the clock itself, so the 10 s measured next come from the wait
    // inside run() and not from real time.
    EXPECT_EQ(cleanup_.run(clock, 10s), ExitCleanup::Outcome::TimedOut);
    EXPECT_EQ(clock.steady_now() - started, 10s) << "waited exactly the bound, on the injected clock";
    // The first step is blocked and the second is queued behind it, so neither has finished.
    EXPECT_TRUE(cleanup_.finished_steps().empty());

    // The step goes on by itself once it can; nothing waits for it any more.
    release.set_value();
    // This wait uses real time, with a limit so that a failure cannot hang the test. "after" gets
    // its turn only once the released step returns, although run() has long given up.
    EXPECT_EQ(later_ran.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tavrel
