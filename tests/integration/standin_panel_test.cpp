// The stand-in panel against V2Board 1.7's own behaviour, route by route: envelope, statuses,
// body bytes and value types, the session and order habits, the subscription formats, the
// remote-configuration copies and the test knobs. A change that drifts from the real panel fails
// here before a client test can come to rely on it.
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "remote_config_codec.hpp"
#include "support/files.hpp"
#include "support/standin_core.hpp"
#include "support/standin_panel.hpp"
#include "support/temp_env.hpp"

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using tavrel::testing::StandinPanel;
using Clock = std::chrono::steady_clock;

const std::string kApi = "/api/v1";

// The ordered type is what makes this useful: ojson keeps members in the order they were parsed,
// so comparing the result with a list checks both names and order. With plain json the keys would
// come out sorted.
std::vector<std::string> keys_of(const ojson& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

bool all_ascii(const std::string& s) {
    // The bytes must be read as unsigned. Where char is signed, a UTF-8 byte such as 0xE6 would be
    // -26 and the test against 0x80 would never be true.
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// All tests of this fixture share one running panel, reset before each test, and reach it through
// get and post, which open a fresh client per call. State therefore lives in the panel alone: a
// test signs in, passes the returned string along as auth, and may bend the panel's behaviour
// through knob.
class StandinPanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { panel_ = std::make_unique<StandinPanel>(); }
    // The panel is released when the suite ends, not during static destruction at program exit.
    static void TearDownTestSuite() { panel_.reset(); }
    // The tests depend on starting from the same seeded data. One of them changes the demo
    // password and several spend or add to the demo balance of 1250, yet others expect the
    // starting values whatever the order of running.
    void SetUp() override { panel_->reset(); }

    // An empty auth sends no Authorization header at all, which is how the signed-out cases are
    // made. The headers are taken by value so that auth can be added to them. The result holds no
    // response if the exchange itself failed, so using -> on it needs a completed request.
    static httplib::Result get(const std::string& path, const std::string& auth = {}, httplib::Headers headers = {}) {
        if (!auth.empty()) headers.emplace("Authorization", auth);
        auto c = panel_->client();
        return c.Get(path.c_str(), headers);
    }
    // The body is plain json, which sorts its keys, so the order in which a test writes the fields
    // does not reach the wire.
    static httplib::Result post(const std::string& path, const json& body, const std::string& auth = {}) {
        httplib::Headers headers;
        if (!auth.empty()) headers.emplace("Authorization", auth);
        auto c = panel_->client();
        return c.Post(path.c_str(), headers, body.dump(), "application/json; charset=utf-8");
    }
    // Parsing throws when the body is not JSON, so HTML pages and subscription texts must be read
    // from r->body instead. Escapes are decoded here, which is why checks on the exact bytes do
    // not go through this helper.
    static ojson body_of(const httplib::Result& r) { return ojson::parse(r->body); }

    static std::unique_ptr<StandinPanel> panel_;
};
std::unique_ptr<StandinPanel> StandinPanelTest::panel_;

// ---- statuses and the exact bytes of refusals -------------------------------------------------

TEST_F(StandinPanelTest, RefusalsCarryThePanelsStatusesAndBodies) {
    const std::string not_signed_in =
        "{\n    \"message\": \"\\u672a\\u767b\\u5f55\\u6216\\u767b\\u9646\\u5df2\\u8fc7\\u671f\"\n}";
    struct Case {
        const char* name;
        // The request is held as a function so that it runs inside the loop, one case at a time.
        // The lambdas need no captures because get, post, panel_ and kApi are all static or at
        // namespace scope.
        std::function<httplib::Result()> call;
        int status;
        std::string content_type;
        std::string body;  // exact, when not empty
    };
    // The layout differs by kind of refusal: the single-message JSON bodies are indented by four
    // spaces over several lines, while the 422 validation body is compact and lists the errors per
    // field. Both layouts are part of what is checked.
    const std::vector<Case> cases = {
        {"no Authorization", [] { return get(kApi + "/user/info"); }, 403, "application/json", not_signed_in},
        {"undecodable Authorization", [] { return get(kApi + "/user/info", "not-a-jwt"); }, 403, "application/json",
         not_signed_in},
        {"Bearer prefix is not stripped", [] { return get(kApi + "/user/info", "Bearer " + panel_->sign_in()); }, 403,
         "application/json", not_signed_in},
        {"wrong password",
         [] {
             return post(kApi + "/passport/auth/login",
                         {{"email", "demo@tavrel.test"}, {"password", "wrong-password"}});
         },
         500, "application/json", "{\n    \"message\": \"\\u90ae\\u7bb1\\u6216\\u5bc6\\u7801\\u9519\\u8bef\"\n}"},
        {"bad e-mail and short password",
         [] {
             // Both fields are wrong on purpose: the address has no domain and the password has 5
             // characters where 8 are needed. The reply must report the two together, not stop at
             // the first.
             return post(kApi + "/passport/auth/login", {{"email", "nobody"}, {"password", "short"}});
         },
         422, "application/json",
         "{\"message\":\"The given data was "
         "invalid.\",\"errors\":{\"email\":[\"\\u90ae\\u7bb1\\u683c\\u5f0f\\u4e0d\\u6b63"
         "\\u786e\"],\"password\":[\"\\u5bc6\\u7801\\u5fc5\\u987b\\u5927\\u4e8e 8 \\u4e2a\\u5b57\\u7b26\"]}}"},
        {"unknown route", [] { return get(kApi + "/user/nothing-here"); }, 404, "text/html; charset=UTF-8", ""},
        {"unknown route, client asks for JSON",
         [] {
             // The Accept header alone turns the 404 from an HTML page into JSON, and the message
             // is then an empty string.
             return get(kApi + "/nothing", "", {{"Accept", "application/json"}});
         },
         404, "application/json", "{\n    \"message\": \"\"\n}"},
        {"wrong method", [] { return get(kApi + "/passport/auth/login"); }, 405, "text/html; charset=UTF-8", ""},
        {"subscription without token", [] { return get(kApi + "/client/subscribe"); }, 403, "application/json",
         "{\n    \"message\": \"token is null\"\n}"},
        {"subscription with unknown token", [] { return get(kApi + "/client/subscribe?token=abc"); }, 403,
         "application/json", "{\n    \"message\": \"token is error\"\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = c.call();
        // A failed exchange has to end the test here, since the lines below dereference the
        // response.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->get_header_value("Content-Type"), c.content_type);
        // An empty body in the table means the body is not compared, not that the reply should be
        // empty. The HTML pages get the looser check below.
        if (!c.body.empty()) {
            EXPECT_EQ(r->body, c.body);
        }
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test that ignores the charset after the type.
        if (c.content_type.rfind("text/html", 0) == 0) {
            EXPECT_NE(r->body.find("<!DOCTYPE html>"), std::string::npos);
        }
    }
    // A 405 also has to name the method that would work, which the table has no column for.
    const auto r = get(kApi + "/passport/auth/login");
    EXPECT_EQ(r->get_header_value("Allow"), "POST");
}

TEST_F(StandinPanelTest, AuthDataIsReadFromTheQueryOrTheHeaderVerbatim) {
    const std::string auth = panel_->sign_in();
    EXPECT_EQ(get(kApi + "/user/info", auth)->status, 200);
    // The string goes into the query without percent-encoding, so this relies on it holding no
    // character, such as + or &, that a query would change.
    EXPECT_EQ(get(kApi + "/user/info?auth_data=" + auth)->status, 200);
    // The input wins over the header.
    EXPECT_EQ(get(kApi + "/user/info?auth_data=broken", auth)->status, 403);
}

// The order matters: the 401 form is tried first, then the status is set back to 403 before the
// session is expired, because the last request is expected to show the 403 form with its usual
// message.
TEST_F(StandinPanelTest, SessionRejectionKnobsGiveThe401FormAndExpireSessions) {
    const std::string auth = panel_->sign_in();
    panel_->knob("POST", "/session-rejection", {{"status", 401}});
    EXPECT_EQ(get(kApi + "/user/info")->status, 401);
    // The knob changes only how a missing session is refused; a valid one still gets 200.
    EXPECT_EQ(get(kApi + "/user/info", auth)->status, 200);
    panel_->knob("POST", "/session-rejection", {{"status", 403}});
    // The count is 1 because this test signed in once since the reset. The auth string itself does
    // not change, so the refusal that follows comes from the panel's own record of the session.
    EXPECT_EQ(panel_->knob("POST", "/sessions/expire", {{"email", "demo@tavrel.test"}})["expired"], 1);
    const auto r = get(kApi + "/user/info", auth);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(body_of(r)["message"], "未登录或登陆已过期");
}

// ---- success bodies: envelope, escaping, keys and types ---------------------------------------

TEST_F(StandinPanelTest, SuccessBodiesEscapeSlashesAndNonAscii) {
    const std::string auth = panel_->sign_in();
    for (const char* path : {"/user/getSubscribe", "/user/plan/fetch", "/user/notice/fetch", "/guest/comm/config"}) {
        SCOPED_TRACE(path);
        const auto r = get(kApi + path, auth);
        ASSERT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        EXPECT_TRUE(all_ascii(r->body));
        // The check is on raw bytes: with escaped slashes an address reads http:\/\/ on the wire,
        // so the plain form must not occur. After parsing, the two forms would look the same.
        EXPECT_EQ(r->body.find("http://"), std::string::npos);
        EXPECT_EQ(r->body.find('\n'), std::string::npos);  // compact
    }
    // The positive side of the slash check, so that a body without any address cannot pass. It
    // stops at the colon because the port follows.
    EXPECT_NE(get(kApi + "/user/getSubscribe", auth)->body.find("http:\\/\\/127.0.0.1:"), std::string::npos);
    // Emoji leave as surrogate pairs.
    EXPECT_NE(get(kApi + "/user/plan/fetch", auth)->body.find("\\u6807\\u51c6"), std::string::npos);
}

TEST_F(StandinPanelTest, RoutesAnswerThePanelsKeysAndTypes) {
    const std::string auth = panel_->sign_in();
    // The helper returns the whole body and leaves picking "data" to the caller, since the notice
    // route carries a second top-level key, total.
    const auto data = [&](const std::string& path) { return body_of(get(kApi + path, auth)); };

    const ojson config = data("/guest/comm/config")["data"];
    // Comparing the full list fails on a missing, added or moved key alike.
    EXPECT_EQ(keys_of(config),
              (std::vector<std::string>{"tos_url", "is_email_verify", "is_invite_force", "email_whitelist_suffix",
                                        "is_recaptcha", "recaptcha_site_key", "app_description", "app_url", "logo"}));
    // Comparing with 0 also checks the type to a useful degree: the library does not treat false
    // or the text "0" as equal to the number 0.
    EXPECT_EQ(config["is_email_verify"], 0);
    EXPECT_EQ(config["email_whitelist_suffix"], 0);  // integer 0 while the whitelist is off

    const ojson login =
        body_of(post(kApi + "/passport/auth/login", {{"email", "demo@tavrel.test"}, {"password", "demo-password"}}));
    EXPECT_EQ(keys_of(login["data"]), (std::vector<std::string>{"token", "is_admin", "auth_data"}));
    EXPECT_EQ(login["data"]["is_admin"], 0);
    EXPECT_EQ(login["data"]["token"].get<std::string>().size(), 32u);

    const ojson info = data("/user/info")["data"];
    EXPECT_EQ(keys_of(info), (std::vector<std::string>{"email", "transfer_enable", "last_login_at", "created_at",
                                                       "banned", "remind_expire", "remind_traffic", "expired_at",
                                                       "balance", "commission_balance", "plan_id", "discount",
                                                       "commission_rate", "telegram_id", "uuid", "avatar_url"}));
    // A JSON true or false is not an integer to this check, so a switch to booleans would fail
    // here.
    EXPECT_TRUE(info["banned"].is_number_integer());
    // This is 100 * 1024 * 1024 * 1024, the same quota that the plan inside getSubscribe states as
    // 100.
    EXPECT_EQ(info["transfer_enable"], 107374182400);  // bytes
    EXPECT_EQ(info["balance"], 1250);                  // cents

    const ojson sub = data("/user/getSubscribe")["data"];
    EXPECT_EQ(keys_of(sub), (std::vector<std::string>{"plan_id", "token", "expired_at", "u", "d", "transfer_enable",
                                                      "email", "uuid", "plan", "subscribe_url", "reset_day"}));
    EXPECT_EQ(sub["plan"]["transfer_enable"], 100);  // GB
    // Only the number of plan fields is pinned, so adding or dropping one fails here, while a
    // renamed field would not.
    EXPECT_EQ(sub["plan"].size(), 21u);
    // The address is built from the panel's own base and the token in the same reply, so the two
    // fields must agree.
    EXPECT_EQ(sub["subscribe_url"],
              panel_->base() + "/api/v1/client/subscribe?token=" + sub["token"].get<std::string>());
    EXPECT_TRUE(sub["reset_day"].is_number_integer());

    const ojson plans = data("/user/plan/fetch")["data"];
    // The size has to hold before plans[3] is read: indexing past the end of a const array is
    // undefined. The size assertions further down do the same for their lists.
    ASSERT_EQ(plans.size(), 4u);  // the hidden plan is not listed
    for (const auto& p : plans) {
        EXPECT_EQ(p.size(), 21u);
        EXPECT_EQ(p["show"], 1);
        EXPECT_TRUE(p["renew"].is_number_integer());
    }
    EXPECT_EQ(plans[1]["capacity_limit"], 100);  // the capacity left
    // A null price and a price of 0 are different answers, and a client must keep them apart: null
    // is no amount at all, while 0 is a number.
    EXPECT_TRUE(plans[0]["onetime_price"].is_null());
    EXPECT_EQ(plans[3]["onetime_price"], 0);

    const ojson methods = data("/user/order/getPaymentMethod")["data"];
    ASSERT_EQ(methods.size(), 3u);  // the disabled one is not listed
    EXPECT_EQ(keys_of(methods[0]), (std::vector<std::string>{"id", "name", "payment", "icon", "handling_fee_fixed",
                                                             "handling_fee_percent"}));
    EXPECT_EQ(methods[0]["handling_fee_percent"], "1.50");  // DECIMAL as text
    EXPECT_EQ(methods[1]["handling_fee_fixed"], 100);

    const ojson orders = data("/user/order/fetch")["data"];
    ASSERT_EQ(orders.size(), 1u);
    // The list leaves out id and user_id, whereas the detail route includes both, as the order
    // test below checks.
    EXPECT_FALSE(orders[0].contains("id"));
    EXPECT_FALSE(orders[0].contains("user_id"));
    EXPECT_EQ(orders[0]["status"], 3);
    EXPECT_EQ(orders[0]["plan"]["id"], 1);

    const ojson notices = data("/user/notice/fetch");
    EXPECT_EQ(keys_of(notices), (std::vector<std::string>{"data", "total"}));
    // The total counts every notice, not the page: 6 in all, 5 on the first page and the remaining
    // 1 on the second.
    EXPECT_EQ(notices["total"], 6);
    ASSERT_EQ(notices["data"].size(), 5u);
    EXPECT_EQ(keys_of(notices["data"][0]), (std::vector<std::string>{"id", "title", "content", "show", "img_url",
                                                                     "tags", "created_at", "updated_at"}));
    EXPECT_EQ(notices["data"][0]["id"], 5);  // newest first
    EXPECT_EQ(data("/user/notice/fetch?current=2")["data"].size(), 1u);

    const ojson invite = data("/user/invite/fetch")["data"];
    ASSERT_EQ(invite["codes"].size(), 2u);  // only unused codes
    EXPECT_EQ(keys_of(invite["codes"][0]),
              (std::vector<std::string>{"id", "user_id", "code", "status", "pv", "created_at", "updated_at"}));
    // A braced list of plain numbers builds a JSON array, so both the values and their positions
    // are compared.
    EXPECT_EQ(invite["stat"], ojson({1, 1500, 350, 10, 3000}));

    const ojson log = data("/user/stat/getTrafficLog")["data"];
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(keys_of(log[0]), (std::vector<std::string>{"u", "d", "record_at", "user_id", "server_rate"}));
    EXPECT_TRUE(log[0]["server_rate"].is_string());
    // Neighbours are compared from the second entry on, which proves the newest-first order for
    // the whole list. Equal times are allowed.
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_GE(log[i - 1]["record_at"], log[i]["record_at"]);
}

TEST_F(StandinPanelTest, AnAccountWithoutPlanHasNoSubscription) {
    const std::string auth = panel_->sign_in("newcomer@tavrel.test", "newcomer-password");
    const ojson sub = body_of(get(kApi + "/user/getSubscribe", auth))["data"];
    // The order differs from that of an account with a plan: here plan comes after subscribe_url,
    // there it comes before.
    EXPECT_EQ(keys_of(sub), (std::vector<std::string>{"plan_id", "token", "expired_at", "u", "d", "transfer_enable",
                                                      "email", "uuid", "subscribe_url", "plan", "reset_day"}));
    EXPECT_TRUE(sub["plan"].is_null());
    // Without a plan the expiry is the number 0, while a one-time plan gives null. The two must
    // not be treated alike.
    EXPECT_EQ(sub["expired_at"], 0);
    // The token is accepted even though there is nothing to deliver, so the reply is 200 with an
    // empty body and not a refusal. A client has to handle an empty subscription.
    const auto r =
        get(kApi + "/client/subscribe?token=" + sub["token"].get<std::string>(), "", {{"User-Agent", "mihomo meta"}});
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());
}

// ---- orders --------------------------------------------------------------------------------------

TEST_F(StandinPanelTest, AnOrderGoesPendingThenPaidThroughThePayPage) {
    const std::string auth = panel_->sign_in();
    // This order stays open through the next steps. The later parts of the test all work on its
    // trade number.
    auto r = post(kApi + "/user/order/save", {{"period", "quarter_price"}, {"plan_id", 2}}, auth);
    ASSERT_EQ(r->status, 200);
    const std::string trade_no = body_of(r)["data"].get<std::string>();
    EXPECT_EQ(trade_no.size(), 25u);

    // Another plan and another period do not help: one pending order blocks the account from
    // placing a second.
    r = post(kApi + "/user/order/save", {{"period", "month_price"}, {"plan_id", 1}}, auth);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(body_of(r)["message"], "您有未付款或开通中的订单，请稍后再试或将其取消");

    ojson detail = body_of(get(kApi + "/user/order/detail?trade_no=" + trade_no, auth))["data"];
    EXPECT_EQ(keys_of(detail).front(), "id");
    EXPECT_EQ(detail["user_id"], 1);
    EXPECT_EQ(detail["status"], 0);
    EXPECT_EQ(detail["type"], 3);               // a change of plan
    EXPECT_EQ(detail["balance_amount"], 1250);  // the balance goes first
    // The quarter price is 9000 and the whole balance of 1250 is used, which leaves 7750 to pay.
    EXPECT_EQ(detail["total_amount"], 9000 - 1250);
    EXPECT_EQ(detail["try_out_plan_id"], 0);

    // A refused payment method must leave the order pending, because the same order is checked out
    // successfully right after.
    r = post(kApi + "/user/order/checkout", {{"method", 99}, {"trade_no", trade_no}}, auth);
    EXPECT_EQ(body_of(r)["message"], "支付方式不可用");
    r = post(kApi + "/user/order/checkout", {{"method", 1}, {"trade_no", trade_no}}, auth);
    ASSERT_EQ(r->status, 200);
    const ojson checkout = body_of(r);
    EXPECT_EQ(keys_of(checkout), (std::vector<std::string>{"type", "data"}));
    EXPECT_EQ(checkout["type"], 1);
    const std::string pay_url = checkout["data"].get<std::string>();
    EXPECT_EQ(pay_url, panel_->base() + "/pay/" + trade_no);

    // The checkout gives an absolute address, while the client is already bound to the host and
    // takes a path, so the base is cut off.
    const std::string pay_path = pay_url.substr(panel_->base().size());
    // Opening the page only shows the form. The order is paid by the POST that follows, sent
    // without a JSON body as a bare form submit.
    r = get(pay_path);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("<form method=\"post\""), std::string::npos);
    auto c = panel_->client();
    ASSERT_EQ(c.Post(pay_path.c_str())->status, 200);

    detail = body_of(get(kApi + "/user/order/detail?trade_no=" + trade_no, auth))["data"];
    EXPECT_EQ(detail["status"], 3);
    // The fee is taken from what is left after the balance: 7750 * 0.015 = 116.25, kept as 116. On
    // the full price of 9000 it would have been 135.
    EXPECT_EQ(detail["handling_amount"], 116);  // 1.50 % of 77.50, rounded
    EXPECT_EQ(body_of(get(kApi + "/user/info", auth))["data"]["plan_id"], 2);
    // Once paid, the order can no longer be checked out, so a repeated click cannot charge it
    // twice.
    r = post(kApi + "/user/order/checkout", {{"method", 1}, {"trade_no", trade_no}}, auth);
    EXPECT_EQ(body_of(r)["message"], "订单不存在或已支付");
}

