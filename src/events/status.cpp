/*
 * Builds the running-state event and sends it along two paths: publish pushes a given state at
 * once, while the polling cycle asks the controller and sends only on a difference. Both record
 * the state in one atomic flag, which the next cycle compares with. The cycle also tracks the
 * connection count under a mutex and reports its changes as a separate event. When a send fails,
 * the state or count is recorded all the same, so later cycles do not repeat it.
 */
#include "events/status.hpp"

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/api.hpp"
#include "shell/shell.hpp"
#include "utils/json.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::events {

namespace json = utils::json;

namespace {

constexpr std::string_view kTarget = utils::log_target::kEventsStatus;

}  // namespace

const json::Record<StatusEvent>& StatusEvent::json_record() {
    // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
    // The strings are the payload's keys, so changing one changes what the page receives, while
    // renaming a member does not.
    static const json::Record<StatusEvent> r{"StatusEvent",
                                             {
                                                 json::field("coreRunning", &StatusEvent::core_running),
                                                 json::field("connected", &StatusEvent::connected),
                                                 json::field("currentNode", &StatusEvent::current_node),
                                                 json::field("latency", &StatusEvent::latency),
                                                 json::field("mode", &StatusEvent::mode),
                                                 json::field("timestamp", &StatusEvent::timestamp),
                                             }};
    return r;
}

// `connected` simply mirrors `running`; node and latency stay empty and the mode keeps its
// default.
StatusEvent make_status_event(bool running, const utils::Clock& clock) {
    StatusEvent e;
    e.core_running = running;
    e.connected = running;
    e.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
    return e;
}

std::string debug_text(const StatusEvent& e) {
    auto opt_text = [](const std::optional<std::string>& v) {
        return v ? fmt::format("Some({})", utils::debug_quote(*v)) : std::string("None");
    };
    auto opt_int = [](const std::optional<std::int32_t>& v) {
        return v ? fmt::format("Some({})", *v) : std::string("None");
    };
    // Doubled braces are fmt's escape for a literal one. A latency of 42 prints as Some(42), an
    // absent one as None.
    return fmt::format(
        "StatusEvent {{ core_running: {}, connected: {}, current_node: {}, latency: {}, mode: {}, timestamp: {} }}",
        e.core_running, e.connected, opt_text(e.current_node), opt_int(e.latency), utils::debug_quote(e.mode),
        e.timestamp);
}

tavrel::Status<std::string> emit_core_status_change(const shell::AppHandleCell& app, const StatusEvent& event) {
    auto handle = app.get();
    if (!handle) return fail(std::string("AppHandle not initialized"));
    return handle->emit(kCoreStatusChangeEvent, json::to_ordered_json(event));
}

// Sends without comparing, so a restart that ends in the running state is announced even though
// the flag was already true.
void StatusEmitter::publish(bool running) {
    const StatusEvent event = make_status_event(running);
    TLOG_INFO(kTarget, "Emitting core status event: " + debug_text(event));
    if (auto sent = emit_core_status_change(*app_, event); !sent.ok()) {
        TLOG_WARN(kTarget, "Failed to emit core status event: " + sent.error());
    }
    set_last_core_running(running);
}

StatusEmitter::StatusEmitter(shell::SharedAppHandle app, ClientSource current, utils::Clock& clock)
    : PollingEmitter("Status", kStatusIntervalMs, std::move(current)), app_(std::move(app)), clock_(&clock) {}

// The loop must end here, not in the base destructor: a cycle uses this class's members and its
// override of cycle, both gone by then.
StatusEmitter::~StatusEmitter() { stop(); }

std::uint64_t StatusEmitter::last_connection_count() const {
    std::lock_guard lock(mutex_);
    return last_connection_count_;
}

void StatusEmitter::poll(const core::CoreApiClient& client) {
    const bool core_running = core::health_check(client).ok();
    // Both requests finish before the lock is taken, so a slow controller does not hold up
    // last_connection_count().
    auto snapshot = core::get_connections(client);
    std::lock_guard lock(mutex_);
    // The flag starts out false, so a first cycle that finds the core stopped sends nothing.
    if (core_running != last_core_running()) {
        const StatusEvent event = make_status_event(core_running, *clock_);
        TLOG_DEBUG(kTarget, "Core status changed, emitting event: " + debug_text(event));
        if (auto sent = emit_core_status_change(*app_, event); !sent.ok()) {
            TLOG_WARN(kTarget, "Failed to emit core status change event: " + sent.error());
        }
        set_last_core_running(core_running);
    }
    // A failed read keeps the old count: 3, then a failure, then 3 again sends no event.
    if (!snapshot.ok()) return;
    const std::uint64_t count = snapshot->count();
    // Only the number matters: one connection closing while another opens leaves 5 at 5 and sends
    // nothing, even if the totals grew.
    if (count == last_connection_count_) return;
    nlohmann::ordered_json payload;
    payload["active_count"] = count;
    payload["upload_total"] = snapshot->upload_total;
    payload["download_total"] = snapshot->download_total;
    auto handle = app_->get();
    auto sent = handle ? handle->emit(kConnectionChangeEvent, payload)
                       : tavrel::Status<std::string>(fail(std::string("AppHandle not initialized")));
    if (!sent.ok()) TLOG_WARN(kTarget, "Failed to emit connection change event: " + sent.error());
    last_connection_count_ = count;
}

void start_status_emitter(StatusEmitter& emitter) {
    if (!emitter.start()) {
        TLOG_WARN(kTarget, "Status emitter already running");
        return;
    }
    TLOG_INFO(kTarget, "Status event emitter started");
}

void stop_status_emitter(StatusEmitter& emitter) {
    if (emitter.stop()) TLOG_INFO(kTarget, "Status event emitter stopped");
}

}  // namespace tavrel::events
