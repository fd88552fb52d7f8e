#include "commands/account_background.hpp"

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

namespace tavrel::commands {

namespace {

using nlohmann::ordered_json;
constexpr std::string_view kTarget = utils::log_target::kCommandsAuth;

bool wait_real(const utils::StopSignal& stop, utils::Clock::SteadyTime due) {
    const auto now = utils::real_clock().steady_now();
    if (due <= now) return stop.is_set();  // overdue: fire at once
    return stop.wait_for(due - now);
}

void run_user_refresh_loop(api::PanelState& panel, const std::shared_ptr<utils::StopSignal>& stop) {
    const auto ticks = panel.user_refresh().ticks();
    const api::RefreshTickWait wait = ticks.wait ? ticks.wait : api::RefreshTickWait(&wait_real);
    // A fixed schedule from the start: the first refresh one interval in, an overdue tick at once.
    const auto start = ticks.clock->steady_now();
    for (std::int64_t tick = 1; !stop->is_set(); ++tick) {
        if (wait(*stop, start + tick * kUserRefreshInterval)) break;
        if (stop->is_set()) break;
        TLOG_DEBUG(kTarget, "[RefreshTask] Refreshing user info...");
        panel.cache().invalidate(api::CacheKey::UserInfo);
        auto user = guarded_call([&] { return fetch_user_info_cached(panel); });
        if (user.ok()) {
            // A stop that came during the request (sign-out, expiry) means nobody wants the record.
            if (stop->is_set()) break;
            if (auto handle = panel.app_handle())
                (void)handle->emit("user_info_updated", utils::json::to_ordered_json(user.value()));
            TLOG_DEBUG(kTarget, "[UserRefresh] User info refreshed");
        } else {
            TLOG_WARN(kTarget, "[UserRefresh] Failed to refresh user info: " + user.error());
            TLOG_WARN(kTarget, "[RefreshTask] Failed to refresh user info: " + user.error());
        }
    }
    TLOG_INFO(kTarget, "[UserRefresh] User info refresh task stopped");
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
    spawn_detached("User refresh", [stop, panel = panel.shared_from_this()] { run_user_refresh_loop(*panel, stop); });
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
