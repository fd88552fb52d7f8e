// The subscription download, the shop's actions, the cache-first lists and the background account
// work against a small panel on loopback: what each command answers for the replies the real
// panel sends, what it refuses to store, and that nothing fetched for one sign-in lands in a cache
// that was emptied meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/panel_state.hpp"
#include "api/v2board.hpp"
#include "auth/credentials.hpp"
#include "auth/encrypted_storage.hpp"
#include "commands/account_background.hpp"
#include "commands/panel_lists.hpp"
#include "commands/shop.hpp"
#include "commands/subscription.hpp"
#include "core/manager.hpp"
#include "shell/headless/headless_shell.hpp"
#include "state/app_state.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"
#include "support/test_panel.hpp"
#include "utils/clock.hpp"

namespace {

using namespace tavrel;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;
using tavrel::testing::TestPanel;

// A panel reply with a single plan. Adjacent literals are joined by the compiler, so this is one
// JSON text; the name "Basic" is what the first list test looks for.
constexpr const char* kPlans =
    R"({"data":[{"id":1,"group_id":1,"transfer_enable":100,"name":"Basic","speed_limit":null,"show":1,"sort":1,)"
    R"("renew":1,"content":"c","month_price":1000,"quarter_price":null,"half_year_price":null,"year_price":null,)"
    R"("two_year_price":null,"three_year_price":null,"onetime_price":null,"reset_price":null,)"
    R"("reset_traffic_method":null,"capacity_limit":null,"created_at":1,"updated_at":2}]})";

// Returns the bytes as they are stored. A missing file and an empty one give the same result, so a
// test that needs a file to be absent asks the file system instead.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ShopCommandsTest : public ::testing::Test {
protected:
    // Registers the routes, starts the panel, and only then reads its base address to point the
    // clients at it. Both the context's own panel client and the separate state_ need that
    // address, because the subscription download takes the context and the other commands take
    // state_.
    void SetUp() override {
        app_->set_app_handle(shell::AppHandle(shell_));
        // Collects shell events from whatever thread emits them and wakes wait_until, which looks
        // through the list again.
        shell_->subscribe([this](const shell::headless::EmittedEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
            cv_.notify_all();
        });
        panel_.get("/api/v1/user/getSubscribe", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.status = subscribe_status_;
            res.set_content(subscribe_status_ != 200
                                ? subscribe_body_
                                : R"({"data":{"plan_id":1,"token":"t","expired_at":null,"u":1,"d":2,)"
                                  R"("transfer_enable":9,"email":")" +
                                      req.get_header_value("Authorization") +
                                      R"(@example.com","uuid":"u","subscribe_url":")" + subscribe_url_ +
                                      R"(","plan":null,"reset_day":null}})",
                            "application/json");
        });
        // Echoes the header like the route above. It uses no field of the fixture and therefore
        // takes no lock.
        panel_.get("/api/v1/user/info", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(R"({"data":{"email":")" + req.get_header_value("Authorization") +
                                R"(@example.com","transfer_enable":9,"banned":0,"expired_at":null,"balance":0,)"
                                R"("commission_balance":0,"plan_id":1,"uuid":"u"}})",
                            "application/json");
        });
        // Labels the subscription as HTML even when it is a good one, so the command has to judge
        // the body and cannot rely on the content type.
        panel_.get("/sub", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.status = sub_status_;
            res.set_content(sub_body_, "text/html; charset=UTF-8");
        });
        // A web address that leads to a local file, for checking that the limit on schemes also
        // holds after a redirect.
        panel_.get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "file:///etc/passwd");
        });
        // Can be held to freeze a refresh midway. It counts the request first, so a test can wait
        // for its arrival. Waiting on the condition variable gives up the mutex meanwhile, and
        // status and body are read after the release, so changes made during the hold still count.
        panel_.get("/api/v1/user/plan/fetch", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            ++plan_requests_;
            cv_.notify_all();
            cv_.wait(lock, [this] { return !hold_plans_; });
            res.status = plans_status_;
            res.set_content(plans_body_, "application/json");
        });
        // Keeps the request body for the tests that check what was sent, then gives the answer
        // last set with reply().
        panel_.post("/api/v1/user/order/checkout", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            last_body_ = req.body;
            res.status = reply_status_;
            res.set_content(reply_body_, reply_type_);
        });
        for (const char* path :
             {"/api/v1/user/order/cancel", "/api/v1/user/redeemgiftcard", "/api/v1/user/order/save"}) {
            panel_.post(path, [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex_);
                last_body_ = req.body;
                res.status = reply_status_;
                res.set_content(reply_body_, reply_type_);
            });
        }
        // Requested with GET, so there is no body to keep; last_body_ stays as the previous
        // command left it.
        panel_.get("/api/v1/user/invite/save", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.status = reply_status_;
            res.set_content(reply_body_, reply_type_);
        });
        // The fee percentage is a string here, as "1.50"; the preload test expects the number 1.5
        // from it.
        panel_.answer("/api/v1/user/order/getPaymentMethod", 200,
                      R"({"data":[{"id":1,"name":"Pay","payment":"EPay","icon":null,"handling_fee_fixed":null,)"
                      R"("handling_fee_percent":"1.50"}]})");
        panel_.answer("/api/v1/user/order/fetch", 200, R"({"data":[]})");
        panel_.answer("/api/v1/user/invite/fetch", 200, R"({"data":{"codes":[],"stat":[1,2,3,4,5]}})");
        panel_.answer("/api/v1/user/stat/getTrafficLog", 200, R"({"data":[]})");
        // All routes above are in place before the first request can arrive.
        panel_.start();
        state_->set_current_api(panel_.base(), "api/v1");
        app_->panel().set_current_api(panel_.base(), "api/v1");
        subscribe_url_ = panel_.base() + "/sub";
        // Signs the test in. Tests for the signed-out case delete these credentials again.
        ASSERT_TRUE(auth::save_credentials(app_->folders(), {"t", "alice", 0}).ok());
    }
    // The order matters. The refresh loop is stopped first so that it sends no more requests, then
    // a held plan request is let go, since its handler would otherwise wait on without end, and
    // last the panel stops.
    void TearDown() override {
        state_->user_refresh().stop();
        release_plans();
        panel_.stop();
    }

    // Sets status, body and type under one lock, so a handler never answers with a mix of two
    // replies. The answer stays in force until the next call.
    void reply(int status, std::string body, std::string type = "application/json") {
        std::lock_guard lock(mutex_);
        reply_status_ = status;
        reply_body_ = std::move(body);
        reply_type_ = std::move(type);
    }
    void release_plans() {
        std::lock_guard lock(mutex_);
        hold_plans_ = false;
        cv_.notify_all();
    }
    // Waits (bounded) until `pred` holds under the fixture's lock.
    template <class P>
    bool wait_until(P pred) {
        // `pred` runs with mutex_ held, so it must read the fields directly. Calling count_events
        // from it would lock the same mutex twice, which is why the waits below loop over events_
        // themselves.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, pred);
    }
    // Takes the lock itself, so call it without holding mutex_.
    std::size_t count_events(const std::string& name) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_) n += e.event == name ? 1 : 0;
        return n;
    }
    std::filesystem::path sub_path() const { return auth::subscription_file_path(app_->folders()); }

    // Comes first because the two variables below use its path, and members are built in order of
    // declaration. Destruction runs in reverse, so the directory outlives everything that may
    // still write to it.
    TempDir dir_{"tavrel-shop-commands"};
    ScopedEnv data_{"XDG_DATA_HOME", dir_.path().string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
    // Keeps requests to the loopback panel from going through a proxy set in the environment of
    // the machine.
    ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
    // Time moves only when a test advances it, so the age of a cache entry is exact to the
    // millisecond. It is declared before state_, which refers to it.
    utils::ManualClock clock_;
    // The context, for the commands that take the whole of it (the subscription download).
    std::shared_ptr<state::AppState> app_ = state::make_app_state();
    // This test's own panel client state; its cache ages on the manual clock, its session expiry
    // goes through the context's handle, its sign-in is the context's.
    std::shared_ptr<api::PanelState> state_ =
        api::PanelState::create(clock_, app_->app_handle_cell(), [app = app_.get()] { return app->folders(); });
    TestPanel panel_;
    std::shared_ptr<shell::headless::HeadlessShell> shell_ = std::make_shared<shell::headless::HeadlessShell>();

    // Shared by the test and the panel's threads. Never hold it while calling a command: the
    // handlers need it to answer, and the command would wait for them.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<shell::headless::EmittedEvent> events_;
    int subscribe_status_ = 200;
    std::string subscribe_body_;
    std::string subscribe_url_;
    int sub_status_ = 200;
    std::string sub_body_ =
        "proxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p}\n";
    int plans_status_ = 200;
    std::string plans_body_ = kPlans;
    int plan_requests_ = 0;
    // While true, plan requests are counted but not answered.
    bool hold_plans_ = false;
    int reply_status_ = 200;
    std::string reply_body_;
    std::string reply_type_ = "application/json";
    std::string last_body_;

    std::string last_body() {
        std::lock_guard lock(mutex_);
        return last_body_;
    }
};

