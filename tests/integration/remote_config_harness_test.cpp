// The remote-configuration commands as the page reaches them: the built harness started with
// --links pointing at link servers and panels on loopback, state.json looked at on disk.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/oss.hpp"
#include "support/harness_process.hpp"
#include "support/ports.hpp"
#include "support/standin_panel.hpp"
#include "support/test_panel.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using tavrel::testing::TestPanel;

// Starts a panel whose guest configuration arrives only after the given delay, which lets a test
// decide which of several panels answers first. The handler keeps its own copy of the delay
// because it runs after this function has returned, and the route is registered before the server
// starts.
std::unique_ptr<TestPanel> panel(std::chrono::milliseconds delay) {
    auto p = std::make_unique<TestPanel>();
    p->get("/api/v1/guest/comm/config", [delay](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(delay);
        res.set_content(R"({"data":{"tos_url":null,"is_email_verify":1,"is_invite_force":0,)"
                        R"("email_whitelist_suffix":["gmail.com","qq.com"],"is_recaptcha":0,)"
                        R"("recaptcha_site_key":null,"app_description":"Demo panel","app_url":null,"logo":null}})",
                        "application/json");
    });
    p->start();
    return p;
}

TEST(RemoteConfigHarnessTest, LinksGivenOnTheCommandLineLoadCacheAndPickTheFasterPanel) {
    // The slow panel is also listed first in the copy's domains, so simply taking the first
    // address would fail the bestApi check.
    auto slow = panel(600ms);
    auto fast = panel(20ms);
    const std::string copy = tavrel::utils::base64_encode(
        json{{"domain", {slow->base(), fast->base()}}, {"api_path", "api/v1"}, {"notes", "hello"}}.dump());
    TestPanel links;
    links.answer("/oss/config.txt", 200, copy, "text/plain");
    links.start();
    // The dead port comes first in the comma-separated list, so the start succeeds only by moving
    // on to the second link.
    tavrel::testing::DeadPort dead;
    const std::string arg =
        "http://127.0.0.1:" + std::to_string(dead.port()) + "/oss/config.txt," + links.base() + "/oss/config.txt";

    tavrel::testing::HarnessProcess h({.args = {"--links", arg}, .env = {{"no_proxy", "127.0.0.1"}}});
    ASSERT_GT(h.port(), 0) << h.first_line();

    const json init = h.invoke("init_oss_config");
    ASSERT_TRUE(init.contains("ok")) << init;
    EXPECT_EQ(init["ok"]["bestApi"], fast->base());
    // The panel sends the number 1 for is_email_verify; the page receives a boolean.
    EXPECT_EQ(init["ok"]["isEmailVerify"], true);
    EXPECT_EQ(init["ok"]["emailWhitelistSuffix"], json({"gmail.com", "qq.com"}));
    EXPECT_EQ(init["ok"]["notes"], "hello");

    // state.json holds the copy, its time and the choice.
    auto text = tavrel::utils::read_file(h.data_dir() / "state.json");
    ASSERT_TRUE(text.ok()) << text.error();
    const json metadata = json::parse(text.value())["metadata"];
    // The copy is kept as JSON text inside a string of state.json, hence the second parse.
    EXPECT_EQ(json::parse(metadata["oss_config"].get<std::string>())["notes"], "hello");
    EXPECT_TRUE(tavrel::api::parse_rfc3339(metadata["oss_cache_time"].get<std::string>()));
    EXPECT_EQ(metadata["best_api"], fast->base());

    // A second call is answered by the cache: the link server saw one request.
    const json again = h.invoke("get_oss_config");
    ASSERT_TRUE(again.contains("ok")) << again;
    EXPECT_EQ(again["ok"]["notes"], "hello");
    // The one request is the download made by init_oss_config; get_oss_config added none.
    EXPECT_EQ(links.count("/oss/config.txt"), 1u);

    // Emptied, the next start downloads again.
    EXPECT_EQ(h.invoke("clear_oss_cache"), json({{"ok", nullptr}}));
    ASSERT_TRUE(h.invoke("init_oss_config").contains("ok"));
    // The counter runs over the whole test: one download before the cache was cleared and one
    // after it.
    EXPECT_EQ(links.count("/oss/config.txt"), 2u);
}

// The same road against the stand-in V2Board panel: one panel slowed down, the other publishing
// both addresses; its journal tells how often the link was fetched.
TEST(RemoteConfigHarnessTest, TheStandInPanelsLinkAndTheFasterOfItsTwoPanels) {
    tavrel::testing::StandinPanel slow({"--delay-ms", "500"});
    tavrel::testing::StandinPanel fast;
    // Published before the harness is asked to load the link, since the link must already name
    // both panels by then. The delayed one again comes first, so order alone cannot give the
    // expected bestApi.
    fast.knob("POST", "/publish", json{{"domains", {slow.base(), fast.base()}}});
    tavrel::testing::HarnessProcess h(
        {.args = {"--links", fast.base() + "/oss/config"}, .env = {{"no_proxy", "127.0.0.1"}}});

    const json init = h.invoke("init_oss_config");
    ASSERT_TRUE(init.contains("ok")) << init;
    EXPECT_EQ(init["ok"]["bestApi"], fast.base());
    EXPECT_EQ(init["ok"]["apiPath"], "api/v1");
    ASSERT_TRUE(h.invoke("get_oss_config").contains("ok"));

    std::size_t link_fetches = 0;
    // rfind with position 0 is a prefix test, so a path with a query string after /oss/config
    // counts as well. An entry without a path falls back to an empty string and adds 0.
    for (const auto& entry : fast.journal("/oss")) link_fetches += entry.value("path", "").rfind("/oss/config", 0) == 0;
    // Both init_oss_config and get_oss_config ran, yet the link was fetched once: the second was
    // served from the cache.
    EXPECT_EQ(link_fetches, 1u);
}

TEST(RemoteConfigHarnessTest, NoLinkAnsweringRejectsWithTheShortCode) {
    tavrel::testing::DeadPort dead;
    tavrel::testing::HarnessProcess h(
        {.args = {"--links", "http://127.0.0.1:" + std::to_string(dead.port()) + "/x"}, .env = {}});
    // Comparing the whole object also proves that no other key, such as ok, comes with the error.
    // The same dead link gives each command its own code: E_OSS_INIT for the start, E_OSS_FETCH
    // for the later read, which finds no cached copy to fall back on.
    EXPECT_EQ(h.invoke("init_oss_config"), json({{"err", "E_OSS_INIT"}}));
    EXPECT_EQ(h.invoke("get_oss_config"), json({{"err", "E_OSS_FETCH"}}));
}

}  // namespace
