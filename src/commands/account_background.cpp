#include "commands/account_background.hpp"

#include <mutex>

#include <fmt/format.h>

#include "api/cache.hpp"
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

struct TickSource {
    std::mutex mutex;
    RefreshTickWait wait;
    utils::Clock* clock = &utils::real_clock();
};

TickSource& tick_source() {
    static TickSource t;
    return t;
}

bool wait_real(const utils::StopSignal& stop, utils::Clock::SteadyTime due) {
    const auto now = utils::real_clock().steady_now();
    if (due <= now) return stop.is_set();  // overdue: fire at once
    return stop.wait_for(due - now);
}

void run_user_refresh_loop(const shell::SharedAppHandle& app, const std::shared_ptr<utils::StopSignal>& stop) {
    RefreshTickWait wait;
    utils::Clock* clock = nullptr;
    {
        auto& t = tick_source();
        std::lock_guard lock(t.mutex);
        wait = t.wait ? t.wait : RefreshTickWait(&wait_real);
        clock = t.clock;
    }
    // A fixed schedule from the start: the first refresh one interval in, an overdue tick at once.
    const auto start = clock->steady_now();
    for (std::int64_t tick = 1; !stop->is_set(); ++tick) {
        if (wait(*stop, start + tick * kUserRefreshInterval)) break;
        if (stop->is_set()) break;
        TLOG_DEBUG(kTarget, "[RefreshTask] Refreshing user info...");
        api::cache_invalidate(api::CacheKey::UserInfo);
        auto user = guarded_call([&] { return fetch_user_info_cached(app); });
        if (user.ok()) {
            // A stop that came during the request (sign-out, expiry) means nobody wants the record.
            if (stop->is_set()) break;
            if (auto handle = app ? app->get() : std::nullopt)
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
void preload_task(const shell::SharedAppHandle& app, const char* what, api::CacheKey key,
                  Result<T, std::string> (*fetch)(const shell::SharedAppHandle&), std::uint64_t generation,
                  bool counted) {
    spawn_detached(fmt::format("Preload of {}", what), [=] {
        TLOG_DEBUG(kTarget, fmt::format("[Preload] Loading {}...", what));
        auto fetched = fetch(app);
        if (!fetched.ok()) return;
        if (!api::api_cache().set_text(key, utils::json::write_text(fetched.value()), generation)) return;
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

void set_user_refresh_tick_wait_for_tests(RefreshTickWait wait, utils::Clock* clock) {
    auto& t = tick_source();
    std::lock_guard lock(t.mutex);
    t.wait = std::move(wait);
    t.clock = clock != nullptr ? clock : &utils::real_clock();
}

void start_user_refresh(const shell::SharedAppHandle& app) {
    auto stop = api::begin_user_refresh_run();
    if (!stop) {
        TLOG_WARN(kTarget, "[UserRefresh] Already running, skip start");
        return;
    }
    TLOG_INFO(kTarget, fmt::format("[UserRefresh] Starting user info refresh task (interval: {}s)",
                                   kUserRefreshInterval.count()));
    spawn_detached("User refresh", [app, stop] { run_user_refresh_loop(app, stop); });
}

bool user_refresh_status() { return api::user_refresh_running().load(std::memory_order_acquire); }

void preload_user_data(const shell::SharedAppHandle& app) {
    TLOG_INFO(kTarget, "[Preload] Starting user data preload...");
    auto creds = auth::load_credentials();
    if (!creds.ok() || !creds.value()) {
        TLOG_WARN(kTarget, "[Preload] Not logged in, skipping");
        return;
    }
    const std::uint64_t generation = api::api_cache().generation();
    preload_task(app, "plans", api::CacheKey::Plans, &fetch_plans_remote, generation, true);
    preload_task(app, "invite info", api::CacheKey::InviteInfo, &fetch_invite_info_remote, generation, false);
    preload_task(app, "traffic log", api::CacheKey::TrafficLog, &api::fetch_traffic_log, generation, true);
    preload_task(app, "payment methods", api::CacheKey::PaymentMethods, &fetch_payment_methods_remote, generation,
                 true);
    preload_task(app, "orders", api::CacheKey::Orders, &fetch_orders_remote, generation, true);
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
    registry.add_checked("start_user_refresh", [](const Args& args) {
        return guarded_answer([&]() -> Answer {
            start_user_refresh(args.state().app_handle_cell());
            return ordered_json(nullptr);
        });
    });
    registry.add_checked("get_user_refresh_status", [](const Args&) {
        return guarded_answer([]() -> Answer { return ordered_json(user_refresh_status()); });
    });
    registry.add_checked("preload_user_data", [](const Args& args) -> Answer {
        // Never rejects: the preload is a hint, its failures stay in the log.
        try {
            preload_user_data(args.state().app_handle_cell());
        } catch (const std::exception& e) {
            TLOG_ERROR(kTarget, std::string("[Preload] failed: ") + e.what());
        }
        return ordered_json(nullptr);
    });
}

}  // namespace tavrel::commands