// ---- subscription download -------------------------------------------------------------------

TEST_F(ShopCommandsTest, OnlyARunnableSubscriptionReplacesTheStoredOne) {
    // Recognisable by its comment line. A refused download must leave it byte for byte, and a
    // parse followed by a rewrite would lose that comment.
    const std::string old_file = "proxies: []\n# the working one\n";
    // Acceptance needs a mapping that brings servers: either `proxies` as a sequence or
    // `proxy-providers`. A top-level list, a web page or a mapping without either is refused, and
    // so is `proxies` given as a mapping.
    struct Case {
        std::string body;
        bool stored;
        std::string error_has;
    } cases[] = {
        {"", false, "没有有效的订阅"},  // the panel's answer for an account without an active plan
        {"  \r\n", false, "没有有效的订阅"},
        {"<!DOCTYPE html><html><body>Sign in to the Wi-Fi</body></html>", false, "不是有效的配置文件"},
        {"c3M6Ly9ZV1Z6TFRFeU9DMW5ZMjA2Y0VBeE1qY3VNQzR3TGpFNk1RPT0=", false, "不是有效的配置文件"},  // base64 links
        {"- a\n- b\n", false, "不是有效的配置文件"},
        {"port: 7890\nrules: []\n", false, "proxies"},
        {"proxies: {a: 1}\n", false, "proxies"},
        {"proxy-providers:\n  p: {type: http, url: 'http://127.0.0.1/p', path: ./p.yaml}\n", true, ""},
        {"proxies:\n  - {name: \"n\xff\", type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p}\n",
         true, ""},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(sub_path().parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the command runs. Writing it anew for each row undoes a row that was stored.
        std::ofstream(sub_path()) << old_file;
        {
            // The inner block ends the lock before the download starts, because the /sub handler
            // takes the same mutex.
            std::lock_guard lock(mutex_);
            sub_body_ = c.body;
        }
        auto r = commands::fetch_and_save_subscription(*app_);
        if (c.stored) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->email, "alice@example.com");
            std::string expected = c.body;
            // A byte that is not UTF-8 is stored as the replacement character, so one byte becomes
            // the three bytes EF BF BD. The rest of the body must be stored unchanged.
            if (auto bad = expected.find('\xff'); bad != std::string::npos) expected.replace(bad, 1, "\xEF\xBF\xBD");
            EXPECT_EQ(read_file(sub_path()), expected);
        } else {
            ASSERT_FALSE(r.ok()) << c.body;
            EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
            EXPECT_EQ(read_file(sub_path()), old_file) << "the working subscription stays: " << c.body;
        }
    }
}

