#include "utils/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace asio = boost::asio;

namespace tavrel::utils {

namespace {

std::atomic<std::size_t> g_task_threads{0};

std::size_t task_thread_count() {
    if (const std::size_t set = g_task_threads.load(std::memory_order_relaxed); set > 0) return set;
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// Blocking jobs sit in system calls or on the network (a never-ending stream holds one for good),
// so this pool is much larger than the core count; idle threads cost only address space.
std::size_t blocking_thread_count() {
    return std::max<std::size_t>(16, 4 * std::size_t{std::thread::hardware_concurrency()});
}

// Each request to another host holds one of these for as long as the host takes (a panel may
// answer after its 15 s limit, a page may fire twenty requests at once): larger again.
std::size_t network_thread_count() {
    return std::max<std::size_t>(32, 8 * std::size_t{std::thread::hardware_concurrency()});
}

struct Runtime {
    std::mutex mutex;
    std::shared_ptr<asio::thread_pool> tasks;
    std::shared_ptr<asio::thread_pool> blocking;
    std::shared_ptr<asio::thread_pool> network;
    bool shutting_down = false;

    std::mutex handler_mutex;
    std::function<void(std::string_view)> error_handler;

    // Intervals alive, so shutdown can drop their timers before the pool they belong to.
    std::mutex intervals_mutex;
    std::vector<std::weak_ptr<Interval::State>> intervals;

    ~Runtime();
};

Runtime& runtime() {
    static Runtime rt;
    return rt;
}

std::shared_ptr<asio::thread_pool> task_pool() {
    auto& rt = runtime();
    std::lock_guard lock(rt.mutex);
    if (rt.shutting_down) return nullptr;
    if (!rt.tasks) rt.tasks = std::make_shared<asio::thread_pool>(task_thread_count());
    return rt.tasks;
}

std::shared_ptr<asio::thread_pool> blocking_pool() {
    auto& rt = runtime();
    std::lock_guard lock(rt.mutex);
    if (rt.shutting_down) return nullptr;
    if (!rt.blocking) rt.blocking = std::make_shared<asio::thread_pool>(blocking_thread_count());
    return rt.blocking;
}

std::shared_ptr<asio::thread_pool> network_pool() {
    auto& rt = runtime();
    std::lock_guard lock(rt.mutex);
    if (rt.shutting_down) return nullptr;
    if (!rt.network) rt.network = std::make_shared<asio::thread_pool>(network_thread_count());
    return rt.network;
}

void report_task_error(std::string_view what) {
    auto& rt = runtime();
    std::function<void(std::string_view)> handler;
    {
        std::lock_guard lock(rt.handler_mutex);
        handler = rt.error_handler;
    }
    if (handler) {
        try {
            handler(what);
            return;
        } catch (...) {}
    }
    std::fprintf(stderr, "background task failed: %.*s\n", static_cast<int>(what.size()), what.data());
}

void run_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        report_task_error(e.what());
    } catch (...) {
        report_task_error("unknown exception");
    }
}

thread_local bool t_in_blocking_job = false;

}  // namespace

void spawn(std::function<void()> task) {
    if (!task) return;
    auto pool = task_pool();
    if (!pool) return;
    asio::post(*pool, [task = std::move(task)] { run_guarded(task); });
}

void spawn_network(std::function<void()> task) {
    if (!task) return;
    auto pool = network_pool();
    if (!pool) return;
    asio::post(*pool, [task = std::move(task)] {
        t_in_blocking_job = true;
        run_guarded(task);
        t_in_blocking_job = false;
    });
}

void set_task_error_handler(std::function<void(std::string_view what)> handler) {
    auto& rt = runtime();
    std::lock_guard lock(rt.handler_mutex);
    rt.error_handler = std::move(handler);
}

std::size_t runtime_threads() { return task_thread_count(); }
std::size_t blocking_threads() { return blocking_thread_count(); }
std::size_t network_threads() { return network_thread_count(); }

void set_runtime_threads(std::size_t count) { g_task_threads.store(count, std::memory_order_relaxed); }

