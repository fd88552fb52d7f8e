#include "core/manager.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/lookup.hpp"
#include "platform/child_process.hpp"
#include "shell/shell.hpp"
#include "utils/locked.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace tavrel::core {

namespace fs = std::filesystem;
using utils::duration_text;
using utils::Locked;

namespace {

constexpr std::string_view kTarget = utils::log_target::kCoreManager;
// The core's own output is logged under the core's name.
constexpr std::string_view kOutputTarget = utils::log_target::kMihomo;
// How long a stop waits for the killed process to be gone, so its ports are free for the next
// start.
constexpr std::chrono::milliseconds kKillWait{2000};

std::string quoted(const fs::path& p) { return utils::debug_quote(p.string()); }

std::string trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// What mihomo writes when its controller cannot take its address. It keeps running without one, so
// the readiness wait would only run out; and whatever else holds the address must not be taken
// for the core.
constexpr std::string_view kControllerListenError = "External controller listen error: ";

// The reason in such a line ("listen tcp 127.0.0.1:9090: bind: address already in use"), if it is one.
std::optional<std::string> controller_listen_failure(std::string_view line) {
    const auto at = line.find(kControllerListenError);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view reason = line.substr(at + kControllerListenError.size());
    if (!reason.empty() && reason.back() == '"') reason.remove_suffix(1);  // the end of msg="..."
    return trim(reason);
}

// What a start learns of its child while it waits for the controller: whether and how it ended, and
// its last line of output (error output preferred), so a core that dies on start says why; and
// whether its controller failed to listen.
struct ChildWatch {
    utils::StopSignal ended;
    utils::StopSignal controller_failed;
    std::mutex mutex;
    std::optional<platform::ChildTermination> termination;
    std::string last_stderr;
    std::string last_stdout;
    std::string controller_error;

    AppError controller_error_value() {
        std::lock_guard lock(mutex);
        return AppError::make(AppError::Kind::CoreProcess, "core controller cannot listen", controller_error);
    }

    AppError exited_error() {
        std::lock_guard lock(mutex);
        std::string how = "core exited";
        if (termination && termination->code)
            how = fmt::format("core exited with code {}", *termination->code);
        else if (termination && termination->signal)
            how = fmt::format("core was ended by signal {}", *termination->signal);
        std::string line = !last_stderr.empty() ? last_stderr : last_stdout;
        if (line.empty()) line = "no output";
        return AppError::make(AppError::Kind::CoreProcess, std::move(how), std::move(line));
    }
};

// The child in the slot, with the number of the start that spawned it.
struct Slot {
    std::shared_ptr<platform::ChildProcess> child;
    std::uint64_t generation = 0;
};

}  // namespace

struct CoreManager::Impl {
    Impl(shell::SharedAppHandle a, utils::Clock& c, FoldersSource f)
        : app(std::move(a)),
          folders(std::move(f)),
          clock(&c),
          client(CoreApiClient::create(kDefaultControllerUrl, std::nullopt)) {}

    std::weak_ptr<Impl> self;
    const shell::SharedAppHandle app;
    const FoldersSource folders;
    utils::Clock* clock;
    // Held for the whole of a start, stop, restart or shutdown.
    std::mutex operation;
    utils::StopSignal shutting_down;
    std::atomic<std::uint64_t> next_generation{1};
    fs::path core_pid_path;  // of the last start; written under the operation lock
    // The abort of the start in its readiness wait, if any: a stop sets it so the start gives up at
    // once instead of holding the operation lock until its limit.
    std::mutex start_abort_mutex;
    std::shared_ptr<utils::StopSignal> start_abort;
    std::atomic<std::uint64_t> stops{0};

    void cancel_start() {
        std::lock_guard lock(start_abort_mutex);
        if (start_abort) start_abort->set();
    }

    Locked<Slot> slot;
    Locked<std::optional<utils::Clock::SteadyTime>> started_at;
    Locked<CoreMode> mode{CoreMode::NotRunning};
    Locked<CoreApiClient> client;
    Locked<std::optional<CoreManager::Launch>> running;
    Locked<std::function<void()>> exit_listener;  // empty until the owner sets one
    Locked<std::optional<AppError>> last_exit;    // why the last core that ended on its own ended

    AppResult<std::string> probe() const {
        return client.read([](const CoreApiClient& c) -> AppResult<std::string> {
            auto v = health_check(c);
            if (!v.ok()) return fail(std::move(v).error());
            return std::move(v).value().version;
        });
    }