// Covers the address itself, the target of a redirect and the status of the reply. The two foreign
// schemes are refused with a message of their own, while the redirect and the 404 count as failed
// downloads.
TEST_F(ShopCommandsTest, SubscriptionDownloadSpeaksHttpOnlyAndAsksForTheCoresFormat) {
    struct Case {
        std::string url;
        int status;
        std::string error_has;
    } cases[] = {
        {"file:///etc/passwd", 200, "http 或 https"},
        {"ftp://127.0.0.1/sub", 200, "http 或 https"},
        {panel_.base() + "/redirect", 200, "下载订阅失败: "},
        {panel_.base() + "/sub", 404, "下载订阅失败: HTTP 404 Not Found"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex_);
            // The address travels inside the panel's reply, so the check has to be made on what
            // the panel sends and not on a local setting.
            subscribe_url_ = c.url;
            sub_status_ = c.status;
        }
        auto r = commands::fetch_and_save_subscription(*app_);
        ASSERT_FALSE(r.ok()) << c.url;
        EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
        EXPECT_FALSE(std::filesystem::exists(sub_path())) << c.url;
    }
    // Looks at the requests the panel received. The 404 row did reach /sub, so the loop has a
    // request to check; other paths carry the sign-in rightly and are skipped.
    for (const auto& seen : panel_.seen()) {
        if (seen.path != "/sub") continue;
        EXPECT_NE(seen.header("User-Agent").find("meta"), std::string::npos) << seen.header("User-Agent");
        EXPECT_EQ(seen.header("Authorization"), "<none>") << "the sign-in never goes to the subscription address";
    }
    EXPECT_EQ(commands::subscription_user_agent().size(), 23u);
}

