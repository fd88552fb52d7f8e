/*
 * Supplies the time to code that takes a Clock: the real one passes through to the system, the
 * manual one moves only when told to. Sleeping on the manual clock returns at once and moves both
 * its times forward, so waits can be tested without waiting. Its times and its list of sleeps
 * share one mutex, so several threads may use it.
 */
#include "utils/clock.hpp"

#include <thread>

namespace tavrel::utils {

namespace {

class RealClock final : public Clock {
public:
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    SystemTime system_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(Duration d) override {
        if (d > Duration::zero()) std::this_thread::sleep_for(d);
    }
    bool is_real() const override { return true; }
};

// 2024-01-01T00:00:00Z: a fixed, recognisable start for test stamps.
constexpr std::chrono::seconds kDefaultSystemStart{1704067200};
// Far from zero so code subtracting durations from "now" never goes below the epoch.
constexpr std::chrono::hours kSteadyStart{24 * 365};

}  // namespace

// One instance for the whole process, made on first use; C++ makes that safe between threads.
Clock& real_clock() {
    static RealClock clock;
    return clock;
}

ManualClock::ManualClock() : ManualClock(SystemTime(kDefaultSystemStart)) {}

// The steady time starts at 8760 hours, so subtracting, say, ten minutes still leaves it positive.
ManualClock::ManualClock(SystemTime system_start) : steady_(SteadyTime(kSteadyStart)), system_(system_start) {}

Clock::SteadyTime ManualClock::steady_now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

Clock::SystemTime ManualClock::system_now() const {
    std::lock_guard lock(mutex_);
    return system_;
}

void ManualClock::sleep_for(Duration d) {
    std::lock_guard lock(mutex_);
    // Zero and negative requests are recorded too, though they move nothing: sleeps of 500 ms and
    // 0 leave two entries and clocks 500 ms ahead.
    sleeps_.push_back(d);
    if (d > Duration::zero()) {
        steady_ += d;
        system_ += std::chrono::duration_cast<SystemTime::duration>(d);
    }
}

// Moves time without adding to sleeps_, so sleep_count() still counts just the calls to
// sleep_for().
void ManualClock::advance(Duration d) {
    if (d <= Duration::zero()) return;
    std::lock_guard lock(mutex_);
    steady_ += d;
    system_ += std::chrono::duration_cast<SystemTime::duration>(d);
}

// Leaves the steady time alone, as a change of the system's date would.
void ManualClock::set_system(SystemTime t) {
    std::lock_guard lock(mutex_);
    system_ = t;
}

std::vector<Clock::Duration> ManualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::size_t ManualClock::sleep_count() const {
    std::lock_guard lock(mutex_);
    return sleeps_.size();
}

}  // namespace tavrel::utils
