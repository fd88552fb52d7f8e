#pragma once
// The traffic emitter: every cycle it reads the core's upload and download totals, turns their
// growth since the previous sample into speeds over the time that really passed, and sends one
// "traffic-update" (all zeros when the controller does not answer), unless a long run of identical
// idle cycles has already been sent (kTrafficQuietRepeats).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "events/emitter.hpp"
#include "shell/shell.hpp"
#include "utils/clock.hpp"
#include "utils/result.hpp"

namespace tavrel::events {

inline constexpr const char* kTrafficUpdateEvent = "traffic-update";
inline constexpr std::uint64_t kTrafficIntervalMs = 500;
// An idle connection sends the same zero speeds and totals on every cycle. After this many of them
// in a row (a minute: the page's graph holds 120 samples, so its picture is flat by then) the
// emitter stays quiet until something changes; each event woke the page for nothing.
inline constexpr int kTrafficQuietRepeats = 120;

// The payload of "traffic-update", snake_case keys in this order.
struct TrafficPayload {
    std::uint64_t upload_speed = 0;
    std::uint64_t download_speed = 0;
    std::uint64_t upload_total = 0;
    std::uint64_t download_total = 0;
    std::int64_t timestamp = 0;  // Unix milliseconds

    bool operator==(const TrafficPayload&) const = default;
};
nlohmann::ordered_json to_json(const TrafficPayload& payload);

// The previous successful sample, shared by the loop and the one-off sample.
struct TrafficSample {
    std::optional<utils::Clock::SteadyTime> at;
    std::uint64_t upload_total = 0;
    std::uint64_t download_total = 0;
};

// Bytes per second between `previous` and totals read at `now`, truncated; 0 without a previous
// sample, when no time passed, or for a total that went down (the core started counting afresh).
// Moves `previous` on to this sample.
std::pair<std::uint64_t, std::uint64_t> advance_sample(TrafficSample& previous, utils::Clock::SteadyTime now,
                                                       std::uint64_t upload_total, std::uint64_t download_total);

class TrafficEmitter final : public PollingEmitter {
public:
    // Events go through the application handle in `app` (the context's cell).
    explicit TrafficEmitter(shell::SharedAppHandle app, ClientSource current = {},
                            utils::Clock& clock = utils::real_clock());
    ~TrafficEmitter() override;

    // One loop cycle: measured values, or zeros when the controller does not answer.
    void poll(const core::CoreApiClient& client);
    // One sample through the configured (or the core's) controller, emitted and answered; the
    // error texts "Failed to get traffic data: ..." and "Failed to emit traffic event: ...".
    Result<TrafficPayload, std::string> emit_once();
    // Forgets what was sent: the next cycle is sent whatever it holds (a new listener needs one).
    void forget_sent();

protected:
    void cycle(const core::CoreApiClient& client) override { poll(client); }

private:
    std::int64_t now_ms() const;
    // Whether this cycle goes out: not once kTrafficQuietRepeats identical idle ones already did.
    bool worth_sending(const TrafficPayload& payload);

    shell::SharedAppHandle app_;
    utils::Clock* clock_;
    std::mutex sample_mutex_;
    TrafficSample sample_;
    // The last payload sent (its timestamp aside) and how many idle repeats of it went out.
    std::optional<TrafficPayload> last_sent_;
    int idle_repeats_ = 0;
};

// Starts the loop ("Traffic event emitter started"), or warns that it already runs.
void start_traffic_emitter(TrafficEmitter& emitter);
// Stops it ("Traffic event emitter stopped"); nothing when it is off.
void stop_traffic_emitter(TrafficEmitter& emitter);

}  // namespace tavrel::events