TEST_F(ShopCommandsTest, SubscriptionDownloadNeedsASignInAndASubscriptionAddress) {
    {
        std::lock_guard lock(mutex_);
        subscribe_url_.clear();
    }
    // Signed in but without an address, then signed out with the address still missing. The second
    // error names the sign-in, so that check comes before the one for the address.
    EXPECT_EQ(commands::fetch_and_save_subscription(*app_).error(), "订阅链接不可用");
    ASSERT_TRUE(auth::delete_credentials(app_->folders()).ok());
    EXPECT_EQ(commands::fetch_and_save_subscription(*app_).error(), "未登录");
}

// ---- shop actions ----------------------------------------------------------------------------

TEST_F(ShopCommandsTest, CheckoutAnswersWhatThePanelsGatewaysMean) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> payment_type;  // nullopt with empty error_has: nothing to pay
        ordered_json data;
        std::string error_has;
    } cases[] = {
        {200, R"({"type":1,"data":"https:\/\/pay.example\/p?sign=s"})", "redirect", "https://pay.example/p?sign=s", ""},
        {200, R"({"type":0,"data":"weixin:\/\/wxpay\/bizpayurl?pr=x"})", "qrcode", "weixin://wxpay/bizpayurl?pr=x", ""},
        {200, R"({"type":-1,"data":true})", std::nullopt, true, ""},
        {200, R"({"type":1,"data":true})", std::nullopt, nullptr, "结算失败"},
        {200, R"({"type":-1,"data":false})", std::nullopt, nullptr, "结算失败"},
        {500, "{\n    \"message\": \"\\u652f\\u4ed8\\u65b9\\u5f0f\\u4e0d\\u53ef\\u7528\"\n}", std::nullopt, nullptr,
         "支付方式不可用"},
    };
    for (const auto& c : cases) {
        reply(c.status, c.body);
        auto r = commands::checkout_order(*state_, "T1", 1);
        // Rows with an error text expect a refusal and skip the checks on the result, which holds
        // no value then.
        if (!c.error_has.empty()) {
            ASSERT_FALSE(r.ok()) << c.body;
            EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
        EXPECT_EQ(r->payment_type, c.payment_type) << c.body;
        EXPECT_EQ(r->data, c.data) << c.body;
    }
    // Checked once after the loop, as each row sends the same order. The keys come out in
    // alphabetical order.
    EXPECT_EQ(last_body(), R"({"method":1,"trade_no":"T1"})");
}

// A reply can have status 200 and still mean no. The answer is set once and serves both commands,
// since reply() stays in force.
TEST_F(ShopCommandsTest, ExplicitFalseFromThePanelIsARefusal) {
    reply(200, R"({"data":false})");
    EXPECT_NE(commands::cancel_order(*state_, "T1").error().find("取消订单失败"), std::string::npos);
    EXPECT_NE(commands::generate_invite_code(*state_).error().find("生成邀请码失败"), std::string::npos);
    reply(200, R"({"data":true})");
    EXPECT_TRUE(commands::cancel_order(*state_, "T1").ok());
    EXPECT_TRUE(commands::generate_invite_code(*state_).ok());
    // With a message from the panel, its words appear in the error.
    reply(500, R"({"message":"只可以取消待支付订单"})");
    EXPECT_NE(commands::cancel_order(*state_, "T1").error().find("只可以取消待支付订单"), std::string::npos);
}

