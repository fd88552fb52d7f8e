#pragma once
// Time as a dependency: code that waits or stamps times takes a Clock, so tests drive time by hand
// instead of sleeping.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tavrel::utils {

class Clock {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using SystemTime = std::chrono::system_clock::time_point;
    using Duration = std::chrono::nanoseconds;

    virtual ~Clock() = default;

    // Monotonic time, for measuring durations and deadlines.
    virtual SteadyTime steady_now() const = 0;
    // Wall-clock time, for stamps shown to people or written to records.
    virtual SystemTime system_now() const = 0;
    // Blocks the calling thread for `d` (the real clock) or just moves time on (a manual clock).
    virtual void sleep_for(Duration d) = 0;

    // True for the process clock; waits that can also be woken (see StopSignal) use real time only
    // when this is true.
    virtual bool is_real() const { return false; }
};

// The process clock: std::chrono::steady_clock, system_clock and std::this_thread::sleep_for.
Clock& real_clock();

// A clock for tests. It starts at a fixed point and only moves when told to, or when someone
// sleeps on it: sleep_for returns at once after moving both times forward by the slept duration.
// Every member is thread-safe.
class ManualClock final : public Clock {
public:
    // Starts the steady time at an arbitrary fixed point and the system time at `system_start`
    // (2024-01-01T00:00:00Z unless given).
    ManualClock();
    explicit ManualClock(SystemTime system_start);

    SteadyTime steady_now() const override;
    SystemTime system_now() const override;
    void sleep_for(Duration d) override;

    // Moves both times forward by `d` (negative durations are ignored: steady time never goes back).
    void advance(Duration d);
    // Sets the wall clock alone, e.g. to simulate the user changing the system time.
    void set_system(SystemTime t);

    // What sleepers asked for, in order, so tests can check back-off and polling periods.
    std::vector<Duration> sleeps() const;
    std::size_t sleep_count() const;

private:
    mutable std::mutex mutex_;
    SteadyTime steady_;
    SystemTime system_;
    std::vector<Duration> sleeps_;
};

}  // namespace tavrel::utils