namespace detail {

void post_blocking(std::function<void()> job) {
    auto pool = blocking_pool();
    if (!pool) return;  // dropping the job breaks its promise, which wakes the waiter
    asio::post(*pool, [job = std::move(job)] {
        t_in_blocking_job = true;
        job();  // run_blocking_async's jobs never throw: exceptions go into their promise
        t_in_blocking_job = false;
    });
}

bool on_blocking_thread() { return t_in_blocking_job; }

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// StopSignal

bool StopSignal::set() {
    std::lock_guard lock(mutex_);
    if (set_) return false;
    set_ = true;
    for (auto& [id, fn] : subscribers_) {
        try {
            fn();
        } catch (...) {}
    }
    subscribers_.clear();
    cv_.notify_all();
    return true;
}

bool StopSignal::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

void StopSignal::wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return set_; });
}

bool StopSignal::wait_for(Clock::Duration d) const {
    std::unique_lock lock(mutex_);
    if (d <= Clock::Duration::zero()) return set_;
    return cv_.wait_for(lock, d, [this] { return set_; });
}

bool StopSignal::wait_for(Clock::Duration d, Clock& clock) const {
    if (clock.is_real()) return wait_for(d);
    if (is_set()) return true;
    clock.sleep_for(d);
    return is_set();
}

std::size_t StopSignal::subscribe(std::function<void()> fn) const {
    std::unique_lock lock(mutex_);
    std::size_t id = next_id_++;
    if (set_) {
        if (fn) fn();
        return id;
    }
    if (fn) subscribers_.emplace_back(id, std::move(fn));
    return id;
}

void StopSignal::unsubscribe(std::size_t id) const {
    // Subscribers run under the lock, so taking it also waits for a running call.
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [id](const auto& s) { return s.first == id; });
}

// ---------------------------------------------------------------------------------------------
// Interval

struct Interval::State : std::enable_shared_from_this<Interval::State> {
    std::mutex mutex;
    std::condition_variable idle;
    bool stopped = false;
    bool running = false;
    std::thread::id tick_thread;
    std::chrono::milliseconds period{0};
    std::function<void()> callback;
    // The pool is kept alive as long as its timer: the timer must go first.
    std::shared_ptr<asio::thread_pool> pool;
    std::unique_ptr<asio::steady_timer> timer;
    std::chrono::steady_clock::time_point deadline;

    void arm_locked() {
        if (!timer) return;
        timer->expires_at(deadline);
        timer->async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->on_timer(ec); });
    }

    void on_timer(const boost::system::error_code& ec) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex);
            if (ec || stopped || !timer) return;
            running = true;
            tick_thread = std::this_thread::get_id();
            fn = callback;
        }
        run_guarded(fn);
        std::lock_guard lock(mutex);
        running = false;
        tick_thread = {};
        idle.notify_all();
        if (stopped) {
            callback = nullptr;
            return;
        }
        auto now = std::chrono::steady_clock::now();
        deadline += period;
        if (deadline <= now) deadline = now + period;
        arm_locked();
    }

    // Called once the pool's threads are joined: nothing runs, the timer can go.
    void drop_timer() {
        std::lock_guard lock(mutex);
        stopped = true;
        timer.reset();
        callback = nullptr;
        pool.reset();
    }
};

Interval::Interval(std::chrono::milliseconds period, std::function<void()> callback, FirstTick first)
    : state_(std::make_shared<State>()) {
    state_->period = std::max(period, std::chrono::milliseconds(1));
    state_->callback = std::move(callback);
    state_->pool = task_pool();
    if (!state_->pool || !state_->callback) {
        state_->stopped = true;
        state_->pool.reset();
        return;
    }
    state_->timer = std::make_unique<asio::steady_timer>(state_->pool->get_executor());
    {
        auto& rt = runtime();
        std::lock_guard lock(rt.intervals_mutex);
        std::erase_if(rt.intervals, [](const auto& w) { return w.expired(); });
        rt.intervals.push_back(state_);
    }
    std::lock_guard lock(state_->mutex);
    state_->deadline = std::chrono::steady_clock::now() +
                       (first == FirstTick::Immediately ? std::chrono::milliseconds(0) : state_->period);
    state_->arm_locked();
}