    void stop_locked();
    AppResult<Unit> start_locked(const fs::path& executable, const fs::path& config, std::uint64_t since);
    static void on_child_event(const std::weak_ptr<Impl>& weak, std::uint64_t generation,
                               const std::shared_ptr<ChildWatch>& watch, const platform::ChildEvent& event);
    void child_exited(std::uint64_t generation, AppError why);
};

std::string_view mode_name(CoreMode mode) {
    switch (mode) {
        case CoreMode::Service: return "Service";
        case CoreMode::Sidecar: return "Sidecar";
        case CoreMode::NotRunning: return "NotRunning";
    }
    return "NotRunning";
}

namespace {

// A mode by its name: "Service", "Sidecar" or "NotRunning".
struct ModeKind {
    using value_type = CoreMode;
    bool read(const utils::json::Node& n, CoreMode& out, utils::json::ReadContext& ctx) const {
        if (n.type != utils::json::Type::string) return ctx.invalid_type(n, "variant identifier");
        for (CoreMode m : {CoreMode::Service, CoreMode::Sidecar, CoreMode::NotRunning}) {
            if (n.string == mode_name(m)) {
                out = m;
                return true;
            }
        }
        return ctx.fail(
            fmt::format("unknown variant `{}`, expected one of `Service`, `Sidecar`, `NotRunning`", n.string), n.begin);
    }
    void write(CoreMode m, utils::json::Node& out) const {
        out = utils::json::Node::of_string(std::string(mode_name(m)));
    }
};

}  // namespace

const utils::json::Record<CoreStatus>& CoreStatus::json_record() {
    namespace json = utils::json;
    static const json::Record<CoreStatus> r{"CoreStatus",
                                            {
                                                json::field("running", &CoreStatus::running),
                                                json::field("mode", &CoreStatus::mode, ModeKind{}),
                                                json::field("version", &CoreStatus::version),
                                                json::field("uptime", &CoreStatus::uptime),
                                            }};
    return r;
}

nlohmann::ordered_json status_to_json(const CoreStatus& s) { return utils::json::to_ordered_json(s); }

std::string debug_text(const CoreStatus& s) {
    const std::string version = s.version ? fmt::format("Some({})", utils::debug_quote(*s.version)) : "None";
    const std::string uptime = s.uptime ? fmt::format("Some({})", *s.uptime) : "None";
    return fmt::format("CoreStatus {{ running: {}, mode: {}, version: {}, uptime: {} }}", s.running, mode_name(s.mode),
                       version, uptime);
}

AppResult<std::string> wait_for_core_ready(utils::Clock& clock, const HealthProbe& probe,
                                           const utils::StopSignal* abort) {
    const auto start = clock.steady_now();
    std::uint32_t attempts = 0;
    utils::Clock::Duration delay = kReadyFirstDelay;
    TLOG_INFO(kTarget, fmt::format("Waiting for Mihomo core to be ready (timeout: {})", duration_text(kReadyLimit)));
    for (;;) {
        const auto elapsed = clock.steady_now() - start;
        if (elapsed >= kReadyLimit || (abort != nullptr && abort->is_set())) {
            TLOG_ERROR(kTarget, fmt::format("Mihomo core failed to start after {} attempts ({})", attempts,
                                            duration_text(elapsed)));
            return fail(AppError::core_start_timeout());
        }
        ++attempts;
        auto version = probe();
        if (version.ok()) {
            TLOG_INFO(kTarget, fmt::format("Mihomo core ready after {} attempts ({}), version: {}", attempts,
                                           duration_text(clock.steady_now() - start), version.value()));
            return std::move(version).value();
        }
        TLOG_INFO(kTarget, fmt::format("Health check attempt {} failed: {}, retrying in {}", attempts,
                                       version.error().display(), duration_text(delay)));
        if (abort != nullptr) {
            abort->wait_for(delay, clock);
        } else {
            clock.sleep_for(delay);
        }
        delay = std::min<utils::Clock::Duration>(delay * 2, kReadyMaxDelay);
    }
}

// ---------------------------------------------------------------------------------------------
// Operations, each run under the operation lock.