TEST_F(StandinPanelTest, AFreeOrderStaysPendingUntilCheckout) {
    const std::string auth = panel_->sign_in("newcomer@tavrel.test", "newcomer-password");
    // The conversion to std::string throws if data is not text, so a refused order stops the test
    // here.
    const std::string trade_no =
        body_of(post(kApi + "/user/order/save", {{"period", "onetime_price"}, {"plan_id", 4}}, auth))["data"];
    EXPECT_EQ(body_of(get(kApi + "/user/order/detail?trade_no=" + trade_no, auth))["data"]["status"], 0);
    // A price of 0 gives no exemption: the order counts as pending and blocks another until it has
    // been checked out.
    EXPECT_EQ(post(kApi + "/user/order/save", {{"period", "onetime_price"}, {"plan_id", 4}}, auth)->status, 500);
    const auto r = post(kApi + "/user/order/checkout", {{"method", 1}, {"trade_no", trade_no}}, auth);
    // Type -1 with true means there is nothing to pay and the order is done, whereas type 1
    // carries a payment address. A client must look at type before treating data as an address.
    EXPECT_EQ(r->body, "{\"type\":-1,\"data\":true}");
    const ojson sub = body_of(get(kApi + "/user/getSubscribe", auth))["data"];
    EXPECT_EQ(sub["plan_id"], 4);
    EXPECT_TRUE(sub["expired_at"].is_null());  // one-time: never expires
    EXPECT_TRUE(sub["reset_day"].is_null());
}

