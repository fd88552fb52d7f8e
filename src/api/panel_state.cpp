/*
 * Guards two independent pieces of shared state, each behind its own lock: the refresh run record
 * and the panel address pair. Starting a run creates a new stop signal; stopping sets that signal
 * and forgets it. The address and its path are replaced together and handed out as copies, so a
 * client keeps the address it was built with even when a later call replaces it. Before the first
 * write, asking for a client gives an error text.
 */
#include "api/panel_state.hpp"

#include <fmt/format.h>

#include "api/oss.hpp"
#include "utils/logger.hpp"

namespace tavrel::api {

std::shared_ptr<utils::StopSignal> UserRefreshRun::begin() {
    std::lock_guard lock(mutex_);
    // A begin() during a run leaves here, so that run's signal is not replaced.
    if (running_.exchange(true, std::memory_order_acq_rel)) return nullptr;
    stop_ = std::make_shared<utils::StopSignal>();
    return stop_;
}

void UserRefreshRun::stop() {
    {
        std::lock_guard lock(mutex_);
        running_.store(false, std::memory_order_release);
        // The loop holds its own reference from begin(), so the reset below drops only this
        // record's share.
        if (stop_) stop_->set();
        stop_.reset();
    }
    TLOG_INFO(kCacheTarget, "[UserRefresh] Stop signal sent");
}

void UserRefreshRun::set_ticks(RefreshTickWait wait, utils::Clock* clock) {
    std::lock_guard lock(mutex_);
    ticks_.wait = std::move(wait);
    // Null is resolved here, so ticks() hands out a non-null clock.
    ticks_.clock = clock != nullptr ? clock : &utils::real_clock();
}

UserRefreshRun::Ticks UserRefreshRun::ticks() const {
    std::lock_guard lock(mutex_);
    return ticks_;
}

std::shared_ptr<PanelState> PanelState::create(utils::Clock& clock, shell::SharedAppHandle app, FoldersSource folders) {
    return std::make_shared<PanelState>(Key{}, clock, std::move(app), std::move(folders));
}

void PanelState::set_current_api(std::string best_api, std::string api_path) {
    if (!is_https_or_loopback(best_api)) {
        TLOG_WARN(kOssTarget, fmt::format("Panel address is neither https nor loopback, the sign-in travels "
                                          "unencrypted: {}",
                                          mask_url(best_api)));
    }
    std::unique_lock lock(current_mutex_);
    current_ = ApiAddress{std::move(best_api), std::move(api_path)};
}

std::optional<ApiAddress> PanelState::current_api_url() const {
    std::shared_lock lock(current_mutex_);
    return current_;
}

Result<ApiAddress, std::string> PanelState::api_base_url() const {
    auto address = current_api_url();
    if (!address) return fail(std::string("E_API_NOT_INIT"));
    return std::move(*address);
}

Result<PanelClient, std::string> PanelState::client(std::chrono::seconds timeout) const {
    auto address = api_base_url();
    if (!address.ok()) return fail(std::move(address).error());
    return PanelClient(std::move(address).value(), timeout);
}

}  // namespace tavrel::api