namespace {

// Kills `child` and waits a little for it to be gone; logs with the caller's texts.
void kill_and_log(platform::ChildProcess& child, std::string_view killed_text) {
    const int pid = child.pid();
    auto killed = child.kill();
    if (killed.ok()) {
        TLOG_INFO(kTarget, fmt::format(fmt::runtime(killed_text), pid));
        (void)child.wait_for_exit(kKillWait);
    } else {
        TLOG_WARN(kTarget, fmt::format("Failed to kill sidecar (PID: {}): {}", pid, killed.error()));
    }
}

}  // namespace

void CoreManager::Impl::stop_locked() {
    const CoreMode current = mode.get();
    const bool has_child = slot.read([](const Slot& s) { return s.child != nullptr; });
    if (current == CoreMode::NotRunning && !has_child) return;
    TLOG_INFO(kTarget, "Stopping Mihomo core...");
    auto child = slot.write([](Slot& s) { return std::exchange(s.child, nullptr); });
    if (child) kill_and_log(*child, "Sidecar killed (PID: {})");
    if (child) platform::PidFile{core_pid_path}.clear();
    mode.set(CoreMode::NotRunning);
    started_at.set(std::nullopt);
    TLOG_INFO(kTarget, "Mihomo core stopped");
}

AppResult<Unit> CoreManager::Impl::start_locked(const fs::path& executable, const fs::path& config,
                                                std::uint64_t since) {
    // Armed before anything else: a stop asked for from here on (or already since the start was
    // asked for) cancels this start instead of waiting for it behind the operation lock.
    auto abort = std::make_shared<utils::StopSignal>();
    {
        std::lock_guard lock(start_abort_mutex);
        start_abort = abort;
    }
    struct Disarm {
        Impl* impl;
        ~Disarm() {
            std::lock_guard lock(impl->start_abort_mutex);
            impl->start_abort.reset();
        }
    } disarm{this};
    if (stops.load() != since) abort->set();
    if (abort->is_set()) {
        TLOG_INFO(kTarget, "Core start cancelled before it began");
        return fail(AppError::runtime("Core start cancelled"));
    }
    if (mode.get() != CoreMode::NotRunning || slot.read([](const Slot& s) { return s.child != nullptr; })) {
        TLOG_INFO(kTarget, "Core already running, stopping first...");
        stop_locked();
    }
    TLOG_INFO(kTarget, "Starting Mihomo core via sidecar", {{"config", quoted(config)}});

    std::error_code ec;
    if (!fs::exists(config, ec)) {
        TLOG_ERROR(kTarget, "Config file not found: " + quoted(config));
        return fail(AppError::config_read(config.string()));
    }
    // The core's home is the data folder whichever file it starts on: it reloads only files inside
    // its home, and every file we write for it lies there.
    const fs::path config_dir = core_home_dir(config, folders ? folders().data : std::nullopt);

    if (!app || !app->is_set()) {
        TLOG_ERROR(kTarget, "AppHandle not initialized");
        return fail(AppError::runtime("AppHandle not initialized"));
    }

    if (!fs::is_regular_file(executable, ec) || ::access(executable.c_str(), X_OK) != 0) {
        const std::string why = fmt::format("{} is not an executable file", quoted(executable));
        TLOG_ERROR(kTarget, "Failed to create sidecar command: " + why);
        return fail(AppError::core_spawn(why));
    }

    // The running core's pid goes beside its configuration in the data folder. A core of ours left
    // from a run that ended without its clean-up would answer on the same port with the same
    // secret, and be taken for the one started below: it is stopped first.
    core_pid_path = config_dir / "core.pid";
    const platform::PidFile pid_file{core_pid_path};
    if (auto orphan = pid_file.live_child(executable, config_dir)) {
        TLOG_WARN(kTarget, fmt::format("Stopping a Mihomo core left from an earlier run (PID: {})", *orphan));
        if (!platform::stop_foreign_process(*orphan, kKillWait))
            TLOG_ERROR(kTarget, fmt::format("Failed to stop the earlier Mihomo core (PID: {})", *orphan));
    }

    const std::uint64_t generation = next_generation.fetch_add(1);
    // `watch->ended` is set when this child ends: a process that has exited will never answer, so
    // its readiness wait stops there instead of possibly taking another program on the same port
    // for it.
    auto watch = std::make_shared<ChildWatch>();
    std::weak_ptr<Impl> weak = self;
    platform::ChildSpec launch{executable, {"-d", config_dir.string(), "-f", config.string()}};
    auto spawned = platform::spawn_child(launch, [weak, generation, watch](const platform::ChildEvent& e) {
        on_child_event(weak, generation, watch, e);
    });
    if (!spawned.ok()) {
        TLOG_ERROR(kTarget, "Failed to spawn sidecar: " + spawned.error());
        return fail(AppError::core_spawn(spawned.error()));
    }
    std::shared_ptr<platform::ChildProcess> child = std::move(spawned).value();
    const int pid = child->pid();
    TLOG_INFO(kTarget, fmt::format("Mihomo sidecar spawned with PID: {}", pid));
    if (const auto& keeper = child->missing_keeper()) {
        TLOG_WARN(kTarget,
                  "Core keeper not found, the core may outlive Tavrel if Tavrel is killed: " + keeper->string());
    }
    slot.set(Slot{child, generation});
    if (auto recorded = pid_file.record(pid); !recorded.ok())
        TLOG_WARN(kTarget, "Failed to record the core's PID: " + recorded.error());

    TLOG_INFO(kTarget, "Waiting for Mihomo core to become ready...");
    const std::size_t on_shutdown = shutting_down.subscribe([abort] { abort->set(); });
    const std::size_t on_end = watch->ended.subscribe([abort] { abort->set(); });
    const std::size_t on_no_controller = watch->controller_failed.subscribe([abort] { abort->set(); });
    auto ready = wait_for_core_ready(
        *clock, [this] { return probe(); }, abort.get());
    watch->controller_failed.unsubscribe(on_no_controller);
    watch->ended.unsubscribe(on_end);
    shutting_down.unsubscribe(on_shutdown);
    // An answer that came in while a stop was asked for does not count: the user wants no core.
    if (ready.ok() && abort->is_set() && !watch->ended.is_set())
        ready = fail(AppError::runtime("Core start cancelled"));
    if (watch->controller_failed.is_set()) {
        // Also over an answer: it came from whatever holds the address, not from our core.
        ready = fail(watch->controller_error_value());
    } else if (!ready.ok() && watch->ended.is_set()) {
        ready = fail(watch->exited_error());
    } else if (!ready.ok() && abort->is_set() && !shutting_down.is_set()) {
        ready = fail(AppError::runtime("Core start cancelled"));
    }

    if (ready.ok()) {
        mode.set(CoreMode::Sidecar);
        TLOG_INFO(kTarget, "Core mode set to Sidecar");
        started_at.set(clock->steady_now());
        running.set(CoreManager::Launch{executable, config});
        TLOG_INFO(kTarget, "Mihomo core started successfully");
        return Unit{};
    }

    TLOG_ERROR(kTarget, "Mihomo core failed to start: " + ready.error().display());
    TLOG_INFO(kTarget, "Cleaning up failed core process...");
    auto failed = slot.write([](Slot& s) { return std::exchange(s.child, nullptr); });
    if (failed) kill_and_log(*failed, "Killed failed sidecar (PID: {})");
    pid_file.clear();
    mode.set(CoreMode::NotRunning);
    TLOG_INFO(kTarget, "Core mode reset to NotRunning");
    return fail(std::move(ready).error());
}