TEST_F(StandinPanelTest, OrderRefusalsAndCancellation) {
    const std::string auth = panel_->sign_in();
    struct Case {
        json body;
        int status;
        std::string message;
    };
    // The first two bodies fail validation (a missing plan_id, an unknown period) and get 422. The
    // others are well formed and are refused by a rule on the plan, the period or the coupon, with
    // 500. No case may leave a pending order behind, or the following ones would get the
    // pending-order message instead.
    const std::vector<Case> cases = {
        {{{"period", "month_price"}}, 422, "The given data was invalid."},
        {{{"period", "weekly"}, {"plan_id", 1}}, 422, "The given data was invalid."},
        {{{"period", "month_price"}, {"plan_id", 42}}, 500, "订阅计划不存在"},
        {{{"period", "month_price"}, {"plan_id", 2}}, 500, "该订阅周期无法进行购买，请选择其它周期"},
        {{{"period", "month_price"}, {"plan_id", 5}}, 500, "该订阅已售罄，请更换其它订阅"},
        {{{"period", "month_price"}, {"plan_id", 1}, {"coupon_code", "EXPIRED"}}, 500, "优惠券已过期"},
        {{{"period", "quarter_price"}, {"plan_id", 1}, {"coupon_code", "MINUS5"}}, 500, "此优惠券无法用于该付款周期"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const auto r = post(kApi + "/user/order/save", c.body, auth);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(body_of(r)["message"], c.message);
    }
    const ojson invalid = body_of(post(kApi + "/user/order/save", {{"period", "weekly"}, {"plan_id", 1}}, auth));
    EXPECT_EQ(invalid["errors"]["period"][0], "套餐周期参数有误");

    const std::string trade_no =
        body_of(post(kApi + "/user/order/save",
                     {{"coupon_code", "WELCOME20"}, {"period", "month_price"}, {"plan_id", 1}}, auth))["data"];
    ojson detail = body_of(get(kApi + "/user/order/detail?trade_no=" + trade_no, auth))["data"];
    // The discount is worked out first: 20 % of 1500 is 300, leaving 1200. The balance of 1250
    // covers that in full, so the total is 0 and 50 stays on the account.
    EXPECT_EQ(detail["discount_amount"], 300);
    EXPECT_EQ(detail["type"], 2);  // a renewal
    EXPECT_EQ(detail["balance_amount"], 1200);
    EXPECT_EQ(detail["total_amount"], 0);
    EXPECT_EQ(body_of(get(kApi + "/user/info", auth))["data"]["balance"], 50);
    EXPECT_EQ(post(kApi + "/user/order/cancel", {{"trade_no", trade_no}}, auth)->body, "{\"data\":true}");
    EXPECT_EQ(body_of(get(kApi + "/user/info", auth))["data"]["balance"], 1250);  // refunded
    // The second cancel is refused, so the balance cannot be refunded twice.
    EXPECT_EQ(body_of(post(kApi + "/user/order/cancel", {{"trade_no", trade_no}}, auth))["message"],
              "只可以取消待支付订单");
    EXPECT_EQ(body_of(post(kApi + "/user/order/cancel", {{"trade_no", "1"}}, auth))["message"], "订单不存在");
    // For an unknown number the detail route answers with a different message from the cancel
    // route above, so a client cannot match on one text.
    EXPECT_EQ(body_of(get(kApi + "/user/order/detail?trade_no=1", auth))["message"], "订单不存在或已支付");
}

// ---- coupons, gift cards, invitations -------------------------------------------------------

TEST_F(StandinPanelTest, CouponCheckAnswersTheRowOrTheReason) {
    const std::string auth = panel_->sign_in();
    const ojson coupon =
        body_of(post(kApi + "/user/coupon/check", {{"code", "WELCOME20"}, {"plan_id", 1}}, auth))["data"];
    EXPECT_EQ(coupon.size(), 14u);
    EXPECT_EQ(coupon["type"], 2);
    EXPECT_EQ(coupon["value"], 20);
    // The plan ids come back as text even though the request sends plan_id as a number, so a
    // client has to convert before comparing.
    EXPECT_EQ(coupon["limit_plan_ids"], ojson({"1", "2"}));
    // The code of two spaces gets the message for an empty one, so blanks do not count as a code.
    // It is refused with 500 and a single message like the others, not with the 422 that a missing
    // order field gets.
    const std::vector<std::pair<json, std::string>> refusals = {
        {{{"code", "WELCOME20"}, {"plan_id", 3}}, "该订阅无法使用此优惠码"},
        {{{"code", "NOPE"}, {"plan_id", 1}}, "优惠券无效"},
        {{{"code", "EXPIRED"}, {"plan_id", 1}}, "优惠券已过期"},
        {{{"code", "  "}, {"plan_id", 1}}, "优惠券不能为空"},
    };
    for (const auto& [body, message] : refusals) {
        const auto r = post(kApi + "/user/coupon/check", body, auth);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(body_of(r)["message"], message);
    }
}

TEST_F(StandinPanelTest, GiftCardRouteAnswersLikeTheForkOrLikeV2Board) {
    const std::string auth = panel_->sign_in();
    auto r = post(kApi + "/user/redeemgiftcard", {{"giftcard", "GIFT-BALANCE-10"}}, auth);
    EXPECT_EQ(r->body, "{\"data\":true,\"type\":1,\"value\":1000}");
    // The card's value of 1000 is added to the starting 1250.
    EXPECT_EQ(body_of(get(kApi + "/user/info", auth))["data"]["balance"], 2250);
    // The same card again must be refused, as it has been used up by the first call.
    EXPECT_EQ(post(kApi + "/user/redeemgiftcard", {{"giftcard", "GIFT-BALANCE-10"}}, auth)->status, 500);
    // An empty object is sent on purpose: a default json value would be written as null, which is
    // not a form without fields.
    r = post(kApi + "/user/redeemgiftcard", json::object(), auth);
    EXPECT_EQ(r->status, 422);
    EXPECT_TRUE(body_of(r)["errors"].contains("giftcard"));
    // From here on the route behaves as if it did not exist, so the reply is the HTML 404 page and
    // not a JSON refusal. A client has to tell "no such feature" from "bad card" this way.
    panel_->knob("POST", "/giftcard", {{"route", "absent"}});
    r = post(kApi + "/user/redeemgiftcard", {{"giftcard", "GIFT-DAYS-7"}}, auth);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=UTF-8");
}

TEST_F(StandinPanelTest, InvitationCodesStopAtTheLimit) {
    const std::string auth = panel_->sign_in();
    // The account starts with 2 unused codes, so three more reach the limit of 5 and the fourth
    // call is refused. Creating a code is a GET on this route, so each call changes state.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(kApi + "/user/invite/save", auth)->body, "{\"data\":true}");
    const auto r = get(kApi + "/user/invite/save", auth);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(body_of(r)["message"], "已达到创建数量上限");
    const ojson codes = body_of(get(kApi + "/user/invite/fetch", auth))["data"]["codes"];
    ASSERT_EQ(codes.size(), 5u);
    EXPECT_EQ(codes[4]["code"].get<std::string>().size(), 8u);
}

// ---- sign-up family ---------------------------------------------------------------------------

TEST_F(StandinPanelTest, RegistrationAndPasswordResetFollowThePanelsChecks) {
    auto r = post(kApi + "/passport/auth/register", {{"email", "fresh@tavrel.test"}, {"password", "fresh-password"}});
    ASSERT_EQ(r->status, 200);
    // A new account's is_admin is null, whereas the demo account's sign-in gives 0. Both have to
    // be read as "not an administrator".
    EXPECT_TRUE(body_of(r)["data"]["is_admin"].is_null());
    r = post(kApi + "/passport/auth/register", {{"email", "fresh@tavrel.test"}, {"password", "fresh-password"}});
    EXPECT_EQ(body_of(r)["message"], "邮箱已在系统中存在");

    // Verification is switched on only after the first registration, which has to succeed without
    // a code.
    panel_->knob("POST", "/settings", {{"is_email_verify", 1}});
    EXPECT_EQ(body_of(get(kApi + "/guest/comm/config"))["data"]["is_email_verify"], 1);
    r = post(kApi + "/passport/auth/register", {{"email", "coded@tavrel.test"}, {"password", "coded-password"}});
    EXPECT_EQ(body_of(r)["message"], "邮箱验证码不能为空");
    EXPECT_EQ(post(kApi + "/passport/comm/sendEmailVerify", {{"email", "coded@tavrel.test"}})->body, "{\"data\":true}");
    // An immediate second request for the same address is refused, so the test must use the code
    // from the first.
    EXPECT_EQ(body_of(post(kApi + "/passport/comm/sendEmailVerify", {{"email", "coded@tavrel.test"}}))["message"],
              "验证码已发送，请过一会儿再请求");
    // The code is read back through the knob in place of a mailbox. If none had been stored, the
    // null could not be converted to text and the test would stop here.
    const std::string code = panel_->knob("GET", "/email-codes")["coded@tavrel.test"];
    // The wrong code must not use up the right one, which is accepted by the next request.
    r = post(kApi + "/passport/auth/register",
             {{"email", "coded@tavrel.test"}, {"email_code", "000000x"}, {"password", "coded-password"}});
    EXPECT_EQ(body_of(r)["message"], "邮箱验证码有误");
    // An empty invite_code counts as no invitation and must not be refused.
    r = post(
        kApi + "/passport/auth/register",
        {{"email", "coded@tavrel.test"}, {"email_code", code}, {"invite_code", ""}, {"password", "coded-password"}});
    EXPECT_EQ(r->status, 200);

    // Here a missing code is a validation error listed under errors, while registration reports it
    // as a plain message.
    r = post(kApi + "/passport/auth/forget", {{"email", "demo@tavrel.test"}, {"password", "new-password"}});
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(body_of(r)["errors"]["email_code"][0], "邮箱验证码不能为空");
    // No code has been sent to this address yet, so a made-up one must be refused before the real
    // one is requested.
    r = post(kApi + "/passport/auth/forget",
             {{"email", "demo@tavrel.test"}, {"email_code", "123456"}, {"password", "new-password"}});
    EXPECT_EQ(body_of(r)["message"], "邮箱验证码有误");
    post(kApi + "/passport/comm/sendEmailVerify", {{"email", "demo@tavrel.test"}});
    const std::string reset_code = panel_->knob("GET", "/email-codes")["demo@tavrel.test"];
    r = post(kApi + "/passport/auth/forget",
             {{"email", "demo@tavrel.test"}, {"email_code", reset_code}, {"password", "new-password"}});
    EXPECT_EQ(r->body, "{\"data\":true}");
    // Success is proved by signing in with the new password, as the reply to the reset says only
    // true.
    EXPECT_NO_THROW(panel_->sign_in("demo@tavrel.test", "new-password"));
}

// ---- the subscription ---------------------------------------------------------------------------

TEST_F(StandinPanelTest, SubscriptionFormatFollowsTheUserAgent) {
    const std::string auth = panel_->sign_in();
    const std::string url = body_of(get(kApi + "/user/getSubscribe", auth))["data"]["subscribe_url"];
    const std::string path = url.substr(panel_->base().size());

    // The type stays text/html even though the body is YAML, so a client cannot choose its parser
    // by Content-Type.
    auto r = get(path, "", {{"User-Agent", "Tavrel/0.1.6 clash-verge meta"}});
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=UTF-8");
    const std::string userinfo = r->get_header_value("subscription-userinfo");
    // Only the start is compared, so the expiry time may vary. The figures are bytes: 9663676416
    // is 9 * 1024^3, and the total equals transfer_enable in the account data.
    EXPECT_EQ(userinfo.rfind("upload=1395864371; download=9663676416; total=107374182400; expire=", 0), 0u) << userinfo;
    EXPECT_EQ(r->get_header_value("profile-update-interval"), "24");
    // (the client library percent-decodes header values: on the wire the name reads Tavrel%20Demo%20Panel)
    EXPECT_EQ(r->get_header_value("content-disposition"), "attachment;filename*=UTF-8''Tavrel Demo Panel");
    EXPECT_NE(r->body.find("proxies:"), std::string::npos);
    EXPECT_NE(r->body.find("proxy-groups:"), std::string::npos);
    // The name stands in the YAML as plain UTF-8, flag included, unlike the JSON replies where
    // such characters are escaped.
    EXPECT_NE(r->body.find("\U0001F1EF\U0001F1F5 日本"), std::string::npos);
    EXPECT_NE(r->body.find("Germany Frankfurt"), std::string::npos);
    EXPECT_EQ(r->body.find("server: 1"), r->body.find("server: 127.0.0.1"));  // every server is loopback

    // The same address gives another client a single line of base64 holding one link per server,
    // without the usage header.
    r = get(path, "", {{"User-Agent", "curl/8.0"}});
    EXPECT_FALSE(r->has_header("subscription-userinfo"));
    EXPECT_EQ(r->body.find('\n'), std::string::npos);
    const auto links = tavrel::standins::panel::base64_decode_strict(r->body);
    // The decoder gives no value for text that is not strict base64, so this has to hold before
    // links is dereferenced.
    ASSERT_TRUE(links);
    EXPECT_EQ(links->rfind("ss://", 0), 0u);
    EXPECT_NE(links->find("trojan://"), std::string::npos);
    EXPECT_NE(links->find("vmess://"), std::string::npos);

    // The flag in the query wins over the User-Agent, which alone would have given the base64
    // list. It is joined with & because the address already carries the token.
    r = get(path + "&flag=meta", "", {{"User-Agent", "curl/8.0"}});
    EXPECT_NE(r->body.find("proxies:"), std::string::npos);
}

TEST_F(StandinPanelTest, TheMetaSubscriptionIsAConfigurationTheCoreAccepts) {
    const std::string auth = panel_->sign_in();
    const std::string url = body_of(get(kApi + "/user/getSubscribe", auth))["data"]["subscribe_url"];
    const auto r = get(url.substr(panel_->base().size()), "", {{"User-Agent", "mihomo meta"}});
    ASSERT_EQ(r->status, 200);
    // The directory has to outlive the child process and the reading of its output, so it is held
    // until the end of the test.
    tavrel::testing::TempDir dir("standin-panel-sub");
    tavrel::testing::write_text(dir.path() / "sub.yaml", r->body);
    const pid_t pid =
        tavrel::testing::spawn_standin_core(dir.path(), dir.path() / "sub.yaml", dir.path() / "out.txt", {"-t"});
    // A pid of -1 or 0 would make waitpid wait for some other child of this process, so a failed
    // start must stop the test first.
    ASSERT_GT(pid, 0);
    int status = 0;
    // The wait has no time limit and relies on the core ending by itself when run with -t.
    waitpid(pid, &status, 0);
    // The exit code means something only if the process ended normally, hence the order of the two
    // checks. The core's own output is printed on failure, since the code alone does not say which
    // part was refused.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tavrel::testing::read_text(dir.path() / "out.txt");
}

// ---- the remote-configuration link server ------------------------------------------------------

TEST_F(StandinPanelTest, PublishedCopiesAreBase64OfTheDocument) {
    auto r = get("/oss/config");
    ASSERT_EQ(r->status, 200);
    const auto text = tavrel::standins::panel::decode_published_copy(r->body);
    ASSERT_TRUE(text);
    const ojson doc = ojson::parse(*text);
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"domain", "version", "download", "notes", "crisp_id", "api_path",
                                                      "app_name_note", "invite_code", "cust_domain"}));
    EXPECT_EQ(doc["domain"], ojson({panel_->base()}));
    EXPECT_EQ(doc["api_path"], "api/v1");

    // The expected bodies are built here from the same base address and must match the served
    // bytes exactly for each published name.
    for (const auto& v : tavrel::standins::panel::published_variants({panel_->base()})) {
        SCOPED_TRACE(v.name);
        r = get("/oss/" + v.name);
        ASSERT_EQ(r->status, 200);
        EXPECT_EQ(r->body, v.body);
    }
    EXPECT_EQ(get("/oss/config.txt")->body, get("/oss/config")->body);
    EXPECT_EQ(get("/oss/missing")->status, 404);

    // The address the remote configuration names answers the public configuration.
    EXPECT_EQ(get("/" + doc["api_path"].get<std::string>() + "/guest/comm/config")->status, 200);
}

