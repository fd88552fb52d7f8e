// Account lists against the stand-in panel slowed to 100 ms per request: a cache-first list
// answered from the cache (goal: far below one request), and the preload's total time until all
// five lists are stored (goal: about one request's time, the fetches run side by side).
// Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/standin_panel.hpp"
#include "../tests/support/temp_env.hpp"
#include "api/cache.hpp"
#include "api/v2board.hpp"
#include "commands/account_background.hpp"
#include "commands/auth.hpp"
#include "commands/panel_lists.hpp"
#include "utils/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    using namespace tavrel;
    testing::TempDir dir("tavrel-bench-account");
    testing::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    testing::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
    testing::ScopedEnv no_proxy("no_proxy", "127.0.0.1");
    testing::StandinPanel panel({"--delay-ms", "100"});
    api::set_current_api(panel.base(), "api/v1");
    // No window to tell: the lists' events go nowhere.
    const shell::SharedAppHandle app = std::make_shared<shell::AppHandleCell>();

    auto user = commands::login("demo@tavrel.test", "demo-password");
    if (!user.ok()) {
        std::printf("sign-in failed: %s\n", user.error().c_str());
        return 1;
    }

    // Cold: one request of about 100 ms.
    auto t0 = Clock::now();
    auto plans = commands::fetch_plans(app);
    const double cold = ms(Clock::now() - t0);
    if (!plans.ok()) {
        std::printf("fetch_plans failed: %s\n", plans.error().c_str());
        return 1;
    }
    std::vector<double> warm;
    for (int i = 0; i < 1000; ++i) {
        t0 = Clock::now();
        (void)commands::fetch_plans(app);
        warm.push_back(ms(Clock::now() - t0) * 1000.0);
    }
    std::printf("fetch_plans: first call %.1f ms (one request); from cache median %.1f us, max %.1f us (1000 calls)\n",
                cold, median(warm), *std::max_element(warm.begin(), warm.end()));

    std::vector<double> preload;
    for (int round = 0; round < 5; ++round) {
        api::cache_clear();
        t0 = Clock::now();
        commands::preload_user_data(app);
        while (api::api_cache().size() < 5 && Clock::now() - t0 < 10s) std::this_thread::sleep_for(200us);
        preload.push_back(ms(Clock::now() - t0));
        if (api::api_cache().size() < 5)
            std::printf("preload round %d stored only %zu lists\n", round, api::api_cache().size());
    }
    std::printf(
        "preload_user_data: five lists stored in median %.1f ms (min %.1f, max %.1f; 5 rounds, 100 ms per request)\n",
        median(preload), *std::min_element(preload.begin(), preload.end()),
        *std::max_element(preload.begin(), preload.end()));
    utils::shutdown_runtime();
    return 0;
}