// Compares the full text, where the test above only looks for a part of it. In the 422 row the
// specific message for the field wins over the general one beside it, and a refusal without words
// falls back to the command's own text.
TEST_F(ShopCommandsTest, RefusalsReachThePageInThePanelsOwnWords) {
    struct Case {
        int status;
        const char* body;
        const char* text;
    } cases[] = {
        {400, R"({"message":"该订单已支付"})", "该订单已支付"},
        {500, R"({"message":"只可以取消待支付订单"})", "只可以取消待支付订单"},
        {422, R"({"message":"The given data was invalid.","errors":{"trade_no":["订单号无效"]}})", "订单号无效"},
        {200, R"({"data":false})", "取消订单失败"},
    };
    for (const auto& c : cases) {
        reply(c.status, c.body);
        auto r = commands::cancel_order(*state_, "T1");
        ASSERT_FALSE(r.ok()) << c.body;
        EXPECT_EQ(r.error(), c.text);
    }
    // Status 403 alone does not mean an expired session. With this message the error stays plain
    // text, while the 403 in the session test below carries another message and leads to E4005.
    reply(403, R"({"message":"邀请码数量已达上限"})");
    EXPECT_EQ(commands::generate_invite_code(*state_).error(), "邀请码数量已达上限");
}

// A refused card is still an ok result: the refusal is in `success` and `error`. The two accepted
// shapes put type and value either beside `data` or inside it, and both must give the same fields.
TEST_F(ShopCommandsTest, GiftCardsAsThePanelsOfferThem) {
    struct Case {
        int status;
        std::string body;
        std::string type;
        bool success;
        std::optional<std::int64_t> card_type, value;
        std::string error;
    } cases[] = {
        {404,
         "<!DOCTYPE html><html><title>Not Found</title></html>",
         "text/html",
         false,
         {},
         {},
         commands::kGiftCardsNotOffered},
        {200, R"({"data":true,"type":1,"value":500})", "application/json", true, 1, 500, ""},
        {200, R"({"data":{"type":3,"value":10}})", "application/json", true, 3, 10, ""},
        {500, R"({"message":"礼品卡无效"})", "application/json", false, {}, {}, "礼品卡无效"},
        {200, R"({"data":false})", "application/json", false, {}, {}, "兑换失败"},
    };
    for (const auto& c : cases) {
        // Puts an account record in the cache before each row, so the last check can tell whether
        // the command dropped it. A redeemed card may change the account, which makes the cached
        // record out of date.
        state_->cache().set(api::CacheKey::UserInfo, api::User{});
        reply(c.status, c.body, c.type);
        auto r = commands::redeem_gift_card(*state_, "CARD");
        ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
        EXPECT_EQ(r->success, c.success) << c.body;
        EXPECT_EQ(r->type, c.card_type) << c.body;
        EXPECT_EQ(r->value, c.value) << c.body;
        EXPECT_EQ(r->error.value_or(""), c.error) << c.body;
        EXPECT_EQ(state_->cache().get<api::User>(api::CacheKey::UserInfo).has_value(), !c.success)
            << "only a redeemed card drops the account record";
    }
}

// Only nullopt leaves coupon_code out of the body; a coupon that is given is sent as it stands.
TEST_F(ShopCommandsTest, SaveOrderSendsTheCouponOnlyWhenGiven) {
    reply(200, R"({"data":"2026121716121645678912345"})");
    auto r = commands::save_order(*state_, 2, "month_price", std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "2026121716121645678912345");
    EXPECT_EQ(last_body(), R"({"period":"month_price","plan_id":2})");
    ASSERT_TRUE(commands::save_order(*state_, 2, "month_price", std::string("")).ok());
    EXPECT_EQ(last_body(), R"({"coupon_code":"","period":"month_price","plan_id":2})");
    // The order number has to be a string. A number in its place counts as a failed order even
    // though the status is 200.
    reply(200, R"({"data":12})");
    EXPECT_NE(commands::save_order(*state_, 2, "month_price", std::nullopt).error().find("创建订单失败"),
              std::string::npos);
}

// ---- cache-first lists -----------------------------------------------------------------------

