#pragma once
// What the two polling emitters (status and traffic) share: their settings, the controller client a
// cycle talks through, and the loop itself.
//
// A loop is an Asio timer on the shared task pool, so nothing sleeps on a pool thread between
// cycles. At most one loop of each emitter runs: start while running only logs, stop ends the loop
// and waits for a cycle under way. Cycles never overlap and a late cycle is never made up; they
// come at least kMinInterval apart, whatever interval was configured.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/api.hpp"

namespace tavrel::utils {
class Interval;
}

namespace tavrel::events {

inline constexpr std::chrono::milliseconds kMinInterval{10};

// The controller client of the running core, as its owner holds it (the application context hands
// the core manager's). Empty: the default address without a secret.
using ClientSource = std::function<core::CoreApiClient()>;

// The settings of a polling emitter. Without an address of its own (no configure command gave
// one) an emitter follows the running core: each cycle talks to the controller the core manager
// installed, with its secret.
struct EmitterConfig {
    std::optional<std::string> api_base_url;
    std::optional<std::string> api_secret;
    std::uint64_t interval_ms = 1000;

    bool operator==(const EmitterConfig&) const = default;
};

// The client a cycle (or a one-off sample) talks through. `fixed` is the client built once for a
// configured address; without one the running core's current client is used, with the configured
// secret in place of its own when one was given.
core::CoreApiClient emitter_client(const EmitterConfig& config, const std::optional<core::CoreApiClient>& fixed,
                                   const ClientSource& current);
std::optional<core::CoreApiClient> fixed_client_of(const EmitterConfig& config);

class PollingEmitter {
public:
    // `name` goes into the log lines: "Status", "Traffic".
    PollingEmitter(std::string name, std::uint64_t default_interval_ms, ClientSource current);
    virtual ~PollingEmitter();
    PollingEmitter(const PollingEmitter&) = delete;
    PollingEmitter& operator=(const PollingEmitter&) = delete;

    // Switches the emitter on and starts its loop; false (and the loop left alone) when it runs.
    bool start();
    // Switches it off and ends the loop; false when it was off.
    bool stop();
    bool running() const;

    EmitterConfig config() const;
    void set_config(EmitterConfig config);

protected:
    const ClientSource& client_source() const { return current_; }

    // One cycle, run on the task pool; `client` is the controller this cycle talks to.
    virtual void cycle(const core::CoreApiClient& client) = 0;

private:
    std::string name_;
    ClientSource current_;
    mutable std::mutex mutex_;
    EmitterConfig config_;
    bool running_ = false;
    std::shared_ptr<utils::Interval> loop_;
};

}  // namespace tavrel::events
