#include "commands/account_background.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "api/panel_state.hpp"
#include "api/v2board.hpp"
#include "auth/credentials.hpp"
#include "commands/auth.hpp"
#include "commands/declare.hpp"
#include "commands/panel_frame.hpp"
#include "commands/panel_lists.hpp"
#include "commands/registry.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "utils/json.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"

namespace tavrel::commands {

namespace {

using nlohmann::ordered_json;
constexpr std::string_view kTarget = utils::log_target::kCommandsAuth;

// One refresh of the account record; false when the loop should end (a stop came meanwhile).
bool refresh_once(api::PanelState& panel, const utils::StopSignal& stop) {
    TLOG_DEBUG(kTarget, "[RefreshTask] Refreshing user info...");
    panel.cache().invalidate(api::CacheKey::UserInfo);
    auto user = guarded_call([&] { return fetch_user_info_cached(panel); });
    if (user.ok()) {
        // A stop that came during the request (sign-out, expiry) means nobody wants the record.
        if (stop.is_set()) return false;
        if (auto handle = panel.app_handle())
            (void)handle->emit("user_info_updated", utils::json::to_ordered_json(user.value()));
        TLOG_DEBUG(kTarget, "[UserRefresh] User info refreshed");
    } else {
        TLOG_WARN(kTarget, "[UserRefresh] Failed to refresh user info: " + user.error());
        TLOG_WARN(kTarget, "[RefreshTask] Failed to refresh user info: " + user.error());
    }
    return !stop.is_set();
}

// The loop with ticks a test hands in: it waits for them on a thread of the network pool.
void run_user_refresh_loop(api::PanelState& panel, const std::shared_ptr<utils::StopSignal>& stop) {
    const auto ticks = panel.user_refresh().ticks();
    // A fixed schedule from the start: the first refresh one interval in, an overdue tick at once.
    const auto start = ticks.clock->steady_now();
    for (std::int64_t tick = 1; !stop->is_set(); ++tick) {
        if (ticks.wait(*stop, start + tick * kUserRefreshInterval)) break;
        if (stop->is_set() || !refresh_once(panel, *stop)) break;
    }
    TLOG_INFO(kTarget, "[UserRefresh] User info refresh task stopped");
}

// The loop on the real clock holds no thread between refreshes: a timer of the task pool posts
// each refresh to the network pool, and the stop signal cancels the timer at once.
void start_timer_loop(const std::shared_ptr<api::PanelState>& panel, const std::shared_ptr<utils::StopSignal>& stop) {
    struct Loop {
        // The timer's callback must not take the stop signal's lock: the signal cancels the timer
        // under that lock, and the cancel waits for a callback under way.
        std::atomic<bool> stopped{false};
        std::atomic<bool> busy{false};
        std::shared_ptr<utils::Interval> timer;
    };
    auto loop = std::make_shared<Loop>();
    std::weak_ptr<Loop> weak = loop;
    loop->timer =
        std::make_shared<utils::Interval>(kUserRefreshInterval, [weak, panel, stop_weak = std::weak_ptr(stop)] {
            auto l = weak.lock();
            if (!l || l->stopped.load() || l->busy.exchange(true)) return;  // a refresh still waiting: skip
            utils::spawn_network([l, panel, stop_weak] {
                if (auto stop = stop_weak.lock(); stop && !l->stopped.load()) (void)refresh_once(*panel, *stop);
                l->busy.store(false);
            });
        });
    // The subscription owns the loop; setting the signal drops it, and with it the timer.
    stop->subscribe([loop] {
        loop->stopped.store(true);
        loop->timer->stop();
        TLOG_INFO(kTarget, "[UserRefresh] User info refresh task stopped");
    });
}

// One preload task: fetch, store unless the cache was emptied since the preload began, log.
template <class T>
void preload_task(api::PanelState& panel, const char* what, api::CacheKey key,
                  Result<T, std::string> (*fetch)(api::PanelState&), std::uint64_t generation, bool counted) {
    spawn_detached(fmt::format("Preload of {}", what), [=, panel = panel.shared_from_this()] {
        TLOG_DEBUG(kTarget, fmt::format("[Preload] Loading {}...", what));
        auto fetched = fetch(*panel);
        if (!fetched.ok()) return;
        if (!panel->cache().set_text(key, utils::json::write_text(fetched.value()), generation)) return;
        if constexpr (requires(const T& v) { v.size(); }) {
            if (counted) {
                std::string name = what;
                name[0] = static_cast<char>(name[0] - 'a' + 'A');
                TLOG_INFO(kTarget, fmt::format("[Preload] {} loaded ({} items)", name, fetched.value().size()));
                return;
            }
        }
        TLOG_INFO(kTarget, "[Preload] Invite info loaded");
    });
}

}  // namespace

void start_user_refresh(api::PanelState& panel) {
    auto stop = panel.user_refresh().begin();
    if (!stop) {
        TLOG_WARN(kTarget, "[UserRefresh] Already running, skip start");
        return;
    }
    TLOG_INFO(kTarget, fmt::format("[UserRefresh] Starting user info refresh task (interval: {}s)",
                                   kUserRefreshInterval.count()));
    if (panel.user_refresh().ticks().wait) {
        spawn_detached("User refresh",
                       [stop, panel = panel.shared_from_this()] { run_user_refresh_loop(*panel, stop); });
    } else {
        start_timer_loop(panel.shared_from_this(), stop);
    }
}

bool user_refresh_status(api::PanelState& panel) { return panel.user_refresh().running(); }

void preload_user_data(api::PanelState& panel) {
    TLOG_INFO(kTarget, "[Preload] Starting user data preload...");
    auto creds = auth::load_credentials(panel.folders());
    if (!creds.ok() || !creds.value()) {
        TLOG_WARN(kTarget, "[Preload] Not logged in, skipping");
        return;
    }
    const std::uint64_t generation = panel.cache().generation();
    preload_task(panel, "plans", api::CacheKey::Plans, &fetch_plans_remote, generation, true);
    preload_task(panel, "invite info", api::CacheKey::InviteInfo, &fetch_invite_info_remote, generation, false);
    preload_task(panel, "traffic log", api::CacheKey::TrafficLog, &api::fetch_traffic_log, generation, true);
    preload_task(panel, "payment methods", api::CacheKey::PaymentMethods, &fetch_payment_methods_remote, generation,
                 true);
    preload_task(panel, "orders", api::CacheKey::Orders, &fetch_orders_remote, generation, true);
    TLOG_INFO(kTarget, "[Preload] Preload tasks spawned");
}

std::vector<CommandSpec> account_background_rows() {
    constexpr Mode T = Mode::Task;
    return {
        returns<void>({"preload_user_data", T, {}}),
        returns<bool>({"get_user_refresh_status", T, {}}),
        returns<void>({"start_user_refresh", T, {}}),
    };
}

void register_account_background_commands(CommandRegistry& registry) {
    registry.add_checked("start_user_refresh", [](const Args& a) {
        return guarded_answer([&]() -> Answer {
            start_user_refresh(a.state().panel());
            return ordered_json(nullptr);
        });
    });
    registry.add_checked("get_user_refresh_status", [](const Args& a) {
        return guarded_answer([&]() -> Answer { return ordered_json(user_refresh_status(a.state().panel())); });
    });
    registry.add_checked("preload_user_data", [](const Args& a) -> Answer {
        // Never rejects: the preload is a hint, its failures stay in the log.
        try {
            preload_user_data(a.state().panel());
        } catch (const std::exception& e) {
            TLOG_ERROR(kTarget, std::string("[Preload] failed: ") + e.what());
        }
        return ordered_json(nullptr);
    });
}

}  // namespace tavrel::commands