TEST_F(ShopCommandsTest, PlansAreFetchedOnceThenServedFreshThenStaleWithOneRefresh) {
    // The cache starts empty, so this call waits for the panel and its answer fills the entry that
    // the later calls use.
    auto first = commands::fetch_plans(*state_);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->front().name, "Basic");
    clock_.advance(60s);  // exactly the lifetime: still fresh
    ASSERT_TRUE(commands::fetch_plans(*state_).ok());
    EXPECT_EQ(plan_requests_, 1);

    // One millisecond past the 60 seconds makes the entry stale. From here a call still answers
    // from the cache but also starts a refresh in the background.
    clock_.advance(1ms);
    {
        std::lock_guard lock(mutex_);
        // Holds the refresh at the panel, so it cannot finish between the three calls below and
        // turn the entry fresh again.
        hold_plans_ = true;
    }
    // The first call marks the key as being refreshed; the other two find the mark and start
    // nothing. If any of them waited for the panel it would hang, because the reply is held.
    for (int i = 0; i < 3; ++i) {
        auto stale = commands::fetch_plans(*state_);
        ASSERT_TRUE(stale.ok());
        EXPECT_EQ(stale.value(), first.value()) << "a stale copy is answered at once";
    }
    release_plans();
    ASSERT_TRUE(wait_until([this] {
        for (const auto& e : events_)
            if (e.event == "cache_updated") return true;
        return false;
    }));
    // One request from the first fetch and one from the refresh.
    EXPECT_EQ(plan_requests_, 2) << "one refresh for several stale answers";
    // `payload` refers into events_, so the lock is kept until the last check.
    std::lock_guard lock(mutex_);
    const auto& payload = events_.back().payload;
    EXPECT_EQ(payload["key"], "plans");
    EXPECT_EQ(payload.begin().key(), "data") << "members in alphabetical order";
    EXPECT_EQ(payload["data"][0].begin().key(), "capacity_limit");
}

TEST_F(ShopCommandsTest, ARefreshThatEndsAfterTheCacheWasEmptiedStoresNothing) {
    ASSERT_TRUE(commands::fetch_plans(*state_).ok());
    // One second past the lifetime, so the next call starts a refresh.
    clock_.advance(61s);
    {
        std::lock_guard lock(mutex_);
        hold_plans_ = true;
    }
    ASSERT_TRUE(commands::fetch_plans(*state_).ok());
    // The refresh has to be under way before the cache is emptied. Emptying it earlier would test
    // an ordinary fetch and not a late result.
    ASSERT_TRUE(wait_until([this] { return plan_requests_ == 2; })) << "the refresh is on its way";
    state_->cache().clear();  // a sign-out, a new sign-in or an expired session
    release_plans();
    // The refresh ends by giving back its mark; then the key can be marked again.
    for (int i = 0; i < 500 && !state_->cache().begin_refresh(api::CacheKey::Plans); ++i)
        std::this_thread::sleep_for(10ms);
    // Returns the mark that the successful begin_refresh in the loop took for the test itself.
    state_->cache().end_refresh(api::CacheKey::Plans);
    // The late reply was a good one, yet it belongs to the time before the clear. Storing it could
    // show one account's data to the next.
    EXPECT_EQ(state_->cache().size(), 0u);
    EXPECT_EQ(count_events("cache_updated"), 0u);
}

// Follows an expired session from a list reply to all its effects: the error code, an empty cache,
// a stopped refresh loop and a single event.
TEST_F(ShopCommandsTest, ARejectedSessionOnAListExpiresItOnce) {
    // An entry of another list, so the size check shows that the whole cache was emptied and not
    // just the plans.
    state_->cache().set(api::CacheKey::Orders, std::vector<api::OrderDetail>{});
    {
        std::lock_guard lock(mutex_);
        plans_status_ = 403;
        plans_body_ = R"({"message":"未登录或登陆已过期"})";
    }
    // Marks a loop as running and returns its stop signal, which lets the test see the stop
    // without a real loop.
    auto loop = state_->user_refresh().begin();
    auto r = commands::fetch_plans(*state_);
    ASSERT_FALSE(r.ok());
    // The error is JSON text with a code, unlike the plain words of the shop actions.
    EXPECT_EQ(ordered_json::parse(r.error())["code"], "E4005");
    EXPECT_EQ(state_->cache().size(), 0u);
    EXPECT_FALSE(state_->user_refresh().running());
    EXPECT_TRUE(loop->is_set());
    EXPECT_EQ(count_events("session_expired"), 1u);
    EXPECT_TRUE(auth::load_credentials(app_->folders()).value().has_value()) << "the sign-in stays until sign-out";
}

