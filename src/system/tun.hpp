#pragma once
// The application's own record of TUN mode and the elevation step before switching it on. The
// TUN device itself is the core's: it exists while the core runs with a TUN section.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/elevation.hpp"
#include "utils/clock.hpp"
#include "utils/log_targets.hpp"

namespace tavrel::system {

inline constexpr std::string_view kTunLogTarget = utils::log_target::kSystemTun;

struct TunDeviceConfig {
    std::string name = "utun";
    std::string address = "172.19.0.1/30";
    std::vector<std::string> dns = {"172.19.0.2"};
    std::uint32_t mtu = 9000;
    bool configure_routes = true;
    bool auto_route = false;   // kept with the record, read by nothing
    bool strict_route = true;  // kept with the record, read by nothing
};

struct TunRuntime {
    std::optional<std::uint64_t> started_at;  // Unix seconds
    std::optional<std::uint64_t> stopped_at;  // nothing sets it
    std::optional<std::string> interface;
    std::optional<std::string> last_error;  // nothing sets it
    bool enabled = false;
    bool elevated = false;
};

class TunState {
public:
    explicit TunState(std::shared_ptr<platform::Elevation> elevation, utils::Clock& clock = utils::real_clock());

    // Checks for administrator rights, asks for consent when they are missing, then marks TUN on.
    // E2001 "E2001: Permission denied" when the prompt is declined, "Failed to request
    // elevation: ..." when it cannot start; E3003 "Task join error: ..." for a failed blocking step.
    AppResult<Unit> enable();
    // Marks TUN off; the time it took.
    std::chrono::nanoseconds disable();

    bool enabled() const;
    TunRuntime runtime() const;
    // Whether the last successful enable() had the consent grant the rights to the core's file (a
    // core started before then runs without them).
    bool granted_core_rights() const { return granted_core_rights_.load(); }
    TunDeviceConfig config() const;

    void set_elevation(std::shared_ptr<platform::Elevation> elevation);

private:
    std::shared_ptr<platform::Elevation> elevation() const;

    utils::Clock& clock_;
    mutable std::shared_mutex elevation_mutex_;
    std::shared_ptr<platform::Elevation> elevation_;
    mutable std::shared_mutex config_mutex_;
    TunDeviceConfig config_;
    mutable std::shared_mutex start_mutex_;
    std::optional<utils::Clock::SteadyTime> started_;
    mutable std::shared_mutex runtime_mutex_;
    TunRuntime runtime_;
    std::atomic<bool> granted_core_rights_{false};
};

}  // namespace tavrel::system
