/*
 * Runs a polling cycle on a timer and chooses the controller client each cycle uses. start()
 * copies the configuration into a new loop, so set_config() affects only a later start. The mutex
 * guards the flag, configuration and loop pointer, while loops are stopped after it is released.
 */
#include "events/emitter.hpp"

#include <algorithm>

#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"

namespace tavrel::events {

namespace {
constexpr std::string_view kTarget = utils::log_target::kEvents;
}  // namespace

std::optional<core::CoreApiClient> fixed_client_of(const EmitterConfig& config) {
    if (!config.api_base_url) return std::nullopt;
    return core::CoreApiClient::create(*config.api_base_url, config.api_secret);
}

// A fixed client wins outright. Otherwise the source is asked on each call, so a changed
// controller address is picked up by the next cycle; a configured secret then replaces the one
// that client came with.
core::CoreApiClient emitter_client(const EmitterConfig& config, const std::optional<core::CoreApiClient>& fixed,
                                   const ClientSource& source) {
    if (fixed) return *fixed;
    core::CoreApiClient current =
        source ? source() : core::CoreApiClient::create(core::kDefaultControllerUrl, std::nullopt);
    if (!config.api_secret) return current;
    return core::CoreApiClient::create(current.base_url(), config.api_secret);
}

PollingEmitter::PollingEmitter(std::string name, std::uint64_t default_interval_ms, ClientSource current)
    : name_(std::move(name)), current_(std::move(current)) {
    config_.interval_ms = default_interval_ms;
}

PollingEmitter::~PollingEmitter() {
    std::shared_ptr<utils::Interval> loop;
    {
        std::lock_guard lock(mutex_);
        loop = std::move(loop_);
    }
    // The loop's callback holds a bare this pointer and takes mutex_ through running(), so the
    // loop is stopped here, outside the lock.
    if (loop) loop->stop();
}

// Returns false when already running. The interval is capped at 24 hours (86,400,000 ms) before
// conversion, so a huge unsigned value cannot overflow the signed duration.
bool PollingEmitter::start() {
    std::shared_ptr<utils::Interval> stale;
    {
        std::lock_guard lock(mutex_);
        if (running_) return false;
        running_ = true;
        stale = std::move(loop_);
        const EmitterConfig config = config_;
        const auto fixed = fixed_client_of(config);
        // An interval of 0 would poll back to back and burn a core.
        const auto period = std::max<std::chrono::milliseconds>(
            kMinInterval, std::chrono::milliseconds(std::min<std::uint64_t>(config.interval_ms, 24ull * 3600 * 1000)));
        loop_ = std::make_shared<utils::Interval>(period, [this, config, fixed] {
            // Skips a tick that fires after stop() has cleared the flag but before the loop itself
            // is stopped.
            if (!running()) return;
            cycle(emitter_client(config, fixed, current_));
        });
    }
    if (stale) stale->stop();
    return true;
}

bool PollingEmitter::stop() {
    std::shared_ptr<utils::Interval> loop;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return false;
        running_ = false;
        loop = std::move(loop_);
    }
    if (loop) loop->stop();
    TLOG_DEBUG(kTarget, name_ + " polling loop exited");
    return true;
}

bool PollingEmitter::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

EmitterConfig PollingEmitter::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void PollingEmitter::set_config(EmitterConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
}

}  // namespace tavrel::events
