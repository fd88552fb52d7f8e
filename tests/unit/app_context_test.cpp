// The application context: each one owns its own core manager, emitters, exit cleanup and
// services, a command reaches the context of its own call, and building the command registry
// touches no context.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/panel_state.hpp"
#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "core/manager.hpp"
#include "events/status.hpp"
#include "exit_cleanup.hpp"
#include "lib.hpp"
#include "platform/url_opener.hpp"
#include "state/app_state.hpp"
#include "support/command_call.hpp"
#include "system/services.hpp"

namespace tavrel {
namespace {

// Keeps two contexts alive at once, changes something in the first and looks for it in the second.
// A value held in a static or global anywhere below would show up in both.
TEST(AppContext, EachContextOwnsItsOwnLiveState) {
    auto a = state::make_app_state();
    auto b = state::make_app_state();
    EXPECT_NE(&a->core(), &b->core());

    a->core().update_api_client("http://127.0.0.1:1", std::string("a"));
    EXPECT_EQ(a->core().current_api_client().base_url(), "http://127.0.0.1:1");
    EXPECT_NE(b->core().current_api_client().base_url(), "http://127.0.0.1:1");

    a->status_events().set_last_core_running(true);
    EXPECT_FALSE(b->status_events().last_core_running());

    a->services().set_core_dir("/opt/a");
    EXPECT_EQ(a->services().core_dir(), std::filesystem::path("/opt/a"));
    EXPECT_FALSE(b->services().core_dir());

    a->core_ports.set({7890});
    EXPECT_TRUE(b->core_ports.get().empty());

    a->panel().cache().set(api::CacheKey::Plans, std::vector<api::Plan>{});
    // begin() has to succeed here, or the check on b's refresh below would prove nothing. The run
    // is ended by stop() at the end of the test.
    ASSERT_TRUE(a->panel().user_refresh().begin());
    EXPECT_EQ(b->panel().cache().size(), 0u);
    EXPECT_FALSE(b->panel().user_refresh().running());
    a->panel().user_refresh().stop();
}

TEST(AppContext, PanelCommandsUseThePanelAddressOfTheirOwnContext) {
    auto mine = state::make_app_state();
    auto other = state::make_app_state();
    mine->panel().set_current_api("http://127.0.0.1:1", "api/v1");
    // The executor runs each task at once on the calling thread. One dispatcher serves both
    // contexts, so the address can come only from the context passed with the call.
    commands::Dispatcher dispatcher(build_command_registry(), [](std::function<void()> task) { task(); });
    // Answers are JSON text, hence the quotes inside the expected string; a context without an
    // address answers null.
    EXPECT_EQ(testing::call_and_wait(dispatcher, "get_current_api_url", mine), "\"http://127.0.0.1:1\"");
    EXPECT_EQ(testing::call_and_wait(dispatcher, "get_current_api_url", other), "null");
    EXPECT_EQ(testing::call_and_wait(dispatcher, "get_user_refresh_status", other), "false");
}

TEST(AppContext, BuildingTheRegistryAddsNoExitStep) {
    auto app = state::make_app_state();
    (void)build_command_registry();
    (void)build_command_registry();
    // Runs the cleanup to its end first, since finished_steps() is compared as a whole: a step
    // added by building the registry, even twice, would appear as an extra name, and a different
    // order would fail too.
    ASSERT_EQ(app->exit_cleanup().run(), ExitCleanup::Outcome::Completed);
    // The proxy step is added by the system integration at start-up only; the loops' and the core's
    // steps once each.
    EXPECT_EQ(app->exit_cleanup().finished_steps(), (std::vector<std::string>{"stop loops", "stop core"}));
    EXPECT_TRUE(app->services().lookups_stop().is_set()) << "an address lookup under way gives up with the loops";
}

TEST(AppContext, ACommandUsesTheServicesOfTheContextItWasCalledWith) {
    auto mine = state::make_app_state();
    auto other = state::make_app_state();
    // Two recorders, one for each context, so the test sees both that the right one was used and
    // that the other was left alone.
    auto opener = std::make_shared<platform::RecordingUrlOpener>();
    auto untouched = std::make_shared<platform::RecordingUrlOpener>();
    mine->services().set_url_opener(opener);
    other->services().set_url_opener(untouched);

    commands::Dispatcher dispatcher(build_command_registry(), [](std::function<void()> task) { task(); });
    // The callback holds this promise by reference, so it must outlive the call. It can be set
    // once; a second answer to the same call would throw.
    std::promise<std::pair<bool, std::string>> answer;
    commands::Call call{"open_external_url", nlohmann::json{{"url", "https://example.test/pay"}},
                        [&](bool ok, std::string text) {
                            answer.set_value({ok, std::move(text)});
                        },
                        mine};
    ASSERT_TRUE(dispatcher.invoke_handler(call));
    // A command with no value to return answers success with the JSON text null.
    EXPECT_EQ(answer.get_future().get(), std::make_pair(true, std::string("null")));
    EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://example.test/pay"});
    EXPECT_TRUE(untouched->opened().empty());
}

}  // namespace
}  // namespace tavrel
