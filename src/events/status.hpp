#pragma once
// The core's running state as the page hears it: the "core-status-change" event. The core commands
// publish it at once after every start, stop and restart; the status emitter's polling loop sends
// it when it sees the state change, and both share the last state sent, so a change is announced
// once.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "events/emitter.hpp"
#include "shell/shell.hpp"
#include "utils/clock.hpp"
#include "utils/result.hpp"

namespace tavrel::utils::json {
template <class R>
class Record;
}  // namespace tavrel::utils::json

namespace tavrel::events {

inline constexpr const char* kCoreStatusChangeEvent = "core-status-change";
inline constexpr const char* kConnectionChangeEvent = "connection-change";
inline constexpr std::uint64_t kStatusIntervalMs = 1000;

// The payload of "core-status-change", camelCase keys in this order.
struct StatusEvent {
    bool core_running = false;
    bool connected = false;
    std::optional<std::string> current_node;
    std::optional<std::int32_t> latency;
    std::string mode = "rule";
    std::int64_t timestamp = 0;  // Unix milliseconds

    bool operator==(const StatusEvent&) const = default;
    static const utils::json::Record<StatusEvent>& json_record();
};

// The event for a running flag, stamped with `clock`'s wall time.
StatusEvent make_status_event(bool running, const utils::Clock& clock = utils::real_clock());

// "StatusEvent { core_running: true, connected: true, current_node: None, ... }"
std::string debug_text(const StatusEvent& event);

// Emits the event through the application handle in `app`; the error text when it cannot be handed
// over (or the handle is not set yet).
tavrel::Status<std::string> emit_core_status_change(const shell::AppHandleCell& app, const StatusEvent& event);

// The status emitter: each cycle asks the controller whether it answers and how many connections
// the core carries, and sends "core-status-change" when the running state differs from the one
// last sent and "connection-change" when the count differs from the one last seen. Both go through
// the application handle in `app` (the context's cell).
class StatusEmitter final : public PollingEmitter {
public:
    explicit StatusEmitter(shell::SharedAppHandle app, ClientSource current = {},
                           utils::Clock& clock = utils::real_clock());
    ~StatusEmitter() override;

    // Emits "core-status-change" for `running` at once (a failure is logged at WARN, never
    // reported) and records `running` as the state last sent.
    void publish(bool running);

    // The running state last sent in a "core-status-change"; false before anything was sent.
    bool last_core_running() const { return last_core_running_.load(); }
    void set_last_core_running(bool running) { last_core_running_.store(running); }

    std::uint64_t last_connection_count() const;

    // One cycle, for the loop and for tests.
    void poll(const core::CoreApiClient& client);

protected:
    void cycle(const core::CoreApiClient& client) override { poll(client); }

private:
    shell::SharedAppHandle app_;
    utils::Clock* clock_;
    mutable std::mutex mutex_;  // held while comparing, emitting and recording one cycle's result
    std::uint64_t last_connection_count_ = 0;
    // Shared by the loop and the commands' publish, so a change is announced once.
    std::atomic<bool> last_core_running_{false};
};

// Starts the loop ("Status event emitter started"), or warns that it already runs.
void start_status_emitter(StatusEmitter& emitter);
// Stops it ("Status event emitter stopped"); nothing when it is off.
void stop_status_emitter(StatusEmitter& emitter);

}  // namespace tavrel::events