// This test does not use the shared fixture because the flags are given when a panel starts. The
// plain panel comes first, as its address is needed for the second one's list.
TEST(StandinPanelProcess, PublishFlagNamesOtherPanelsAndPrintsTheDemoAccount) {
    StandinPanel fast;
    StandinPanel slow({"--delay-ms", "300", "--publish", "http://127.0.0.1:1," + fast.base()});
    EXPECT_EQ(slow.demo_line(), "demo account: demo@tavrel.test demo-password\n");
    auto c = slow.client();
    const auto text = tavrel::standins::panel::decode_published_copy(c.Get("/oss/config")->body);
    ASSERT_TRUE(text);
    // The comma-separated argument becomes a list in the same order. The first address need not
    // answer; it is only published.
    EXPECT_EQ(ojson::parse(*text)["domain"], ojson({"http://127.0.0.1:1", fast.base()}));
    const auto started = Clock::now();
    EXPECT_EQ(c.Get("/api/v1/guest/comm/config")->status, 200);
    // Only a lower bound is checked, so a slow machine cannot fail it. The steady clock is not
    // affected by changes of the system time.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
}

// ---- knobs and the journal ----------------------------------------------------------------------

TEST_F(StandinPanelTest, OverridesReplaceDelayOrStallOneRoute) {
    panel_->knob("POST", "/overrides",
                 {{"method", "GET"},
                  {"path", "/api/v1/guest/comm/config"},
                  {"status", 502},
                  {"body", "<html>bad gateway</html>"},
                  {"content_type", "text/html"},
                  {"times", 1}});
    auto r = get(kApi + "/guest/comm/config");
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, "<html>bad gateway</html>");
    // With times set to 1 the override serves a single request, and the normal reply returns
    // without being deleted.
    EXPECT_EQ(get(kApi + "/guest/comm/config")->status, 200);  // used up

    // No status or body is given, so the route's own reply is sent after the wait. No count is
    // given either, so the override is removed by hand before the next one.
    panel_->knob("POST", "/overrides", {{"path", "/api/v1/guest/comm/config"}, {"delay_ms", 200}});
    auto started = Clock::now();
    EXPECT_EQ(get(kApi + "/guest/comm/config")->status, 200);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(200));
    panel_->knob("DELETE", "/overrides");

    // A reply that stalls after its first bytes: a reader with a short limit gives up mid-body.
    panel_->knob("POST", "/overrides",
                 {{"path", "/api/v1/guest/comm/config"}, {"stall_after_bytes", 10}, {"stall_ms", 1500}});
    auto c = panel_->client();
    // The limit is 0 seconds and 300000 microseconds, that is 300 ms, well below the stall of 1500
    // ms.
    c.set_read_timeout(0, 300000);
    started = Clock::now();
    r = c.Get("/api/v1/guest/comm/config");
    // The first bytes did arrive, yet the client reports the whole exchange as failed and hands
    // over no partial body.
    EXPECT_FALSE(r);
    // Ending before 1400 ms shows that the reader gave up by itself at about 300 ms and did not
    // sit out the 1500 ms stall.
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1400));
}

