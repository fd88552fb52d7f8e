// The account, shop and subscription commands as the page reaches them: the built harness against
// the stand-in V2Board panel (and the stand-in core), from the remote configuration to sign-out,
// with the panel's request journal telling what was sent.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/default_ports_lock.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/harness_events.hpp"
#include "support/harness_process.hpp"
#include "support/standin_core.hpp"
#include "support/standin_panel.hpp"

namespace {

using testing_support::DefaultPortsLock;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tavrel::testing::eventually;
using tavrel::testing::HarnessEvents;
using tavrel::testing::HarnessOptions;
using tavrel::testing::HarnessProcess;
using tavrel::testing::kHarnessToken;
using tavrel::testing::StandinCoreFolder;
using tavrel::testing::StandinPanel;
using tavrel::testing::TempDir;

constexpr const char* kDemoEmail = "demo@tavrel.test";
constexpr const char* kDemoPassword = "demo-password";

// The journal is also asked by prefix further down ("/api/v1/user/"), so each entry's path is
// compared in full and a longer path is not counted.
std::size_t journal_count(const StandinPanel& panel, const std::string& path) {
    std::size_t n = 0;
    for (const auto& e : panel.journal(path)) n += e["path"] == path ? 1 : 0;
    return n;
}

// Hands back the whole answer, "ok" or "err", so a caller can check a refusal as well as a
// success.
json login(const HarnessProcess& h, const std::string& email, const std::string& password) {
    return h.invoke("login", {{"email", email}, {"password", password}});
}

// One long session in which the steps lean on each other: the remote configuration comes before
// the sign-in, the sign-in before the shop, the order number feeds checkout and payment, and the
// core starts on the subscription just fetched. The journal is read at the end, when the requests
// have been made.
TEST(AccountHarness, FromTheRemoteConfigurationToSignOut) {
    DefaultPortsLock turn;
    StandinPanel panel;
    StandinCoreFolder core;
    // The panel and the core folder are declared earlier because the arguments name them.
    // Destruction runs the other way round, so the harness goes before what it talks to.
    HarnessProcess h({.args = {"--links", panel.base() + "/oss/config", "--core-dir", core.path()},
                      .env = {{"no_proxy", "127.0.0.1"}}});
    ASSERT_GT(h.port(), 0) << h.first_line();
    ASSERT_TRUE(h.invoke("init_oss_config").contains("ok"));

    // Sign-in: the panel's own refusal text, then the account.
    const json wrong = login(h, kDemoEmail, "wrong-password");
    // ASSERT stops the test here, since the next line reads "err" as a string and would throw if
    // it were missing.
    ASSERT_TRUE(wrong.contains("err")) << wrong;
    EXPECT_NE(wrong["err"].get<std::string>().find("邮箱或密码错误"), std::string::npos) << wrong;
    const json user = login(h, kDemoEmail, kDemoPassword);
    ASSERT_TRUE(user.contains("ok")) << user;
    EXPECT_EQ(user["ok"]["email"], kDemoEmail);

    // The account record twice: one trip to the panel.
    const std::size_t before = journal_count(panel, "/api/v1/user/getSubscribe");
    // The count before the loop is a baseline, because the sign-in may have asked for the same
    // path. One request more for two reads means the first went to the panel and the second was
    // answered from memory.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(h.invoke("get_user_info")["ok"]["email"], kDemoEmail);
    EXPECT_EQ(journal_count(panel, "/api/v1/user/getSubscribe"), before + 1);

    // The shop: plans, an order, the payment methods, checkout, paid.
    const json plans = h.invoke("fetch_plans");
    ASSERT_TRUE(plans.contains("ok")) << plans;
    ASSERT_FALSE(plans["ok"].empty());
    EXPECT_EQ(plans["ok"][0]["id"], 1);
    // The null coupon matters at the end of the test, where the body sent to the panel must not
    // mention a coupon.
    const json order = h.invoke("save_order", {{"planId", 1}, {"period", "month_price"}, {"couponCode", nullptr}});
    ASSERT_TRUE(order.contains("ok")) << order;
    const std::string trade_no = order["ok"];
    const json methods = h.invoke("get_payment_methods");
    ASSERT_TRUE(methods.contains("ok")) << methods;
    EXPECT_EQ(methods["ok"][0]["handling_fee_percent"], 1.5);
    // Order number and method id are taken from the earlier answers, so a change in the panel's
    // numbering does not break this step.
    const json checkout = h.invoke("checkout_order", {{"tradeNo", trade_no}, {"method", methods["ok"][0]["id"]}});
    ASSERT_TRUE(checkout.contains("ok")) << checkout;
    EXPECT_EQ(checkout["ok"]["payment_type"], "redirect");
    EXPECT_NE(checkout["ok"]["data"].get<std::string>().find("/pay/" + trade_no), std::string::npos);
    // Nobody follows the redirect, so the panel is told directly that the order is paid. The
    // detail is asked for afterwards and has to show the new status.
    panel.knob("POST", "/orders/pay", json{{"trade_no", trade_no}});
    const json detail = h.invoke("get_order_detail", {{"tradeNo", trade_no}});
    ASSERT_TRUE(detail.contains("ok")) << detail;
    EXPECT_EQ(detail["ok"]["status"], 3);
    EXPECT_EQ(detail["ok"]["trade_no"], trade_no);

    // Coupons and a gift card.
    const json valid = h.invoke("check_coupon", {{"planId", 1}, {"code", "WELCOME20"}});
    EXPECT_EQ(valid["ok"]["valid"], true) << valid;
    EXPECT_EQ(valid["ok"]["type"], 2);
    EXPECT_EQ(valid["ok"]["value"], 20);
    // A refused coupon is still an "ok" answer: the refusal sits in "valid" and "error", unlike
    // the wrong password above, which came back as "err".
    const json refused = h.invoke("check_coupon", {{"planId", 1}, {"code", "NO-SUCH-CODE"}});
    EXPECT_EQ(refused["ok"]["valid"], false) << refused;
    EXPECT_EQ(refused["ok"]["error"], "优惠券无效");
    const json card = h.invoke("redeem_gift_card", {{"code", "GIFT-BALANCE-10"}});
    EXPECT_EQ(card["ok"]["success"], true) << card;
    EXPECT_EQ(card["ok"]["type"], 1);
    EXPECT_EQ(card["ok"]["value"], 1000);

    // Notices, invitations (one more code), traffic.
    const json notices = h.invoke("get_notices");
    ASSERT_TRUE(notices.contains("ok")) << notices;
    EXPECT_FALSE(notices["ok"].empty());
    const json invites = h.invoke("get_invite_info");
    ASSERT_TRUE(invites.contains("ok")) << invites;
    // Codes are compared with this count instead of a fixed number, so it does not matter how many
    // the account starts with.
    const std::size_t codes = invites["ok"]["codes"].size();
    EXPECT_EQ(h.invoke("generate_invite_code"), json({{"ok", nullptr}}));
    EXPECT_EQ(h.invoke("get_invite_info")["ok"]["codes"].size(), codes + 1);
    EXPECT_TRUE(h.invoke("get_traffic_log").contains("ok"));

    // The subscription, and the core started with it.
    const json fetched = h.invoke("fetch_and_save_subscription");
    ASSERT_TRUE(fetched.contains("ok")) << fetched;
    EXPECT_EQ(h.invoke("check_subscription_exists")["ok"], true);
    const json loaded = h.invoke("load_subscription");
    ASSERT_TRUE(loaded["ok"].is_string()) << loaded;
    EXPECT_NE(loaded["ok"].get<std::string>().find("proxies:"), std::string::npos);
    // Fetching the subscription has already built the runtime file, before a core was started.
    EXPECT_TRUE(fs::exists(h.data_dir() / "runtime.yaml"));
    const json started = h.invoke("start_core");
    ASSERT_TRUE(started.contains("ok")) << started;
    EXPECT_EQ(started["ok"]["running"], true);

    // Sign-out: nothing of the account is answered any more.
    EXPECT_EQ(h.invoke("logout"), json({{"ok", nullptr}}));
    // The account record was answered from memory earlier, so this refusal also shows that the
    // sign-out does not leave it readable.
    EXPECT_EQ(h.invoke("get_user_info"), json({{"err", "未登录"}}));
    EXPECT_EQ(h.invoke("fetch_plans"), json({{"err", "未登录"}}));
    h.invoke("stop_core");

    // What went over the wire.
    bool saw_login = false;
    // The refused attempt is in the journal too, so the loop gathers with |= and is content with
    // one entry that carries the right pair.
    for (const auto& e : panel.journal("/api/v1/passport/auth/login")) {
        const json body = json::parse(e["body"].get<std::string>());
        saw_login |= body["email"] == kDemoEmail && body["password"] == kDemoPassword;
    }
    EXPECT_TRUE(saw_login);
    // value() gives an empty text for an absent header, so a missing and a blank one both fail.
    // The loop has entries to check, because the account record was counted under this prefix
    // earlier.
    for (const auto& e : panel.journal("/api/v1/user/"))
        EXPECT_FALSE(e["headers"].value("authorization", "").empty()) << e;
    const json downloads = panel.journal("/api/v1/client/subscribe");
    // One download for the whole session: checking, loading and starting the core worked from the
    // saved file. It is an ASSERT because the lines below read entry 0.
    ASSERT_EQ(downloads.size(), 1u) << downloads;
    EXPECT_NE(downloads[0]["headers"]["user-agent"].get<std::string>().find("meta"), std::string::npos);
    EXPECT_FALSE(downloads[0]["headers"].contains("authorization")) << "the sign-in never goes with the download";
    const json saved = panel.journal("/api/v1/user/order/save");
    ASSERT_EQ(saved.size(), 1u);
    // Compared as text, so the fields are exactly these two: planId went out as plan_id, and the
    // null coupon left no key behind.
    EXPECT_EQ(saved[0]["body"], R"({"period":"month_price","plan_id":1})");
}

// The account refresh sleeps between two refreshes: an exit must not wait for it (the runtime's
// shutdown waited, and a signed-in application never ended).
TEST(AccountHarness, ASignedInApplicationWithItsRefreshRunningEndsOnRequest) {
    DefaultPortsLock turn;
    StandinPanel panel;
    StandinCoreFolder core;
    HarnessProcess h({.args = {"--links", panel.base() + "/oss/config", "--core-dir", core.path()},
                      .env = {{"no_proxy", "127.0.0.1"}}});
    ASSERT_GT(h.port(), 0) << h.first_line();
    ASSERT_TRUE(h.invoke("init_oss_config").contains("ok"));
    ASSERT_TRUE(login(h, kDemoEmail, kDemoPassword).contains("ok"));
    ASSERT_TRUE(h.invoke("start_user_refresh").contains("ok"));
    // Makes sure the refresh is running before the exit is asked for; without it a quick exit
    // would prove nothing.
    ASSERT_EQ(h.invoke("get_user_refresh_status"), json({{"ok", true}}));
    const auto asked = std::chrono::steady_clock::now();
    // The clock is read before this call, so the limit below covers the whole shutdown, and an
    // exit code other than 0 fails even when it comes quickly.
    EXPECT_EQ(h.terminate(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
}

// No core is started here, so the test does without the core folder and the ports lock. The first
// account fills the caches, then the second one must get its own, empty lists.
TEST(AccountHarness, ASecondAccountSeesNoneOfTheFirstsCachedData) {
    StandinPanel panel;
    HarnessProcess h({.args = {"--links", panel.base() + "/oss/config"}, .env = {{"no_proxy", "127.0.0.1"}}});
    ASSERT_TRUE(h.invoke("init_oss_config").contains("ok"));
    ASSERT_TRUE(login(h, kDemoEmail, kDemoPassword).contains("ok"));
    h.invoke("preload_user_data");
    const json first_orders = h.invoke("fetch_orders");
    ASSERT_TRUE(first_orders.contains("ok")) << first_orders;
    // This and the next two checks prove that the first account has data to leak. If its lists
    // were empty as well, the comparisons after the second sign-in would pass for the wrong
    // reason.
    ASSERT_FALSE(first_orders["ok"].empty()) << "the demo account has an order";
    ASSERT_FALSE(h.invoke("get_invite_info")["ok"]["codes"].empty());
    ASSERT_EQ(h.invoke("get_user_info")["ok"]["email"], kDemoEmail);

    // Another account signs in without signing out first.
    const json second = login(h, "newcomer@tavrel.test", "newcomer-password");
    ASSERT_TRUE(second.contains("ok")) << second;
    EXPECT_EQ(h.invoke("get_user_info")["ok"]["email"], "newcomer@tavrel.test");
    // The answer has to be an empty array. An error answer has no "ok", which reads as null here
    // and fails the comparison.
    EXPECT_EQ(h.invoke("fetch_orders")["ok"], json::array());
    EXPECT_EQ(h.invoke("get_invite_info")["ok"]["codes"], json::array());
    EXPECT_EQ(h.invoke("get_traffic_log")["ok"], json::array());
}

TEST(AccountHarness, AnExpiredSessionEndsTheBackgroundWorkWithOneEvent) {
    StandinPanel panel;
    HarnessProcess h({.args = {"--links", panel.base() + "/oss/config"}, .env = {{"no_proxy", "127.0.0.1"}}});
    ASSERT_TRUE(h.invoke("init_oss_config").contains("ok"));
    // Listening starts before the sign-in, so the counts at the end cover the whole life of the
    // session.
    HarnessEvents events(h);
    ASSERT_TRUE(login(h, kDemoEmail, kDemoPassword).contains("ok"));
    EXPECT_EQ(h.invoke("start_user_refresh"), json({{"ok", nullptr}}));
    EXPECT_EQ(h.invoke("get_user_refresh_status")["ok"], true);
    // Puts the plans in memory while the session is good. The last line of the test depends on it:
    // a copy that outlived the session would be answered there as "ok".
    ASSERT_TRUE(h.invoke("fetch_plans").contains("ok"));

    // Only the panel forgets the session. The harness finds out from the refusal of its next
    // request, which is the refresh below.
    panel.knob("POST", "/sessions/expire", json::object());
    const json expired = h.invoke("refresh_user_info");
    ASSERT_TRUE(expired.contains("err")) << expired;
    // For this error the "err" text is itself a JSON document with a code, hence the second parse.
    EXPECT_EQ(json::parse(expired["err"].get<std::string>())["code"], "E4005");
    // Events come in apart from the command's answer, so the first one is waited for. The exact
    // count is checked after the pause below, because stopping at "at least one" would miss a
    // duplicate.
    ASSERT_TRUE(eventually([&] { return events.count("session_expired") >= 1; }));
    EXPECT_EQ(h.invoke("get_user_refresh_status")["ok"], false);
    std::this_thread::sleep_for(200ms);  // a second event would arrive by now
    EXPECT_EQ(events.count("session_expired"), 1u);
    // The failed refresh must not announce an account record, and neither may the background one.
    EXPECT_EQ(events.count("user_info_updated"), 0u);
    // The cache went with the session: the plans are asked for again (and refused again).
    EXPECT_TRUE(h.invoke("fetch_plans").contains("err"));
}

}  // namespace
