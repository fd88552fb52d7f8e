/*
 * Exercises the helpers in tavrel::utils: the real and manual clocks, the one-shot stop signal,
 * the shared thread pools and the repeating interval. Jobs and ticks run on other threads, so the
 * tests hand results back through atomics and poll them with a bounded wait before asserting. The
 * pools, their thread count and the task error handler are process-wide, so tests that install a
 * handler or a count reset it with nullptr or 0 afterwards. Locals captured by an interval are
 * declared before it, so the interval is destroyed first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/clock.hpp"
#include "utils/runtime.hpp"

using namespace std::chrono_literals;
using tavrel::utils::Interval;
using tavrel::utils::ManualClock;
using tavrel::utils::StopSignal;

namespace {

// Waits (bounded) for a condition set by another thread; a generous limit that only a broken
// implementation reaches.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 2000ms) {
    // The deadline is taken from the steady clock, so a change of wall time cannot stretch or cut
    // the wait. The predicate is tried before the deadline is looked at, so a condition that
    // already holds succeeds even with a limit of zero.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

TEST(RuntimeClock, ManualClockMovesOnlyWhenToldOrSleptOn) {
    ManualClock clock;
    const auto s0 = clock.steady_now();
    const auto w0 = clock.system_now();
    // A manual clock starts at a fixed wall time, so timestamps made from it are the same on every
    // run.
    EXPECT_EQ(w0.time_since_epoch(), std::chrono::seconds(1704067200));
    EXPECT_EQ(clock.steady_now(), s0);

    clock.sleep_for(5s);
    clock.advance(250ms);
    clock.advance(-1s);  // ignored: steady time never goes back
    // 5s slept plus 250ms advanced gives 5250ms; the negative step adds nothing. Both clocks move
    // by the same amount.
    EXPECT_EQ(clock.steady_now() - s0, 5250ms);
    EXPECT_EQ(clock.system_now() - w0, 5250ms);
    // The list records sleeps alone: neither call to advance shows up in it.
    EXPECT_EQ(clock.sleeps(), (std::vector<ManualClock::Duration>{5s}));

    const auto later = w0 + std::chrono::hours(48);
    clock.set_system(later);
    EXPECT_EQ(clock.system_now(), later);
    EXPECT_EQ(clock.steady_now() - s0, 5250ms);  // the wall clock alone moved
}

TEST(RuntimeClock, ManualClockIsThreadSafe) {
    ManualClock clock;
    const auto s0 = clock.steady_now();
    std::vector<std::thread> threads;
    // Four threads each sleep 1000 times for 1ms. If updates could overwrite one another, the
    // total would fall short of 4000ms or the count short of 4000.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 1000; ++j) clock.sleep_for(1ms);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(clock.steady_now() - s0, 4000ms);
    EXPECT_EQ(clock.sleep_count(), 4000u);
}

TEST(RuntimeClock, RealClockAdvances) {
    auto& clock = tavrel::utils::real_clock();
    EXPECT_TRUE(clock.is_real());
    auto a = clock.steady_now();
    clock.sleep_for(1ms);
    // A real sleep may overrun but must not return early, hence a lower bound and no upper one.
    EXPECT_GE(clock.steady_now() - a, 1ms);
}

TEST(RuntimeStopSignal, SetOnceWaitAndQuery) {
    StopSignal stop;
    EXPECT_FALSE(stop.is_set());
    // No thread sets the signal yet, so false here means that the wait timed out.
    EXPECT_FALSE(stop.wait_for(1ms));

    ManualClock clock;
    auto s0 = clock.steady_now();
    EXPECT_FALSE(stop.wait_for(30s, clock));  // the manual clock moves instead of blocking
    EXPECT_EQ(clock.steady_now() - s0, 30s);

    std::thread setter([&] { EXPECT_TRUE(stop.set()); });
    // This wait has no limit and returns once the other thread has set the signal. The join is
    // still needed, because a joinable std::thread must not be destroyed.
    stop.wait();
    setter.join();
    EXPECT_TRUE(stop.is_set());
    EXPECT_FALSE(stop.set());  // one-shot
    EXPECT_TRUE(stop.wait_for(1h));
    EXPECT_TRUE(stop.wait_for(1h, clock));
    EXPECT_EQ(clock.steady_now() - s0, 30s);  // already set: no sleep
}

TEST(RuntimeStopSignal, SubscribersRunOnceAndCanLeave) {
    StopSignal stop;
    int a = 0, b = 0;
    stop.subscribe([&] { ++a; });
    auto id = stop.subscribe([&] { ++b; });
    // Leaving before the signal is set keeps b at 0, while a still gets its single call from the
    // first set.
    stop.unsubscribe(id);
    stop.set();
    stop.set();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    int late = 0;
    stop.subscribe([&] { ++late; });  // already set: runs at once
    EXPECT_EQ(late, 1);
}

TEST(RuntimePools, SpawnRunsOnAnotherThread) {
    std::atomic<bool> done{false};
    std::thread::id where;
    tavrel::utils::spawn([&] {
        where = std::this_thread::get_id();
        // The flag is stored after the plain thread id. A reader that sees true therefore also
        // sees the id, with no lock; swapping the two lines would make the read of it a data race.
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_NE(where, std::this_thread::get_id());
    EXPECT_GE(tavrel::utils::runtime_threads(), 2u);
}

TEST(RuntimePools, SpawnedExceptionGoesToTheHandler) {
    std::atomic<bool> reported{false};
    std::string what;
    // The handler runs on a pool thread and receives a view, so the text is copied into a string
    // before the flag announces it.
    tavrel::utils::set_task_error_handler([&](std::string_view w) {
        what = std::string(w);
        reported = true;
    });
    tavrel::utils::spawn([] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(eventually([&] { return reported.load(); }));
    EXPECT_EQ(what, "boom");
    // The handler refers to locals of this test, so it is removed before they go out of scope.
    tavrel::utils::set_task_error_handler(nullptr);
    // The pool survived.
    EXPECT_EQ(tavrel::utils::run_blocking([] { return 7; }), 7);
}

TEST(RuntimePools, RunBlockingReturnsValuesAndPropagatesExceptions) {
    EXPECT_EQ(tavrel::utils::run_blocking([] { return std::string("value"); }), "value");
    EXPECT_NE(tavrel::utils::run_blocking([] { return std::this_thread::get_id(); }), std::this_thread::get_id());

    int side = 0;
    // A plain int is enough: run_blocking returns after the job has ended, so the write is visible
    // here.
    tavrel::utils::run_blocking([&] { side = 3; });
    EXPECT_EQ(side, 3);

    EXPECT_THROW(tavrel::utils::run_blocking([]() -> int { throw std::invalid_argument("bad"); }),
                 std::invalid_argument);

    auto fut = tavrel::utils::run_blocking_async([] { return 41 + 1; });
    EXPECT_EQ(fut.get(), 42);
    // The exception is kept in the future and thrown by get(), not by the call that queued the
    // job.
    auto bad = tavrel::utils::run_blocking_async([] { throw std::out_of_range("x"); });
    EXPECT_THROW(bad.get(), std::out_of_range);

    // Move-only captures are fine.
    auto p = std::make_unique<int>(9);
    EXPECT_EQ(tavrel::utils::run_blocking([p = std::move(p)] { return *p; }), 9);
}

TEST(RuntimePools, NestedRunBlockingDoesNotDeadlock) {
    // Many blocking jobs each waiting on a nested one would exhaust a fixed pool if nested calls
    // queued behind them; they run inline instead.
    std::vector<std::future<int>> futures;
    // Twice as many outer jobs as blocking threads, so every thread can be held by a job that is
    // waiting for its nested one.
    for (std::size_t i = 0; i < tavrel::utils::blocking_threads() * 2; ++i) {
        futures.push_back(tavrel::utils::run_blocking_async(
            [i] { return tavrel::utils::run_blocking([i] { return static_cast<int>(i); }); }));
    }
    for (std::size_t i = 0; i < futures.size(); ++i) {
        // The bounded wait turns a deadlock into a failed assertion; get() alone would hang the
        // test.
        ASSERT_EQ(futures[i].wait_for(5s), std::future_status::ready);
        EXPECT_EQ(futures[i].get(), static_cast<int>(i));
    }
}

TEST(RuntimeInterval, TicksUntilStopped) {
    std::atomic<int> ticks{0};
    Interval interval(5ms, [&] { ++ticks; });
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 3; }));
    interval.stop();
    EXPECT_TRUE(interval.stopped());
    // Read after stop(), when no tick may still be running. The 20ms that follow cover four 5ms
    // periods, enough for a surviving timer to show itself.
    const int after = ticks.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.load(), after);
    interval.stop();  // a second stop is harmless
}

TEST(RuntimeInterval, FirstTickImmediately) {
    std::atomic<int> ticks{0};
    // The 10s period is longer than the 2s that eventually() waits, so the tick seen can only be
    // the immediate one.
    Interval interval(
        10s, [&] { ++ticks; }, Interval::FirstTick::Immediately);
    ASSERT_TRUE(eventually([&] { return ticks.load() == 1; }));
}

TEST(RuntimeInterval, StopWaitsForARunningTick) {
    std::atomic<bool> in_tick{false};
    std::atomic<bool> finished{false};
    Interval interval(1ms, [&] {
        in_tick = true;
        std::this_thread::sleep_for(30ms);
        finished = true;
    });
    ASSERT_TRUE(eventually([&] { return in_tick.load(); }));
    // The tick sleeps 30ms between its two flags, so a stop that did not wait for it would very
    // likely return with finished still false.
    interval.stop();
    EXPECT_TRUE(finished.load());
}

TEST(RuntimeInterval, StopFromInsideTheCallback) {
    std::atomic<int> ticks{0};
    std::unique_ptr<Interval> interval;
    // The first tick may start before make_unique has returned and interval has been assigned. The
    // callback spins on this flag so that it does not use the pointer too early.
    std::atomic<bool> ready{false};
    interval = std::make_unique<Interval>(1ms, [&] {
        while (!ready) std::this_thread::yield();
        if (++ticks == 2) interval->stop();
    });
    ready = true;
    ASSERT_TRUE(eventually([&] { return interval->stopped(); }));
    interval.reset();  // joins nothing: the tick that stopped it has ended or ends on its own
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ticks.load(), 2);
}

TEST(RuntimeInterval, ExceptionInTickKeepsTicking) {
    std::atomic<int> ticks{0};
    tavrel::utils::set_task_error_handler([](std::string_view) {});
    Interval interval(1ms, [&] {
        ++ticks;
        throw std::runtime_error("tick failed");
    });
    // A third tick proves that the exceptions thrown by the earlier ones did not end the interval.
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 3; }));
    interval.stop();
    tavrel::utils::set_task_error_handler(nullptr);
}

TEST(RuntimePools, ShutdownStopsIntervalsAndPoolsComeBack) {
    std::atomic<int> ticks{0};
    Interval interval(1ms, [&] { ++ticks; });
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 1; }));
    tavrel::utils::shutdown_runtime();
    EXPECT_TRUE(interval.stopped());
    const int after = ticks.load();
    // Used again, the pools are created anew.
    EXPECT_EQ(tavrel::utils::run_blocking([] { return 5; }), 5);
    std::atomic<bool> spawned{false};
    tavrel::utils::spawn([&] { spawned = true; });
    EXPECT_TRUE(eventually([&] { return spawned.load(); }));
    // Bringing the pools back does not restart an interval that the shutdown stopped.
    EXPECT_EQ(ticks.load(), after);
}

// Work that waits on other hosts never takes the threads local work runs on: with a two-thread task
// pool and the network pool full of stalled requests, a task still runs at once, and run_blocking
// from a network job runs inline instead of taking a blocking thread.
TEST(RuntimePools, StalledNetworkWaitsLeaveTheTaskPoolFree) {
    tavrel::utils::shutdown_runtime();
    tavrel::utils::set_runtime_threads(2);
    StopSignal release;
    std::atomic<int> waiting{0};
    std::atomic<int> inline_blocking{0};
    // The four extra jobs stay queued while the others hold all the network threads, which shows
    // that the pool really is full.
    const int stalled = static_cast<int>(tavrel::utils::network_threads()) + 4;  // more than it has
    for (int i = 0; i < stalled; ++i) {
        tavrel::utils::spawn_network([&] {
            const auto here = std::this_thread::get_id();
            // Equal thread ids mean that the nested job ran inline. This is counted before waiting
            // goes up, so once waiting reaches the pool size, inline_blocking is final for those
            // jobs.
            if (tavrel::utils::run_blocking([&] { return std::this_thread::get_id(); }) == here) ++inline_blocking;
            ++waiting;
            release.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return waiting.load() == static_cast<int>(tavrel::utils::network_threads()); }));
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> ran{false};
        tavrel::utils::spawn([&] { ran = true; });
        EXPECT_TRUE(eventually([&] { return ran.load(); }, 100ms)) << "round " << round;
        EXPECT_EQ(tavrel::utils::run_blocking([] { return 7; }), 7);
    }
    EXPECT_EQ(inline_blocking.load(), waiting.load());
    release.set();
    // The release frees the threads, the four queued jobs then run straight through, and the count
    // rises from the pool size to the full number.
    ASSERT_TRUE(eventually([&] { return waiting.load() == stalled; }));
    tavrel::utils::shutdown_runtime();
    tavrel::utils::set_runtime_threads(0);
}

// Exit waits for the pools a bounded time: a job that never returns is left behind, the caller
// is told, and the pools come back once that job has ended.
TEST(RuntimePools, ABoundedShutdownGivesUpOnAStuckJobOnly) {
    EXPECT_TRUE(tavrel::utils::shutdown_runtime_within(2000ms)) << "nothing running";

    // Shared with the job, because the job outlives the shutdown that gives up on it and may still
    // be using the signal when this test returns.
    auto release = std::make_shared<StopSignal>();
    std::atomic<bool> started{false};
    tavrel::utils::spawn_network([release, &started] {
        started = true;
        release->wait();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(tavrel::utils::shutdown_runtime_within(50ms));
    // The limit was 50ms; the wide margin allows for a slow machine while still catching an
    // unbounded wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1000ms);
    release->set();
    auto spawned = std::make_shared<std::atomic<bool>>(false);
    // A task is spawned again on each poll, since one handed over before the stuck job has ended
    // may not run. Several can therefore be pending at the end, which is why they hold the flag by
    // shared pointer.
    ASSERT_TRUE(eventually([&] {
        tavrel::utils::spawn([spawned] { *spawned = true; });
        return spawned->load();
    }));
}