void CoreManager::Impl::on_child_event(const std::weak_ptr<Impl>& weak, std::uint64_t generation,
                                       const std::shared_ptr<ChildWatch>& watch, const platform::ChildEvent& event) {
    auto remember = [&](std::string& slot, std::string line) {
        if (line.empty()) return;
        if (auto reason = controller_listen_failure(line)) {
            {
                std::lock_guard lock(watch->mutex);
                watch->controller_error = std::move(*reason);
            }
            watch->controller_failed.set();
        }
        std::lock_guard lock(watch->mutex);
        slot = std::move(line);
    };
    switch (event.kind) {
        case platform::ChildEvent::Kind::Stdout:
            TLOG_INFO(kOutputTarget, "[stdout] " + trim(event.data));
            remember(watch->last_stdout, trim(event.data));
            break;
        case platform::ChildEvent::Kind::Stderr:
            TLOG_WARN(kOutputTarget, "[stderr] " + trim(event.data));
            remember(watch->last_stderr, trim(event.data));
            break;
        case platform::ChildEvent::Kind::Error: break;
        case platform::ChildEvent::Kind::Terminated:
            TLOG_WARN(kTarget, "Mihomo process terminated: " + platform::describe(event.termination));
            {
                std::lock_guard lock(watch->mutex);
                watch->termination = event.termination;
            }
            watch->ended.set();
            if (auto impl = weak.lock()) impl->child_exited(generation, watch->exited_error());
            break;
    }
}