TEST_F(StandinPanelTest, TheJournalRecordsEachRequest) {
    // Signing in is itself a request to the panel, so it makes the first of the two entries
    // expected below.
    const std::string auth = panel_->sign_in();
    get(kApi + "/user/order/detail?trade_no=2026111111111112345678901", auth);
    const json entries = panel_->journal("/api/v1/");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["method"], "POST");
    EXPECT_EQ(entries[0]["path"], "/api/v1/passport/auth/login");
    // The journal keeps the request body as text, so it is parsed again before a field can be
    // compared.
    EXPECT_EQ(json::parse(entries[0]["body"].get<std::string>())["email"], "demo@tavrel.test");
    EXPECT_EQ(entries[0]["status"], 200);
    EXPECT_EQ(entries[1]["query"]["trade_no"], "2026111111111112345678901");
    // Header names are recorded in lower case, although the helper sends Authorization with a
    // capital.
    EXPECT_EQ(entries[1]["headers"]["authorization"], auth);
    EXPECT_LT(entries[0]["seq"].get<int>(), entries[1]["seq"].get<int>());
    panel_->knob("DELETE", "/journal");
    // The unfiltered journal is empty here, so neither the call that clears it nor the reading of
    // it leaves an entry.
    EXPECT_TRUE(panel_->journal().empty());
}

}  // namespace
