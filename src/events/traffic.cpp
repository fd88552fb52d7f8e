/*
 * Turns running byte totals into speeds and sends them to the page. A cycle reads the totals,
 * advance_sample compares them with the shared previous sample, and worth_sending decides whether
 * the result goes out. The one-off sample uses the same previous sample but skips that decision.
 * One mutex covers the sample and the record of what was last sent; it is held only for those
 * steps, not during requests or emits.
 */
#include "events/traffic.hpp"

#include <cmath>
#include <limits>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/api.hpp"
#include "shell/shell.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::events {

namespace {

constexpr std::string_view kTarget = utils::log_target::kEventsTraffic;

std::uint64_t per_second(std::uint64_t now_total, std::uint64_t before, double elapsed) {
    // Checked before subtracting, since the unsigned difference would wrap to a huge number.
    if (now_total < before) return 0;
    const double speed = static_cast<double>(now_total - before) / elapsed;
    // Written as a negation so that NaN would also give 0.
    if (!(speed > 0)) return 0;
    // As a double the maximum rounds up to 2^64, so >= catches each value whose conversion back
    // would be undefined.
    if (speed >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(speed);
}

Status<std::string> emit_traffic_event(const shell::AppHandleCell& app, const TrafficPayload& payload) {
    auto handle = app.get();
    if (!handle) return fail(std::string("AppHandle not initialized"));
    return handle->emit(kTrafficUpdateEvent, to_json(payload));
}

}  // namespace

nlohmann::ordered_json to_json(const TrafficPayload& p) {
    nlohmann::ordered_json out;
    out["upload_speed"] = p.upload_speed;
    out["download_speed"] = p.download_speed;
    out["upload_total"] = p.upload_total;
    out["download_total"] = p.download_total;
    out["timestamp"] = p.timestamp;
    return out;
}

std::pair<std::uint64_t, std::uint64_t> advance_sample(TrafficSample& previous, utils::Clock::SteadyTime now,
                                                       std::uint64_t upload_total, std::uint64_t download_total) {
    double elapsed = 0;
    // Elapsed stays 0 for a first sample or a clock reading that is not later, which also keeps
    // per_second from dividing by zero.
    if (previous.at && *previous.at < now) {
        elapsed = std::chrono::duration<double>(now - *previous.at).count();
    }
    std::pair<std::uint64_t, std::uint64_t> speeds{0, 0};
    if (elapsed > 0) {
        // Each direction is judged alone. Upload going from 1000 to 1500 in 0.5 s gives 1000 per
        // second, even if the download total fell and gives 0.
        speeds.first = per_second(upload_total, previous.upload_total, elapsed);
        speeds.second = per_second(download_total, previous.download_total, elapsed);
    }
    // Stored even when the speeds are 0, so a first sample or a restarted count becomes the
    // baseline for the next call.
    previous.at = now;
    previous.upload_total = upload_total;
    previous.download_total = download_total;
    return speeds;
}

TrafficEmitter::TrafficEmitter(shell::SharedAppHandle app, ClientSource current, utils::Clock& clock)
    : PollingEmitter("Traffic", kTrafficIntervalMs, std::move(current)), app_(std::move(app)), clock_(&clock) {}

// Ends the loop while the members a cycle uses still exist.
TrafficEmitter::~TrafficEmitter() { stop(); }

std::int64_t TrafficEmitter::now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->system_now().time_since_epoch()).count();
}

void TrafficEmitter::poll(const core::CoreApiClient& client) {
    auto totals = core::get_traffic_totals(client);
    TrafficPayload payload;
    if (totals.ok()) {
        const auto [up, down] = totals.value();
        TLOG_DEBUG(kTarget, fmt::format("[Traffic] Got traffic: up={}, down={}", up, down));
        {
            // The scope ends before worth_sending, which locks the same non-recursive mutex.
            std::lock_guard lock(sample_mutex_);
            std::tie(payload.upload_speed, payload.download_speed) =
                advance_sample(sample_, clock_->steady_now(), up, down);
        }
        payload.upload_total = up;
        payload.download_total = down;
        payload.timestamp = now_ms();
        if (!worth_sending(payload)) return;
        if (auto sent = emit_traffic_event(*app_, payload); !sent.ok()) {
            TLOG_WARN(kTarget, "Failed to emit traffic event: " + sent.error());
        }
        return;
    }
    // A failure leaves the sample alone, so the next success averages over the gap: 1000 at 0 s
    // and 5000 at 2 s give 2000 per second.
    TLOG_DEBUG(kTarget, "Failed to get traffic data: " + totals.error().display());
    payload.timestamp = now_ms();
    if (!worth_sending(payload)) return;
    if (auto sent = emit_traffic_event(*app_, payload); !sent.ok()) {
        TLOG_WARN(kTarget, "Failed to emit zero traffic event: " + sent.error());
    }
}

bool TrafficEmitter::worth_sending(const TrafficPayload& payload) {
    std::lock_guard lock(sample_mutex_);
    TrafficPayload timeless = payload;
    // The time differs on each cycle and would make equal payloads look different.
    timeless.timestamp = 0;
    const bool idle = payload.upload_speed == 0 && payload.download_speed == 0;
    if (idle && last_sent_ == timeless) {
        // The first idle payload is stored with a count of 0 and 120 repeats follow, so 121 equal
        // ones go out and the next is held back. Traffic or a changed total starts the count
        // again.
        if (idle_repeats_ >= kTrafficQuietRepeats) return false;
        ++idle_repeats_;
        return true;
    }
    last_sent_ = timeless;
    idle_repeats_ = 0;
    return true;
}

// Leaves the sample in place, so speeds continue from the last reading.
void TrafficEmitter::forget_sent() {
    std::lock_guard lock(sample_mutex_);
    last_sent_.reset();
    idle_repeats_ = 0;
}

// Unlike a cycle, a failed read emits nothing here and goes back to the caller as an error.
Result<TrafficPayload, std::string> TrafficEmitter::emit_once() {
    const EmitterConfig settings = config();
    auto totals = core::get_traffic_totals(emitter_client(settings, fixed_client_of(settings), client_source()));
    if (!totals.ok()) return fail("Failed to get traffic data: " + totals.error().display());
    TrafficPayload payload;
    const auto [up, down] = totals.value();
    {
        std::lock_guard lock(sample_mutex_);
        // Moves the loop's baseline too: with a cycle at 0 ms and this call at 300 ms, the cycle
        // at 500 ms measures only the last 200 ms.
        std::tie(payload.upload_speed, payload.download_speed) =
            advance_sample(sample_, clock_->steady_now(), up, down);
    }
    payload.upload_total = up;
    payload.download_total = down;
    payload.timestamp = now_ms();
    if (auto sent = emit_traffic_event(*app_, payload); !sent.ok())
        return fail("Failed to emit traffic event: " + sent.error());
    return payload;
}

void start_traffic_emitter(TrafficEmitter& emitter) {
    // Whoever starts it listens from now on: the first cycle is sent even on an idle connection.
    emitter.forget_sent();
    if (!emitter.start()) {
        TLOG_WARN(kTarget, "Traffic emitter already running");
        return;
    }
    TLOG_INFO(kTarget, "Traffic event emitter started");
}

void stop_traffic_emitter(TrafficEmitter& emitter) {
    // A stop while the loop is off returns false and logs nothing here.
    if (emitter.stop()) TLOG_INFO(kTarget, "Traffic event emitter stopped");
}

}  // namespace tavrel::events
