// The readiness wait on a manual clock: when attempts start, when it gives up, and its log lines.
#include <gtest/gtest.h>

#include "core/manager.hpp"
#include "core_test_support.hpp"
#include "utils/runtime.hpp"

namespace tavrel::core {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using utils::ManualClock;

// A probe that records the clock at each attempt and answers from a script.
struct ScriptedProbe {
    // Held by reference, so the clock must outlive the probe. It is declared before start because
    // members initialize in declaration order and start reads it.
    ManualClock& clock;
    utils::Clock::SteadyTime start = clock.steady_now();
    std::vector<std::chrono::milliseconds> attempts;
    // Must be set before the first attempt, since calling an empty std::function throws. Attempts
    // are numbered from 1.
    std::function<AppResult<std::string>(std::size_t attempt)> answer;
    std::chrono::milliseconds check_takes{0};

    // The returned lambda keeps a pointer to this object, so the ScriptedProbe has to stay alive
    // and in place while the wait runs.
    HealthProbe probe() {
        return [this]() {
            // Recorded before the clock moves, so the list holds the start of each attempt, not
            // its end.
            attempts.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start));
            clock.advance(check_takes);
            return answer(attempts.size());
        };
    }
};

AppResult<std::string> refused(std::size_t) { return fail(AppError::http("connect: Connection refused")); }

// Waits double from 100 ms and are capped at 2 s. The checks take no time here, so the gaps
// between attempts are the waits alone.
TEST(ReadinessWait, NeverReadyGivesUpAfterFifteenSecondsOnTheDoublingSchedule) {
    ManualClock clock;
    ScriptedProbe p{clock};
    p.answer = refused;
    LogCapture log;

    auto result = wait_for_core_ready(clock, p.probe());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), AppError::core_start_timeout());

    using ms = std::chrono::milliseconds;
    // Running sums of the waits: 100, then 100+200=300, up to 3100 after 1.6 s, then steps of
    // 2000. The next start would be 15100, past the 15 s limit.
    EXPECT_EQ(p.attempts, (std::vector<ms>{ms(0), ms(100), ms(300), ms(700), ms(1500), ms(3100), ms(5100), ms(7100),
                                           ms(9100), ms(11100), ms(13100)}));

    std::vector<std::string> expected = {"Waiting for Mihomo core to be ready (timeout: 15s)"};
    // One delay per attempt. The eleventh failure also announces a retry and waits its 2 s,
    // because the limit is tested after the wait.
    const std::vector<std::string> delays = {"100ms", "200ms", "400ms", "800ms", "1.6s", "2s",
                                             "2s",    "2s",    "2s",    "2s",    "2s"};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        expected.push_back("Health check attempt " + std::to_string(i + 1) +
                           " failed: HTTP request failed: connect: Connection refused, retrying in " + delays[i]);
    }
    // The last attempt starts at 13.1 s and its 2 s wait brings the total to 15.1 s.
    expected.push_back("Mihomo core failed to start after 11 attempts (15.1s)");
    EXPECT_EQ(log.messages(), expected);
}

// Each gap is the 3000 ms check plus the wait: 3100, 3200, 3400, 3800. The fifth attempt starts at
// 13500, inside the limit, and may run past it. A sixth would start at 13500+3000+1600=18100, so
// it never begins.
TEST(ReadinessWait, SlowChecksStretchTheWaitAndTheLimitIsOnlyTestedBeforeAnAttempt) {
    ManualClock clock;
    ScriptedProbe p{clock};
    p.answer = refused;
    p.check_takes = 3000ms;  // as long as the health check's own limit

    auto result = wait_for_core_ready(clock, p.probe());
    ASSERT_FALSE(result.ok());
    using ms = std::chrono::milliseconds;
    EXPECT_EQ(p.attempts, (std::vector<ms>{ms(0), ms(3100), ms(6300), ms(9700), ms(13500)}));
}

TEST(ReadinessWait, ReportsTheAttemptThatSucceeded) {
    ManualClock clock;
    ScriptedProbe p{clock};
    p.answer = [](std::size_t n) -> AppResult<std::string> {
        if (n < 3) return fail(AppError::core_start_timeout());
        return std::string("v1.19.0");
    };
    // Gives the 306 ms in the final message: three checks of 2 ms plus waits of 100 and 200 ms.
    p.check_takes = 2ms;
    LogCapture log;

    auto result = wait_for_core_ready(clock, p.probe());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), "v1.19.0");
    EXPECT_EQ(log.messages().back(), "Mihomo core ready after 3 attempts (306ms), version: v1.19.0");
    // Index 0 is the opening "Waiting for" line, so the first failure is at index 1.
    EXPECT_EQ(log.messages()[1], "Health check attempt 1 failed: Core did not become ready in time, retrying in 100ms");
}

TEST(ReadinessWait, AnAbortEndsTheWaitBeforeTheNextAttempt) {
    ManualClock clock;
    ScriptedProbe p{clock};
    utils::StopSignal abort;
    // The signal is raised inside the second attempt. That attempt still finishes, and the size of
    // 2 below shows no third one follows.
    p.answer = [&](std::size_t n) -> AppResult<std::string> {
        if (n == 2) abort.set();
        return fail(AppError::core_start_timeout());
    };
    auto result = wait_for_core_ready(clock, p.probe(), &abort);
    ASSERT_FALSE(result.ok());
    // An aborted wait returns the same error as a timeout, so callers cannot tell the two apart by
    // the error.
    EXPECT_EQ(result.error(), AppError::core_start_timeout());
    EXPECT_EQ(p.attempts.size(), 2u);
}

TEST(CoreStatusForms, JsonAndDebugText) {
    // A default status writes version and uptime as null instead of leaving the keys out.
    EXPECT_EQ(status_to_json(CoreStatus{}).dump(),
              R"({"running":false,"mode":"NotRunning","version":null,"uptime":null})");
    const CoreStatus running{true, CoreMode::Sidecar, "v1", 12};
    EXPECT_EQ(status_to_json(running).dump(), R"({"running":true,"mode":"Sidecar","version":"v1","uptime":12})");
    EXPECT_EQ(debug_text(running),
              R"(CoreStatus { running: true, mode: Sidecar, version: Some("v1"), uptime: Some(12) })");
    EXPECT_EQ(debug_text(CoreStatus{}), "CoreStatus { running: false, mode: NotRunning, version: None, uptime: None }");
}

}  // namespace
}  // namespace tavrel::core