// Keys are matched by case and in full. An unknown key must leave both entries alone, "plans"
// removes one of them and "all" empties the rest.
TEST_F(ShopCommandsTest, InvalidateCacheKnowsTheKeysByTheirExactText) {
    state_->cache().set(api::CacheKey::Plans, std::vector<api::Plan>{});
    state_->cache().set(api::CacheKey::Orders, std::vector<api::OrderDetail>{});
    for (const std::string bad : {"custom", "", "ALL", "Plans"})
        EXPECT_EQ(commands::invalidate_cache(*state_, bad).error(), "未知缓存键: " + bad);
    EXPECT_EQ(state_->cache().size(), 2u);
    ASSERT_TRUE(commands::invalidate_cache(*state_, "plans").ok());
    EXPECT_EQ(state_->cache().size(), 1u);
    ASSERT_TRUE(commands::invalidate_cache(*state_, "all").ok());
    EXPECT_EQ(state_->cache().size(), 0u);
}

// ---- background account work -----------------------------------------------------------------

// Ticks handed out by the test: every waiting loop fires once per tick.
struct Ticks {
    std::mutex mutex;
    std::condition_variable cv;
    // A counter and not a flag, so one tick releases every loop that is waiting without having to
    // be reset.
    int tick = 0;
    // How many loops are inside wait() now. The tests read it as the number of living loops
    // between two refreshes.
    int waiting = 0;

    // Takes the place of the real timer. Returns true when the loop has to end and false when a
    // tick came.
    bool wait(const utils::StopSignal& stop) {
        // The stop's callback runs under the signal's own lock: it only raises a flag, and the
        // wait looks at that flag every few milliseconds.
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        // The flag is captured as a shared pointer by value, so it stays valid for as long as the
        // subscription holds the callback.
        const auto id = stop.subscribe([stopped] { stopped->store(true); });
        {
            std::unique_lock lock(mutex);
            // Ticks fired before this point do not count. A loop that enters at tick 3 leaves at
            // tick 4, so one tick cannot cause two refreshes.
            const int seen = tick;
            ++waiting;
            cv.notify_all();
            while (!(tick > seen || stopped->load())) cv.wait_for(lock, 5ms);
            --waiting;
            cv.notify_all();
        }
        // Done outside the block above, so `mutex` is not held while calling into the signal.
        stop.unsubscribe(id);
        // A stop wins when a tick arrived at the same moment.
        return stopped->load();
    }
    void fire() {
        std::lock_guard lock(mutex);
        ++tick;
        cv.notify_all();
    }
    // Waits for exactly n, so a count that stays too high fails as well as one that stays too low.
    // Gives up after five seconds.
    bool wait_for_waiting(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return waiting == n; });
    }
};

// Stops and restarts the loop without a tick in between. If the old loop lived on, two loops would
// wait and one tick would bring two events.
TEST_F(ShopCommandsTest, AStopAndAStartLeaveOneRefreshLoop) {
    Ticks ticks;
    // The callback refers to the local `ticks`, so each loop has to be gone before the test
    // returns.
    state_->user_refresh().set_ticks(
        [&](const utils::StopSignal& stop, utils::Clock::SteadyTime) { return ticks.wait(stop); }, &clock_);
    commands::start_user_refresh(*state_);
    commands::start_user_refresh(*state_);  // already running: nothing new
    ASSERT_TRUE(ticks.wait_for_waiting(1));
    state_->user_refresh().stop();
    EXPECT_FALSE(commands::user_refresh_status(*state_));
    ASSERT_TRUE(ticks.wait_for_waiting(0)) << "a stopped loop leaves at once, not at its next tick";
    commands::start_user_refresh(*state_);
    EXPECT_TRUE(commands::user_refresh_status(*state_));
    ASSERT_TRUE(ticks.wait_for_waiting(1)) << "the stopped loop left at once; the new one waits";

    // A single tick for a single waiting loop, which should give one refresh.
    ticks.fire();
    ASSERT_TRUE(wait_until([this] {
        for (const auto& e : events_)
            if (e.event == "user_info_updated") return true;
        return false;
    }));
    // Being back in the wait means that the loop has finished its turn, so the events are counted
    // after it and not during it.
    ASSERT_TRUE(ticks.wait_for_waiting(1));
    EXPECT_EQ(count_events("user_info_updated"), 1u) << "one loop, one refresh per tick";
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(events_.back().payload["email"], "alice@example.com");
    }
    state_->user_refresh().stop();
    // Makes sure that the loop has left wait() before `ticks` goes out of scope.
    ASSERT_TRUE(ticks.wait_for_waiting(0));
}