Interval::~Interval() { stop(); }

void Interval::stop() {
    std::unique_lock lock(state_->mutex);
    state_->stopped = true;
    if (state_->timer) state_->timer->cancel();
    if (state_->running && state_->tick_thread == std::this_thread::get_id()) return;
    state_->idle.wait(lock, [this] { return !state_->running; });
    state_->callback = nullptr;
}

bool Interval::stopped() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
}

// ---------------------------------------------------------------------------------------------
// Shutdown

namespace {

struct Pools {
    std::shared_ptr<asio::thread_pool> tasks, blocking, network;
};

// Takes the pools out of the runtime; nothing new is accepted until finish_shutdown.
std::optional<Pools> begin_shutdown() {
    auto& rt = runtime();
    std::lock_guard lock(rt.mutex);
    if (rt.shutting_down) return std::nullopt;
    rt.shutting_down = true;
    return Pools{std::move(rt.tasks), std::move(rt.blocking), std::move(rt.network)};
}

void join_pools(Pools& pools) {
    auto& rt = runtime();
    // Work that waits (blocking, network) first: a task waiting on it then gets its result or a
    // broken promise, and the task pool can drain.
    for (auto* pool : {&pools.network, &pools.blocking}) {
        if (*pool) {
            (*pool)->stop();
            (*pool)->join();
            pool->reset();
        }
    }
    if (pools.tasks) {
        pools.tasks->stop();
        pools.tasks->join();
    }
    std::vector<std::shared_ptr<Interval::State>> live;
    {
        std::lock_guard lock(rt.intervals_mutex);
        for (auto& w : rt.intervals) {
            if (auto s = w.lock()) live.push_back(std::move(s));
        }
        rt.intervals.clear();
    }
    for (auto& s : live) s->drop_timer();
    live.clear();
    pools.tasks.reset();  // destroys queued handlers, which may hold the last reference to a state
}

void finish_shutdown() {
    auto& rt = runtime();
    std::lock_guard lock(rt.mutex);
    rt.shutting_down = false;
}

}  // namespace

void shutdown_runtime() {
    auto pools = begin_shutdown();
    if (!pools) return;
    join_pools(*pools);
    finish_shutdown();
}

bool shutdown_runtime_within(std::chrono::milliseconds bound) {
    auto pools = begin_shutdown();
    if (!pools) return true;
    // The pools are stopped first, so a thread that is free takes no new work; the join itself
    // waits on a thread of its own, which is left behind when a job never returns.
    for (auto* pool : {&pools->tasks, &pools->blocking, &pools->network}) {
        if (*pool) (*pool)->stop();
    }
    auto done = std::make_shared<StopSignal>();
    auto shared = std::make_shared<Pools>(std::move(*pools));
    try {
        std::thread([shared, done] {
            join_pools(*shared);
            finish_shutdown();
            done->set();
        }).detach();
    } catch (const std::system_error&) {
        join_pools(*shared);
        finish_shutdown();
        done->set();
    }
    return done->wait_for(bound);
}

Runtime::~Runtime() {
    // The process is exiting without an explicit shutdown_runtime(): still join the threads so
    // none runs while statics are destroyed.
    std::shared_ptr<asio::thread_pool> t, b, n;
    {
        std::lock_guard lock(mutex);
        t = std::move(tasks);
        b = std::move(blocking);
        n = std::move(network);
    }
    for (auto* pool : {&n, &b}) {
        if (*pool) {
            (*pool)->stop();
            (*pool)->join();
        }
    }
    if (t) {
        t->stop();
        t->join();
    }
    std::lock_guard lock(intervals_mutex);
    for (auto& w : intervals) {
        if (auto s = w.lock()) s->drop_timer();
    }
}

}  // namespace tavrel::utils
