// The application state's starting values.
#include <gtest/gtest.h>

#include "state/app_state.hpp"

namespace tavrel {
namespace {

// Pins the defaults of a freshly made state, so a changed default has to be changed here on
// purpose.
TEST(AppStateTest, StartsWithTheDocumentedValues) {
    auto s = state::make_app_state();
    const auto browser = s->browser_config.get();
    EXPECT_EQ(browser.proxy_host, "127.0.0.1");
    EXPECT_EQ(browser.proxy_port, 7890);
    // Whole numbers like 420 and 650 are exact in floating point, so plain equality is enough.
    EXPECT_EQ(browser.window_width, 420.0);
    EXPECT_EQ(browser.window_height, 650.0);
    EXPECT_EQ(browser.window_title, "Tavrel Browser");
    EXPECT_FALSE(browser.devtools_enabled);
    EXPECT_FALSE(browser.user_agent.has_value());
    EXPECT_EQ(s->browser_status.get().kind, state::BrowserStatusKind::Idle);
    EXPECT_FALSE(s->browser_window_label.get().has_value());

    const auto config = s->app_config.get();
    EXPECT_EQ(config.version, "0.1.6");
    EXPECT_EQ(config.language, "zh-CN");
    EXPECT_EQ(config.theme, "system");
    EXPECT_EQ(config.accent_color, "#6366f1");
    EXPECT_EQ(config.proxy_mode, "rule");
    // The same number as the browser's proxy_port above. Changing one default alone would leave
    // the browser pointing at a different port from the mixed one.
    EXPECT_EQ(config.mixed_port, 7890);
    EXPECT_EQ(config.http_port, 7891);
    EXPECT_EQ(config.socks_port, 7892);
    EXPECT_FALSE(config.auto_launch);
    EXPECT_TRUE(config.system_proxy);

    const auto core = s->core_state.get().status;
    EXPECT_FALSE(core.running);
    EXPECT_EQ(core.mode, core::CoreMode::NotRunning);
    // Fails if either optional holds a value: a core that has not run has neither version nor
    // uptime.
    EXPECT_FALSE(core.version || core.uptime);
    EXPECT_EQ(s->traffic.get(), state::TrafficCounters{});
    EXPECT_FALSE(s->is_connected());
    s->set_connected(true);
    EXPECT_TRUE(s->is_connected());
}

}  // namespace
}  // namespace tavrel