// Here the test never calls stop: the refresh itself meets the rejected sign-in and has to end its
// own loop.
TEST_F(ShopCommandsTest, AnExpiredSessionEndsTheRefreshLoopWithOneEvent) {
    Ticks ticks;
    state_->user_refresh().set_ticks(
        [&](const utils::StopSignal& stop, utils::Clock::SteadyTime) { return ticks.wait(stop); }, &clock_);
    {
        std::lock_guard lock(mutex_);
        // Set before the loop starts, so its very first refresh is refused.
        subscribe_status_ = 403;
        subscribe_body_ = R"({"message":"未登录或登陆已过期"})";
    }
    commands::start_user_refresh(*state_);
    ASSERT_TRUE(ticks.wait_for_waiting(1));
    ticks.fire();
    ASSERT_TRUE(wait_until([this] {
        for (const auto& e : events_)
            if (e.event == "session_expired") return true;
        return false;
    }));
    ASSERT_TRUE(ticks.wait_for_waiting(0));
    EXPECT_FALSE(commands::user_refresh_status(*state_));
    EXPECT_EQ(count_events("session_expired"), 1u);
    // The failed refresh must not also be reported as an update.
    EXPECT_EQ(count_events("user_info_updated"), 0u);
}

TEST_F(ShopCommandsTest, PreloadFillsTheCacheWithoutEvents) {
    // Returns before the data has arrived, so the loop below polls the cache, at most 500 times 10
    // ms, or five seconds.
    commands::preload_user_data(*state_);
    for (int i = 0; i < 500 && state_->cache().size() < 5; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(state_->cache().size(), 5u);
    EXPECT_EQ(count_events("cache_updated"), 0u);
    auto methods = commands::get_payment_methods(*state_);
    ASSERT_TRUE(methods.ok()) << methods.error();
    EXPECT_EQ(methods->front().handling_fee_percent, 1.5);
    // Still one request, the one made by the preload; reading the payment methods added none.
    EXPECT_EQ(panel_.count("/api/v1/user/order/getPaymentMethod"), 1u) << "answered from the preloaded entry";

    // Signs out and empties the cache, so any request from the second preload would show in the
    // count of plan requests, which has to stay at the one made before.
    ASSERT_TRUE(auth::delete_credentials(app_->folders()).ok());
    state_->cache().clear();
    commands::preload_user_data(*state_);  // not signed in: nothing starts
    EXPECT_EQ(panel_.count("/api/v1/user/plan/fetch"), 1u);
}

}  // namespace

// The refresh loop on the real clock waits on a timer, not on a thread: four accounts' loops on a
// two-thread task pool leave it free, the runtime's exit joins at once with them running, and a
// stop ends each loop.
TEST(UserRefreshTimer, LoopsHoldNoThreadBetweenRefreshes) {
    // Ends a runtime that earlier tests may have started, so that the thread count below applies
    // to a new one.
    utils::shutdown_runtime();
    utils::set_runtime_threads(2);
    std::vector<std::shared_ptr<api::PanelState>> panels;
    for (int i = 0; i < 4; ++i) {
        // Created without a clock, so these loops use the real timer and not the handed-out ticks.
        panels.push_back(api::PanelState::create());
        commands::start_user_refresh(*panels.back());
        EXPECT_TRUE(commands::user_refresh_status(*panels.back()));
    }
    // Shared with the task, which may still run after a failed check has let the test go on.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    utils::spawn([ran] { *ran = true; });
    // With four loops on two threads, loops that blocked a thread each would leave none for this
    // task and the check would time out.
    EXPECT_TRUE(tavrel::testing::eventually([&] { return ran->load(); }, 100ms));

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(utils::shutdown_runtime_within(1s));
    // Stricter than the one second allowed above: the loops must not hold up the exit even for
    // part of it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
    for (auto& panel : panels) {
        // A stop must also work after the runtime has ended, and the status has to follow it at
        // once.
        panel->user_refresh().stop();
        EXPECT_FALSE(commands::user_refresh_status(*panel));
    }
    // Takes back the limit of two threads, so that later tests in the same process do not inherit
    // it.
    utils::set_runtime_threads(0);
}
