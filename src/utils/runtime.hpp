#pragma once
// The shared runtime: one thread pool for tasks (commands, polling loops, timers), a second one for
// blocking work (system calls, child processes, file writes, loopback HTTP), so a slow blocking call
// never starves the task pool, and a third for work that waits on other hosts (panel requests,
// subscription downloads, address lookups, delay tests), so a stalled server never holds a thread
// that local commands need. Boost.Asio stays inside runtime.cpp.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/clock.hpp"

namespace tavrel::utils {

// Runs `task` on the shared task pool and returns at once. An exception escaping the task is
// caught and handed to the task error handler (stderr unless set_task_error_handler was called).
void spawn(std::function<void()> task);

// Runs `task` on the network pool and returns at once: for work that waits on another host, however
// long it takes. Failures are reported as for spawn(). From there run_blocking runs inline: the
// thread may block, it is nobody else's.
void spawn_network(std::function<void()> task);

// Where failures of spawned tasks and interval callbacks are reported; the logger installs itself.
void set_task_error_handler(std::function<void(std::string_view what)> handler);

// Stops both pools and joins their threads. Queued work that never started is dropped (a
// run_blocking caller waiting on it gets std::future_error "broken promise"); running work
// finishes first. The pools are created again if used afterwards.
void shutdown_runtime();

// The same, waiting for the threads at most `bound`: false when some work was still running then
// (a thread stuck in a call that ignores every stop). The pools are then left to finish on a thread
// of their own (they can be used again once they have) and a caller that is exiting should end the
// process without running static destructors (std::_Exit).
bool shutdown_runtime_within(std::chrono::milliseconds bound);

// Thread counts, for logs and benchmarks.
std::size_t runtime_threads();
std::size_t blocking_threads();
std::size_t network_threads();

// The task pool's thread count from the next time the pool is made (0: one per core, at least 2).
// For the harness and tests that show what a small machine does.
void set_runtime_threads(std::size_t count);

namespace detail {
// Posts `job` to the blocking pool. Jobs posted while the runtime shuts down are dropped.
void post_blocking(std::function<void()> job);
// True while running a job of the blocking or the network pool: waiting on the pool from there could deadlock,
// so such callers run their work inline.
bool on_blocking_thread();

template <class R, class F>
void fulfil(std::promise<R>& promise, F& f) {
    try {
        if constexpr (std::is_void_v<R>) {
            f();
            promise.set_value();
        } else {
            promise.set_value(f());
        }
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
}
}  // namespace detail

// Runs `f` on the blocking pool; the future yields its result or rethrows its exception.
template <class F>
auto run_blocking_async(F&& f) -> std::future<decltype(f())> {
    using R = decltype(f());
    struct Job {
        std::decay_t<F> fn;
        std::promise<R> promise;
    };
    // std::function needs a copyable callable; the job itself is moved in once and shared.
    auto job = std::make_shared<Job>(Job{std::forward<F>(f), {}});
    auto future = job->promise.get_future();
    if (!detail::on_blocking_thread()) {
        detail::post_blocking([job] { detail::fulfil(job->promise, job->fn); });
    } else {
        detail::fulfil(job->promise, job->fn);
    }
    return future;
}

// Runs `f` on the blocking pool and waits for it; returns its result or rethrows its exception.
// Called from a blocking-pool thread, `f` simply runs inline.
template <class F>
auto run_blocking(F&& f) -> decltype(f()) {
    if (detail::on_blocking_thread()) return f();
    return run_blocking_async(std::forward<F>(f)).get();
}

// A one-shot signal: set once (later calls do nothing), waited on with a time limit, queried at any
// time. Shared between threads through a reference or a shared_ptr; all members are thread-safe.
class StopSignal {
public:
    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Returns true for the call that actually set it.
    bool set();
    bool is_set() const;

    // Waits until set; returns is_set().
    void wait() const;
    bool wait_for(Clock::Duration d) const;
    // The same wait on an injected clock: real time for the real clock; with a manual clock the
    // time just moves on by `d` (sleep_for) unless the signal is already set.
    bool wait_for(Clock::Duration d, Clock& clock) const;

    // Calls `fn` once when the signal gets set (at once, on this thread, if it already is), so
    // blocking waits elsewhere (a socket poll, a child process) can be woken. `fn` runs under the
    // signal's lock: keep it short and do not touch this signal from it. Returns an id for
    // unsubscribe(), which waits for a running call of `fn` to finish.
    std::size_t subscribe(std::function<void()> fn) const;
    void unsubscribe(std::size_t id) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
    mutable std::size_t next_id_ = 1;
    mutable std::vector<std::pair<std::size_t, std::function<void()>>> subscribers_;
};

// Runs a callback every `period` on the task pool until stopped. Ticks never overlap; a tick that
// runs late pushes the next one back rather than firing a burst. stop() is one-shot, cancels the
// timer and waits for a running tick to finish, except when called from inside the callback.
// The destructor stops.
class Interval {
public:
    enum class FirstTick { AfterPeriod, Immediately };

    Interval(std::chrono::milliseconds period, std::function<void()> callback,
             FirstTick first = FirstTick::AfterPeriod);
    ~Interval();
    Interval(const Interval&) = delete;
    Interval& operator=(const Interval&) = delete;

    void stop();
    bool stopped() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavrel::utils
