/*
 * Keeps the record of whether TUN mode is on and gets the rights it needs first; it creates no
 * device and no routes itself. enable() checks the rights, prompts if they are missing, and marks
 * the record on only after that; disable() clears the record and has no failure path, so callers
 * can use it to undo. Elevation, configuration, start time and runtime state have a mutex each,
 * and no two are held at once. The blocking steps run with none held, so readers are not kept
 * waiting by an open prompt.
 */
#include "system/tun.hpp"

#include <fmt/format.h>

#include "system/blocking.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

namespace tavrel::system {

TunState::TunState(std::shared_ptr<platform::Elevation> elevation, utils::Clock& clock)
    : clock_(clock), elevation_(std::move(elevation)) {}

// Returns a shared copy, so set_elevation() during a prompt does not destroy the object that
// enable() is using.
std::shared_ptr<platform::Elevation> TunState::elevation() const {
    std::shared_lock lock(elevation_mutex_);
    return elevation_;
}

void TunState::set_elevation(std::shared_ptr<platform::Elevation> elevation) {
    std::unique_lock lock(elevation_mutex_);
    elevation_ = std::move(elevation);
}

AppResult<Unit> TunState::enable() {
    TLOG_INFO(kTunLogTarget, "Enabling TUN mode...");
    auto elevation = this->elevation();
    auto elevated = await_blocking([&]() -> AppResult<bool> { return elevation->is_elevated(); });
    if (!elevated.ok()) return fail(std::move(elevated).error());
    {
        std::unique_lock lock(runtime_mutex_);
        // Stores the answer from before the prompt, and does so even when the prompt is then
        // declined.
        runtime_.elevated = elevated.value();
    }
    bool granted_to_core = false;
    if (!elevated.value()) {
        TLOG_INFO(kTunLogTarget, "Requesting elevation");
        auto prompt = await_blocking([&]() -> AppResult<int> {
            auto r = elevation->request();
            if (!r.ok()) return fail(AppError::permission_denied("Failed to request elevation: " + r.error()));
            return r.value();
        });
        if (!prompt.ok()) return fail(std::move(prompt).error());
        // Any exit code but 0 counts as a refusal. The return comes before the record is touched,
        // so `enabled` keeps its earlier value.
        if (prompt.value() != 0) return fail(AppError::permission_denied("E2001: Permission denied"));
        granted_to_core = elevation->grants_to_core_file();
    }
    // Stored on each successful pass, so a later enable() that finds the rights in place resets it
    // to false and toggle_tun_mode() does not restart the core again.
    granted_core_rights_.store(granted_to_core);
    TunDeviceConfig config = this->config();
    TLOG_INFO(kTunLogTarget, "TUN device will be created by Mihomo core");
    if (config.configure_routes) TLOG_INFO(kTunLogTarget, "Routes will be configured by Mihomo core");
    {
        // These fields change under one lock, so runtime() cannot return `enabled` without its
        // interface name and start time.
        std::unique_lock lock(runtime_mutex_);
        runtime_.enabled = true;
        runtime_.interface = config.name;
        const auto since_epoch = clock_.system_now().time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
        // A system clock set before 1970 gives a negative count, which would wrap to a huge
        // unsigned number; it becomes 0 instead. Fractions are cut: 1999 ms after the epoch gives
        // 1.
        runtime_.started_at = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
        runtime_.last_error.reset();
    }
    {
        std::unique_lock lock(start_mutex_);
        started_ = clock_.steady_now();
    }
    TLOG_INFO(kTunLogTarget, "TUN mode enabled successfully");
    return Unit{};
}

std::chrono::nanoseconds TunState::disable() {
    TLOG_INFO(kTunLogTarget, "Disabling TUN mode...");
    // Measured on the steady clock, so a change of the system time cannot distort the result.
    const auto start = clock_.steady_now();
    TunDeviceConfig config = this->config();
    if (config.configure_routes) TLOG_INFO(kTunLogTarget, "Routes will be removed by Mihomo core");
    TLOG_INFO(kTunLogTarget, "TUN device will be destroyed by Mihomo core");
    {
        std::unique_lock lock(runtime_mutex_);
        runtime_.enabled = false;
        runtime_.interface.reset();
        runtime_.started_at.reset();
        runtime_.stopped_at.reset();
    }
    {
        std::unique_lock lock(start_mutex_);
        started_.reset();
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.steady_now() - start);
    // Exactly 3 seconds passes quietly. By now the record is already off, so a slow run is logged
    // and nothing more.
    if (elapsed > std::chrono::seconds(3)) {
        TLOG_WARN(kTunLogTarget, "TUN mode cleanup took longer than 3 seconds: " + utils::duration_text(elapsed));
    }
    TLOG_INFO(kTunLogTarget, "TUN mode disabled in " + utils::duration_text(elapsed));
    return elapsed;
}

bool TunState::enabled() const {
    std::shared_lock lock(runtime_mutex_);
    return runtime_.enabled;
}

TunRuntime TunState::runtime() const {
    std::shared_lock lock(runtime_mutex_);
    return runtime_;
}

TunDeviceConfig TunState::config() const {
    std::shared_lock lock(config_mutex_);
    return config_;
}

}  // namespace tavrel::system