void CoreManager::Impl::child_exited(std::uint64_t generation, AppError why) {
    bool was_current = false;
    {
        // Waits for a start or stop in progress; a stop takes the child out of the slot first,
        // so a core it killed is not reported here a second time.
        std::lock_guard op(operation);
        was_current = slot.write([&](Slot& s) {
            if (!s.child || s.generation != generation) return false;
            s.child.reset();
            return true;
        });
        if (!was_current) return;
        mode.set(CoreMode::NotRunning);
        started_at.set(std::nullopt);
        last_exit.set(std::move(why));
        TLOG_WARN(kTarget, "Mihomo core exited on its own; core mode reset to NotRunning");
    }
    if (auto listener = exit_listener.get()) listener();
}

// ---------------------------------------------------------------------------------------------

CoreManager::CoreManager(shell::SharedAppHandle app, utils::Clock& clock, FoldersSource folders)
    : impl_(std::make_shared<Impl>(std::move(app), clock, std::move(folders))) {
    impl_->self = impl_;
}

CoreManager::~CoreManager() {
    // A manager that goes away takes its core with it.
    std::lock_guard op(impl_->operation);
    impl_->stop_locked();
}

CoreStatus CoreManager::get_status() const {
    CoreStatus status;
    status.mode = impl_->mode.get();
    status.running = status.mode != CoreMode::NotRunning;
    if (!status.running) return status;
    if (auto version = impl_->probe(); version.ok()) status.version = std::move(version).value();
    if (auto since = impl_->started_at.get()) {
        const auto elapsed = impl_->clock->steady_now() - *since;
        status.uptime = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
    }
    return status;
}

CoreMode CoreManager::mode() const { return impl_->mode.get(); }

CoreApiClient CoreManager::current_api_client() const { return impl_->client.get(); }

void CoreManager::update_api_client(std::string_view base_url, std::optional<std::string> secret) {
    auto fresh = CoreApiClient::create(base_url, std::move(secret));
    impl_->client.set(std::move(fresh));
}

AppResult<Unit> CoreManager::start_core_process(const fs::path& executable, const fs::path& config) {
    return start_core_process(executable, config, stops_so_far());
}

AppResult<Unit> CoreManager::start_core_process(const fs::path& executable, const fs::path& config,
                                                std::uint64_t since) {
    std::lock_guard op(impl_->operation);
    if (impl_->shutting_down.is_set()) return fail(AppError::runtime("Application is exiting"));
    return impl_->start_locked(executable, config, since);
}

std::uint64_t CoreManager::stops_so_far() const { return impl_->stops.load(); }

void CoreManager::stop() {
    impl_->stops.fetch_add(1);
    // A start still waiting for its core gives up now rather than holding the lock until its limit.
    impl_->cancel_start();
    std::lock_guard op(impl_->operation);
    impl_->stop_locked();
}

AppResult<Unit> CoreManager::restart(const fs::path& executable, const fs::path& config) {
    std::lock_guard op(impl_->operation);
    TLOG_INFO(kTarget, "Restarting Mihomo core...");
    impl_->stop_locked();
    impl_->shutting_down.wait_for(kRestartPause, *impl_->clock);
    if (impl_->shutting_down.is_set()) return fail(AppError::runtime("Application is exiting"));
    return impl_->start_locked(executable, config, impl_->stops.load());
}

bool CoreManager::is_alive() const {
    if (impl_->mode.get() == CoreMode::NotRunning) return false;
    return impl_->probe().ok();
}

void CoreManager::shutdown() {
    impl_->shutting_down.set();
    std::lock_guard op(impl_->operation);
    impl_->stop_locked();
}

std::optional<CoreManager::Launch> CoreManager::running_launch() const {
    if (impl_->mode.get() == CoreMode::NotRunning) return std::nullopt;
    return impl_->running.get();
}

std::optional<int> CoreManager::child_pid() const {
    return impl_->slot.read([](const Slot& s) -> std::optional<int> {
        if (!s.child) return std::nullopt;
        return s.child->pid();
    });
}

void CoreManager::set_exit_listener(std::function<void()> listener) { impl_->exit_listener.set(std::move(listener)); }

std::optional<AppError> CoreManager::last_exit() const { return impl_->last_exit.get(); }

}  // namespace tavrel::core
