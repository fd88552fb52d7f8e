#pragma once
// What happens to the machine when the application quits: the application's loops are stopped,
// the system proxy this run switched on is switched off again, then the core is stopped. Each subsystem registers its own step; the
// cleanup runs them on a thread of its own, phase by phase, and gives up waiting after a bound so
// a hung step can never keep the process from ending.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/clock.hpp"

namespace tavrel {

// Steps run phase by phase in this order; within a phase, in registration order.
enum class ExitPhase : std::uint8_t {
    // Every loop the application owns (the account refresh, the event emitters, pollers) is told to
    // stop before anything waits for the runtime's threads: a loop waiting for its next tick would
    // otherwise keep the process alive for good.
    StopLoops,
    // Runs only when this run switched the system proxy on and has not switched it off since:
    // clearing it unconditionally would wipe a proxy the user set up outside the application.
    ClearSystemProxy,
    StopCore,
};

class ExitCleanup {
public:
    using Step = std::function<void()>;
    static constexpr std::chrono::seconds kDefaultBound{10};

    enum class Outcome {
        Completed,  // every step ran to its end
        TimedOut,   // the bound passed first; the remaining steps are left running or unstarted
        AlreadyRan,
    };

    ExitCleanup() = default;
    ExitCleanup(const ExitCleanup&) = delete;
    ExitCleanup& operator=(const ExitCleanup&) = delete;

    // A step swallows its own errors; an exception escaping it is logged and the next step runs.
    void add_step(ExitPhase phase, std::string name, Step step);

    // The system proxy switch reports each change it makes, so the cleanup knows whether the
    // proxy it would clear is this run's.
    void note_system_proxy(bool switched_on) { proxy_on_.store(switched_on, std::memory_order_release); }
    bool system_proxy_switched_on() const { return proxy_on_.load(std::memory_order_acquire); }

    // Logs "Application exiting, cleaning up...", runs the steps on a thread of their own and waits
    // at most `bound` (measured on `clock`), then logs "Cleanup completed" — or, when the bound
    // passed, a warning naming the step still running. Only the first call does anything.
    Outcome run(utils::Clock& clock, utils::Clock::Duration bound);
    Outcome run() { return run(utils::real_clock(), kDefaultBound); }

    // Names of the steps that have finished, in the order they finished (tests, diagnostics).
    std::vector<std::string> finished_steps() const;

private:
    struct Entry {
        ExitPhase phase;
        std::string name;
        Step step;
    };
    struct Progress;

    mutable std::mutex mutex_;
    std::vector<Entry> steps_;
    std::shared_ptr<Progress> progress_;
    std::atomic<bool> proxy_on_{false};
    std::atomic<bool> ran_{false};
};

}  // namespace tavrel
