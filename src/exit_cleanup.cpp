#include "exit_cleanup.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace tavrel {
namespace {
constexpr std::string_view kTarget = utils::log_target::kRoot;
}  // namespace

// Shared with the cleanup thread, which may outlive the wait when a step hangs.
struct ExitCleanup::Progress {
    std::mutex mutex;
    std::vector<std::string> finished;
    std::optional<std::string> running;
    utils::StopSignal done;
};

void ExitCleanup::add_step(ExitPhase phase, std::string name, Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(Entry{phase, std::move(name), std::move(step)});
}

std::vector<std::string> ExitCleanup::finished_steps() const {
    std::shared_ptr<Progress> progress;
    {
        std::lock_guard lock(mutex_);
        progress = progress_;
    }
    if (!progress) return {};
    std::lock_guard lock(progress->mutex);
    return progress->finished;
}

ExitCleanup::Outcome ExitCleanup::run(utils::Clock& clock, utils::Clock::Duration bound) {
    if (ran_.exchange(true)) return Outcome::AlreadyRan;

    TLOG_INFO(kTarget, "Application exiting, cleaning up...");

    std::vector<Entry> steps;
    auto progress = std::make_shared<Progress>();
    {
        std::lock_guard lock(mutex_);
        steps = steps_;
        progress_ = progress;
    }
    std::stable_sort(steps.begin(), steps.end(), [](const Entry& a, const Entry& b) { return a.phase < b.phase; });
    // Decided once, up front: a step of an earlier phase must not change what a later one does.
    const bool clear_proxy = system_proxy_switched_on();

    auto body = [steps = std::move(steps), progress, clear_proxy] {
        for (const Entry& e : steps) {
            if (e.phase == ExitPhase::ClearSystemProxy && !clear_proxy) continue;
            {
                std::lock_guard lock(progress->mutex);
                progress->running = e.name;
            }
            try {
                if (e.step) e.step();
            } catch (const std::exception& ex) {
                TLOG_WARN(kTarget, fmt::format("Exit step {} failed: {}", e.name, ex.what()));
            } catch (...) {
                TLOG_WARN(kTarget, fmt::format("Exit step {} failed", e.name));
            }
            std::lock_guard lock(progress->mutex);
            progress->running.reset();
            progress->finished.push_back(e.name);
        }
        progress->done.set();
    };

    // The steps run on a thread of their own so they never wait on the caller's thread (the event
    // loop's), which is blocked here until they are done.
    try {
        std::thread(body).detach();
    } catch (const std::system_error&) {
        // No thread to be had at exit: clean up on this one, unbounded, rather than not at all.
        body();
    }

    if (!progress->done.wait_for(bound, clock)) {
        std::string running;
        {
            std::lock_guard lock(progress->mutex);
            running = progress->running.value_or("(not started)");
        }
        TLOG_WARN(kTarget, fmt::format("Cleanup did not finish within {}; exiting while {} is still running",
                                       utils::duration_text(bound), running));
        return Outcome::TimedOut;
    }
    TLOG_INFO(kTarget, "Cleanup completed");
    return Outcome::Completed;
}

}  // namespace tavrel
