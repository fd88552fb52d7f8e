// The panel request path against a small panel on loopback: URL joining, headers, the reply
// mapping per status (with the real panel's 403 session form and 422 validation form), the account
// fetches and the session-expiry steps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/cache.hpp"
#include "api/panel_state.hpp"
#include "api/session.hpp"
#include "api/v2board.hpp"
#include "auth/credentials.hpp"
#include "commands/panel_lists.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/ports.hpp"
#include "support/temp_env.hpp"
#include "support/test_panel.hpp"

namespace {

using namespace tavrel;
using namespace tavrel::api;
using nlohmann::ordered_json;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;
using tavrel::testing::TestPanel;
using namespace std::chrono_literals;

constexpr const char* kSessionRejected = R"({
    "message": "\u672a\u767b\u5f55\u6216\u767b\u9646\u5df2\u8fc7\u671f"
})";

// Slashes are trimmed from the end of the host and from both ends of the prefix. An empty prefix
// must not leave a double slash, and a query in the path passes through unchanged.
TEST(JoinApiUrlTest, ExactlyOneSlashAtEachSeam) {
    struct Case {
        ApiAddress address;
        const char* path;
        const char* url;
    };
    const Case cases[] = {
        {{"https://panel.example.com///", "//api/v1//"}, "/user/info", "https://panel.example.com/api/v1/user/info"},
        {{"https://panel.example.com", "api/v1"}, "/user/info", "https://panel.example.com/api/v1/user/info"},
        {{"https://p.example", "api/v1"},
         "/user/order/detail?trade_no=T1",
         "https://p.example/api/v1/user/order/detail?trade_no=T1"},
        {{"https://p.example/", ""}, "/user/info", "https://p.example/user/info"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_api_url(c.address, c.path), c.url);
}

TEST(PanelReplyMappingTest, StatusesAndEnvelopes) {
    struct Case {
        long status;
        const char* body;
        const char* code;     // empty: success
        const char* message;  // carried text
    };
    // With status 200 the data key decides: present, even as null, it means success; absent, the
    // message is carried if it is a text, otherwise the caller's fallback. A 403 splits on its
    // message: the session text gives E4005 and other words give E4004. The 5xx rows put a prefix
    // before the message, or before a general text if there is none.
    const Case cases[] = {
        {200, R"({"data":null})", "", ""},
        {200, R"({"data":[1]})", "", ""},
        {200, R"({"message":"nope"})", "E4004", "nope"},
        {200, R"({"message":5})", "E4004", "fallback"},
        {200, R"([1])", "E4004", "fallback"},
        {401, R"({"message":"whatever"})", "E4005", ""},
        {403, kSessionRejected, "E4005", ""},  // the real panel's session rejection
        {403, R"({"message":"forbidden"})", "E4004", "forbidden"},
        {503, R"({})", "E4003", "服务器错误: 请求失败"},
        {500, "{\n    \"message\": \"\\u90ae\\u7bb1\\u6216\\u5bc6\\u7801\\u9519\\u8bef\"\n}", "E4003",
         "服务器错误: 邮箱或密码错误"},
        {404, R"({"message":"gone"})", "E4004", "gone"},
        // Laravel's validation failure: the first text of "errors", in the panel's order.
        {422,
         R"({"message":"The given data was invalid.","errors":{"password":["密码必须大于 8 个字符"],"email":["x"]}})",
         "E4004", "密码必须大于 8 个字符"},
        {422, R"({"message":"The given data was invalid.","errors":{}})", "E4004", "The given data was invalid."},
        {422, R"({"message":"other"})", "E4004", "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // The order-keeping JSON type matters for the 422 row: password comes before email in the
        // body, and a type that sorts its keys would put email first and report "x".
        const auto body = ordered_json::parse(c.body);
        // Two stages in a fixed order: the status is judged first, and the envelope is read only
        // when the status raised no error.
        std::optional<AppError> error = map_api_status_error(c.status, body);
        if (!error) {
            auto data = read_panel_reply(c.status, body, "fallback");
            if (!data.ok()) error = data.error();
        }
        if (!*c.code) {
            EXPECT_FALSE(error) << error->display();
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
        // Failing rows with an empty message check the code alone; the session rejections use
        // this.
        if (*c.message) {
            EXPECT_EQ(error->text(), c.message);
        }
    }
}

TEST(PanelUserAgentTest, TwelveBytes) { EXPECT_EQ(panel_user_agent().size(), 12u); }

// Gives each test a loopback panel, a temporary data folder and its own client state. Declaration
// order matters: handle_ has to exist before state_ receives it, and dir_ before data_ takes its
// path.
class PanelClientTest : public ::testing::Test {
protected:
    // The cell is still empty when state_ is created, because shell_ is the last member to be
    // built. The state therefore holds the cell and finds the shell through it later.
    void SetUp() override { handle_->set(shell::AppHandle(shell_)); }
    // Also runs after tests that stopped the panel themselves or never started it, so stop() has
    // to accept both.
    void TearDown() override { panel_.stop(); }

    // The application handle cell a context would hand down.
    const std::shared_ptr<shell::AppHandleCell> handle_ = std::make_shared<shell::AppHandleCell>();
    // This test's own panel client state.
    std::shared_ptr<PanelState> state_ = PanelState::create(utils::real_clock(), handle_);

    // Builds a new client on each call. The slashes around the prefix are deliberate, as URL
    // joining has to trim them; a short timeout is passed only to provoke a timeout error.
    PanelClient client(std::chrono::seconds timeout = 5s) const {
        return PanelClient({panel_.base(), "/api/v1/"}, timeout);
    }
    // An ASSERT in a helper leaves only the helper, so after a failed save the calling test
    // carries on, marked as failed.
    void sign_in() { ASSERT_TRUE(auth::save_credentials(state_->folders(), {"tok", "jwt-auth", 1}).ok()); }
    // Counts over everything emitted since the shell was made or last cleared, so in a looping
    // test the count covers all rows unless a row clears it.
    std::size_t events(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : shell_->emitted()) n += e.event == name ? 1 : 0;
        return n;
    }

    TempDir dir_{"tavrel-panel-client"};
    ScopedEnv data_{"XDG_DATA_HOME", dir_.path().string()};
    // Keeps a proxy configured in the environment from catching the loopback requests.
    ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
    TestPanel panel_;
    std::shared_ptr<shell::headless::HeadlessShell> shell_ = std::make_shared<shell::headless::HeadlessShell>();
};

// The auth data goes into the Authorization header exactly as stored, inner space included and
// with no scheme word before it.
TEST_F(PanelClientTest, AccountRequestsCarryAuthDataVerbatimAndPostsTheirBody) {
    std::string posted, content_type;
    panel_.post("/api/v1/user/order/save", [&](const httplib::Request& req, httplib::Response& res) {
        posted = req.body;
        content_type = req.get_header_value("Content-Type");
        res.set_content(R"({"data":"2026121616121645678912345"})", "application/json");
    });
    panel_.start();
    auto data = client().fetch_data(
        PanelRequest::post("/user/order/save", ordered_json{{"plan_id", 1}, {"period", "month_price"}})
            .with_auth("raw.jwt value"));
    ASSERT_TRUE(data.ok()) << data.error().display();
    EXPECT_EQ(data.value(), "2026121616121645678912345");
    // The body was built with plan_id first but is sent with its keys in alphabetical order.
    EXPECT_EQ(posted, R"({"period":"month_price","plan_id":1})");
    EXPECT_EQ(content_type, "application/json; charset=utf-8");
    const auto seen = panel_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "raw.jwt value");
    EXPECT_EQ(seen[0].header("User-Agent"), panel_user_agent());
}

// A line break in the value would end the header and begin another one. The panel is ready to
// answer 200, so an error can only come from the client, and the empty request list shows that
// nothing was sent. The error must not repeat the value either.
TEST_F(PanelClientTest, AnAuthDataThatAHeaderCannotCarryIsRefusedBeforeSending) {
    panel_.answer("/api/v1/user/info", 200, R"({"data":{}})");
    panel_.start();
    auto r = client().send(PanelRequest::get("/user/info").with_auth("jwt\r\nX-Evil: 1"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "E4003");
    EXPECT_EQ(r.error().display().find("Evil"), std::string::npos);
    EXPECT_TRUE(panel_.seen().empty());
}

TEST_F(PanelClientTest, TransportAndDecodingFailures) {
    panel_.answer("/api/v1/html", 502, "<html>bad gateway</html>", "text/html");
    panel_.answer("/api/v1/empty401", 401, "", "text/plain");
    panel_.get("/api/v1/slow", [](const httplib::Request&, httplib::Response& res) {
        // Longer than the one-second client used for this path and well under the default five
        // seconds.
        std::this_thread::sleep_for(1500ms);
        res.set_content(R"({"data":1})", "application/json");
    });
    panel_.start();
    auto html = client().send(PanelRequest::get("/html"));
    ASSERT_FALSE(html.ok());
    EXPECT_EQ(html.error().code(), "E4003");
    // A readable 5xx reply also gives E4003, so the code alone would not tell the cases apart. The
    // missing server-error prefix shows that the body failed to decode before the status was
    // mapped.
    EXPECT_EQ(html.error().text().find("服务器错误"), std::string::npos);
    // A 401 whose body cannot be read is a decoding error and not E4005, so it does not count as
    // an expired session.
    EXPECT_EQ(client().send(PanelRequest::get("/empty401")).error().code(), "E4003");
    EXPECT_EQ(client(1s).send(PanelRequest::get("/slow")).error().code(), "E4006");

    tavrel::testing::DeadPort port;
    PanelClient dead({"http://127.0.0.1:" + std::to_string(port.port()), "api/v1"}, 2s);
    auto refused = dead.send(PanelRequest::get("/user/info"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "无法连接到服务器");
    // The own family reports the client's text instead.
    EXPECT_NE(dead.send(PanelRequest::get("/x").with_mapping(StatusMapping::Own)).error().text(), "无法连接到服务器");
}

// The replies are well-formed JSON apart from their depth of about 100,000 levels, where a
// recursive walk could exhaust the stack. They must come back as ordinary errors and leave the
// process able to serve the next request.
TEST_F(PanelClientTest, AReplyNestedTooDeepIsAnErrorAndTheNextRequestWorks) {
    const std::size_t depth = 100'000;
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    // Each round opens one more {"a": level; the innermost value is 1 and the same number of
    // braces closes them.
    for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(depth, '}');
    panel_.answer("/api/v1/user/info", 200, R"({"data":)" + arrays + "}");
    panel_.answer("/api/v1/user/plan/fetch", 200, R"({"data":)" + objects + "}");
    // As an error reply this would normally be mapped by its 422 status to E4004; the E4003
    // expected below shows that the depth is checked first.
    panel_.answer("/api/v1/user/notice/fetch", 422, objects);
    // Deep but within the bound, and brackets inside texts do not count.
    panel_.answer("/api/v1/user/ok", 200,
                  R"({"data":)" + std::string(200, '[') + R"("[[[[{{{{")" + std::string(200, ']') + "}");
    panel_.start();
    for (const char* path : {"/user/info", "/user/plan/fetch", "/user/notice/fetch"}) {
        SCOPED_TRACE(path);
        auto r = client().fetch_data(PanelRequest::get(path).with_auth("jwt"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), "E4003");
        EXPECT_NE(r.error().text().find("nesting is deeper than 256 levels"), std::string::npos) << r.error().text();
    }
    auto ok = client().fetch_data(PanelRequest::get("/user/ok").with_auth("jwt"));
    ASSERT_TRUE(ok.ok()) << ok.error().display();
    EXPECT_TRUE(ok->is_array());
}

// The redirect has to be refused outright. Following it with the header dropped would also fail
// this test, because the second panel must see no request at all.
TEST_F(PanelClientTest, TheAuthorizationHeaderNeverFollowsARedirectToAnotherHost) {
    TestPanel other;
    // The marker separates two outcomes: it stays if the other panel was never reached and becomes
    // empty if a request arrived without the header.
    std::string forwarded = "<not reached>";
    other.get("/api/v1/user/info", [&](const httplib::Request& req, httplib::Response& res) {
        forwarded = req.has_header("Authorization") ? req.get_header_value("Authorization") : "";
        res.set_content(R"({"data":{"email":"a","transfer_enable":1}})", "application/json");
    });
    other.start();
    const std::string target = "http://localhost:" + std::to_string(other.port()) + "/api/v1/user/info";
    panel_.get("/api/v1/user/info", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target); });
    panel_.start();
    auto r = client().fetch_data(PanelRequest::get("/user/info").with_auth("jwt-auth"));
    ASSERT_FALSE(r.ok()) << "a request with credentials stops at a redirect to another host";
    EXPECT_NE(r.error().text().find("redirect to another host refused"), std::string::npos) << r.error().text();
    EXPECT_EQ(forwarded, "<not reached>");
    EXPECT_EQ(other.seen().size(), 0u);
}

// The result draws on two requests: traffic, plan name, subscription address and reset day come
// from getSubscribe, while the balance is present only in user/info.
TEST_F(PanelClientTest, FetchSubscribeMergesBothRepliesOfTheRealPanel) {
    panel_.answer(
        "/api/v1/user/getSubscribe", 200,
        R"({"data":{"plan_id":1,"token":"0123456789abcdef0123456789abcdef","expired_at":1893456000,"u":1024,)"
        R"("d":2048,"transfer_enable":107374182400,"email":"demo@example.com","uuid":"u-1",)"
        R"("plan":{"id":1,"group_id":1,"transfer_enable":100,"name":"Pro","speed_limit":null,"show":1,)"
        R"("sort":null,"renew":1,"content":null,"month_price":1000,"quarter_price":null,"half_year_price":null,)"
        R"("year_price":null,"two_year_price":null,"three_year_price":null,"onetime_price":null,)"
        R"("reset_price":null,"reset_traffic_method":null,"capacity_limit":null,"created_at":1,"updated_at":1},)"
        R"("subscribe_url":"https:\/\/panel.example\/api\/v1\/client\/subscribe?token=x","reset_day":14}})");
    panel_.answer(
        "/api/v1/user/info", 200,
        R"({"data":{"email":"demo@example.com","transfer_enable":107374182400,"banned":0,"expired_at":1893456000,)"
        R"("balance":500,"commission_balance":0,"plan_id":1,"uuid":"u-1"}})");
    panel_.start();
    auto user = fetch_subscribe(client(), "jwt-auth");
    ASSERT_TRUE(user.ok()) << user.error().display();
    EXPECT_EQ(user->email, "demo@example.com");
    EXPECT_EQ(user->upload_traffic, 1024);
    EXPECT_EQ(user->plan_name, "Pro");
    EXPECT_EQ(user->balance, 500);
    // The reply writes its slashes as \/, which JSON decodes to plain ones.
    EXPECT_EQ(user->subscribe_url, "https://panel.example/api/v1/client/subscribe?token=x");
    EXPECT_EQ(user->reset_day, 14);

    // A user-information reply that does not read fails the whole fetch.
    panel_.stop();
    TestPanel broken;
    broken.answer("/api/v1/user/getSubscribe", 200, R"({"data":null})");
    // Here banned is the text "1" where the good reply has a number, and that single field makes
    // the whole record unreadable. The null data of getSubscribe is not what the expected error
    // speaks of.
    broken.answer("/api/v1/user/info", 200, R"({"data":{"email":"a","transfer_enable":1,"banned":"1"}})");
    broken.start();
    auto failed = fetch_subscribe(PanelClient({broken.base(), "api/v1"}, 5s), "jwt");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), "E5001");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix;
    // what follows it is left open.
    EXPECT_EQ(failed.error().text().rfind("解析用户信息失败: ", 0), 0u);
}

// Both requirements are missing at first, so the first answer shows which is checked earlier. Once
// signed in, the same call reports the missing address, and neither attempt reaches the panel.
TEST_F(PanelClientTest, PanelCommandsNeedTheAddressAndTheSignIn) {
    EXPECT_EQ(state_->client().error(), "E_API_NOT_INIT");
    EXPECT_EQ(fetch_traffic_log(*state_).error(), "未登录");  // the sign-in is read first
    sign_in();
    EXPECT_EQ(fetch_traffic_log(*state_).error(), "E_API_NOT_INIT");
    EXPECT_TRUE(panel_.seen().empty());
}

// Both rows share one state, so the second also shows that a session can be set up and expire
// again after the first expiry.
TEST_F(PanelClientTest, ARejectedSessionRunsTheExpiryStepsForBothForms) {
    struct Case {
        int status;
        const char* body;
    };
    for (const Case c : {Case{401, R"({"message":"expired"})"}, Case{403, kSessionRejected}}) {
        SCOPED_TRACE(c.status);
        TestPanel panel;
        panel.answer("/api/v1/user/stat/getTrafficLog", c.status, c.body);
        panel.start();
        state_->set_current_api(panel.base(), "api/v1");
        sign_in();
        // Drops the events of the previous row; without this the second row would count two
        // expiries.
        shell_->clear_emitted();
        // Puts one entry in the cache, so that the size of 0 checked below proves it was emptied.
        state_->cache().set(CacheKey::Plans, std::vector<Plan>{});
        // Marks a refresh loop as running and keeps its stop signal, which the expiry must set as
        // well as clearing the running state.
        auto loop = state_->user_refresh().begin();
        ASSERT_TRUE(loop);

        auto r = fetch_traffic_log(*state_);
        ASSERT_FALSE(r.ok());
        // This error arrives as JSON text with a code field, unlike the plain words for a missing
        // sign-in or address.
        EXPECT_EQ(nlohmann::json::parse(r.error())["code"], "E4005");
        EXPECT_EQ(events("session_expired"), 1u);
        EXPECT_EQ(shell_->emitted().back().payload, (ordered_json{{"reason", "token_expired"}}));
        EXPECT_EQ(state_->cache().size(), 0u);
        EXPECT_FALSE(state_->user_refresh().running());
        EXPECT_TRUE(loop->is_set()) << "the running loop is told at once";
        EXPECT_TRUE(auth::load_credentials(state_->folders()).value());  // kept until sign-out
    }
}

// Replies with no list under data, and even a 404, count as success with no records, so the caller
// sees an error only in graver cases such as a rejected session. The first row mixes number forms,
// u as a text and d as a number, and must still give one record.
TEST_F(PanelClientTest, TrafficLogAnswersAnEmptyListForUnusableReplies) {
    struct Case {
        int status;
        const char* body;
        std::size_t records;
    };
    const Case cases[] = {
        {200, R"({"data":[{"u":"1024","d":2048,"record_at":86400,"user_id":1,"server_rate":"1.00"}]})", 1},
        {200, R"({"data":{"u":1}})", 0},
        {200, R"({"message":"ok"})", 0},
        {404, R"({"message":"gone"})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        TestPanel panel;
        panel.answer("/api/v1/user/stat/getTrafficLog", c.status, c.body);
        panel.start();
        state_->set_current_api(panel.base(), "api/v1");
        sign_in();
        auto r = fetch_traffic_log(*state_);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->size(), c.records);
    }
    // The shell is shared by all rows and not cleared between them, so this covers the whole loop.
    EXPECT_EQ(events("session_expired"), 0u);
}

// A rejected session is reported here in the panel's own words as an Http error, not as E4005, and
// none of the expiry steps run. The third row has a code but no stat and no user_id: it succeeds,
// yet yields no codes.
TEST_F(PanelClientTest, InvitationsHaveTheirOwnRuleAndNeverExpireTheSession) {
    struct Case {
        int status;
        const char* body;
        const char* error;  // empty: succeeds
        std::size_t codes;
    };
    const Case cases[] = {
        {200, R"({"data":{"codes":[{"user_id":3,"code":"abcd1234"}],"stat":[4,1200,617.5,10,900]}})", "", 1},
        {200, R"({"data":null})", "", 0},
        {200, R"({"data":{"codes":[{"code":"x"}]}})", "", 0},
        {403, kSessionRejected, "未登录或登陆已过期", 0},
        {200, R"({})", "获取邀请信息失败", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        TestPanel panel;
        panel.answer("/api/v1/user/invite/fetch", c.status, c.body);
        panel.start();
        state_->set_current_api(panel.base(), "api/v1");
        sign_in();
        // A witness for the expiry steps, which would empty the cache. Setting the same key in
        // each row keeps the expected size at 1.
        state_->cache().set(CacheKey::Plans, std::vector<Plan>{});
        // The panel is asked twice: here with an explicit client and auth data, then through the
        // command layer, which takes both from the state. That second call is why the row sets the
        // address and signs in.
        auto r = fetch_invite_info(PanelClient({panel.base(), "api/v1"}, 5s), "jwt-auth");
        // The page reads the panel's words, never behind the transport error's prefix.
        auto shown = commands::fetch_invite_info_remote(*state_);
        if (*c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
            EXPECT_EQ(r.error().text(), c.error);
            ASSERT_FALSE(shown.ok());
            EXPECT_EQ(shown.error(), c.error);
        } else {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r->codes.size(), c.codes);
            ASSERT_TRUE(shown.ok()) << shown.error();
        }
        EXPECT_EQ(state_->cache().size(), 1u);
    }
    EXPECT_EQ(events("session_expired"), 0u);
}

// A field of the wrong type counts as missing: the number 5 gives the same error as no token.
// Sign-in and registration word that error differently, and a body that is null yields an error
// rather than an exception.
TEST_F(PanelClientTest, SignInRepliesYieldTheirTexts) {
    const auto ok = ordered_json::parse(R"({"token":"t","is_admin":null,"auth_data":"a"})");
    EXPECT_EQ(login_token_or_error(ok).value(), "t");
    EXPECT_EQ(register_auth_data_or_error(ok).value(), "a");
    const auto bad = ordered_json::parse(R"({"token":5,"auth_data":"a"})");
    EXPECT_EQ(login_token_or_error(bad).error().text(), "登录响应缺少 token");
    EXPECT_EQ(register_token_or_error(bad).error().text(), "注册响应缺少 token");
    EXPECT_EQ(login_auth_data_or_error(ordered_json(nullptr)).error().text(), "登录响应缺少 auth_data");
}

}  // namespace
