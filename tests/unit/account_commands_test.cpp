// The account commands against a small panel on loopback: sign-in replies (refusals, missing or
// unsendable credentials, non-JSON bodies), the cached account record, and a second account never
// seeing the first one's cached answers.
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/panel_state.hpp"
#include "api/v2board.hpp"
#include "auth/credentials.hpp"
#include "commands/auth.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/ports.hpp"
#include "support/temp_env.hpp"
#include "support/test_panel.hpp"

namespace {

using namespace tavrel;
using nlohmann::ordered_json;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;
using tavrel::testing::TestPanel;

// The address is pasted between raw string pieces without JSON escaping, so it must hold no quote
// or backslash. The "\/" pairs stay as they are in a raw string and reach the client as JSON's
// escaped slash.
std::string subscribe_reply(const std::string& email) {
    return R"({"data":{"plan_id":1,"token":"0123456789abcdef","expired_at":1893456000,"u":1,"d":2,)"
           R"("transfer_enable":100,"email":")" +
           email + R"(","uuid":"u-1","plan":null,"subscribe_url":"http:\/\/127.0.0.1\/sub?token=x","reset_day":null}})";
}
// Pastes the address in unescaped as well. Plan, uuid and balances are the same for every account,
// so the email is the field by which a test can tell whose record it got.
std::string info_reply(const std::string& email) {
    return R"({"data":{"email":")" + email +
           R"(","transfer_enable":100,"banned":0,"expired_at":1893456000,"balance":0,"commission_balance":0,)"
           R"("plan_id":1,"uuid":"u-1"}})";
}

// Member order matters here, because C++ builds members in the order they are declared and
// destroys them in reverse. dir_ must exist before data_ takes its path, both environment values
// are in place before state_ is created, and handle_ must come before state_, which is given it.
class AccountCommandsTest : public ::testing::Test {
protected:
    // Registers the routes first, then starts the panel, and last points state_ at it, so no
    // request can arrive before its handler is there.
    void SetUp() override {
        handle_->set(shell::AppHandle(shell_));
        // Each auth_data is its own account.
        panel_.get("/api/v1/user/getSubscribe", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(subscribe_reply(req.get_header_value("Authorization") + "@example.com"),
                            "application/json");
        });
        panel_.get("/api/v1/user/info", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(info_reply(req.get_header_value("Authorization") + "@example.com"), "application/json");
        });
        panel_.post("/api/v1/passport/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = ordered_json::parse(req.body);
            // The password selects the reply, so a test picks a panel behaviour by signing in with
            // that word.
            const std::string password = body["password"].get<std::string>();
            // Handled before the table lookup because its target is known only while a test runs,
            // when the other server's port has been assigned.
            if (password == "moved") {
                // Status 307 asks the client to repeat the same method and body at the new
                // address. Following it would hand the password on, which a 302 turned into a GET
                // would not show.
                res.status = 307;
                res.set_header("Location", redirect_target_);
                return;
            }
            // operator[] adds an empty entry for an unknown key, giving status 0 and no body. A
            // new test password therefore needs its own row in login_replies_.
            const auto& reply = login_replies_[password];
            res.status = reply.first;
            // Both rows with status 500 go out as text/html, also "wrong-500", whose body is JSON.
            // Its test still expects the panel's message, so the client has to try the body
            // whatever the content type says.
            res.set_content(reply.second, reply.first == 500 ? "text/html" : "application/json");
        });
        // Where a same-host redirect of the sign-in leads.
        panel_.post("/api/v1/passport/auth/login-here", [](const httplib::Request& req, httplib::Response& res) {
            // Answers 200 only if the password arrived with the redirected request. A client that
            // followed the redirect but dropped the form would get the 400.
            const bool sent_on = ordered_json::parse(req.body)["password"] == "moved";
            res.status = sent_on ? 200 : 400;
            res.set_content(sent_on ? R"({"data":{"token":"t-a","auth_data":"alice"}})" : R"({"message":"no"})",
                            "application/json");
        });
        panel_.post("/api/v1/passport/auth/register", [this](const httplib::Request& req, httplib::Response& res) {
            // Registration replies are chosen by email, unlike sign-in replies, which go by
            // password.
            const auto& reply = register_replies_[ordered_json::parse(req.body)["email"].get<std::string>()];
            res.status = reply.first;
            res.set_content(reply.second, "application/json");
        });
        panel_.post("/api/v1/passport/comm/sendEmailVerify", [](const httplib::Request&, httplib::Response& res) {
            // The handler sets no error status: the refusal is told by "data" being false,
            // together with the message.
            res.set_content(R"({"data":false,"message":"too often"})", "application/json");
        });
        panel_.start();
        state_->set_current_api(panel_.base(), "api/v1");
    }
    // Stops the server before any member goes. The handlers read login_replies_, register_replies_
    // and redirect_target_, which are declared after panel_ and so are destroyed before it.
    void TearDown() override { panel_.stop(); }

    TempDir dir_{"tavrel-account-commands"};
    // Sends the saved credentials of each test into its own temporary folder, so a sign-in in one
    // test is not found by the next.
    ScopedEnv data_{"XDG_DATA_HOME", dir_.path().string()};
    // Keeps a proxy configured on the machine running the tests from taking the loopback requests.
    // Both names are listed because the redirect test uses both.
    ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
    TestPanel panel_;
    // This test's own panel client state (cache, address, refresh run).
    // The application handle cell a context would hand down.
    const std::shared_ptr<shell::AppHandleCell> handle_ = std::make_shared<shell::AppHandleCell>();
    std::shared_ptr<api::PanelState> state_ = api::PanelState::create(utils::real_clock(), handle_);
    // Password to status and body. The rows cover two successful accounts, a panel refusal,
    // replies that lack or spoil the credentials, and a body that is not JSON.
    std::map<std::string, std::pair<int, std::string>> login_replies_{
        {"right-a", {200, R"({"data":{"token":"t-a","auth_data":"alice"}})"}},
        {"right-b", {200, R"({"data":{"token":"t-b","auth_data":"bob"}})"}},
        {"wrong", {400, R"({"message":"邮箱或密码错误"})"}},
        {"nodata", {200, R"({"data":null})"}},
        {"ctrl", {200, R"({"data":{"token":"t","auth_data":"Bearer x\r\nX-Evil: 1"}})"}},
        {"html", {500, "<html>oops</html>"}},
        {"expired", {401, R"({"message":"nope"})"}},
        // V2Board 1.7's own bodies, byte for byte: a validation failure (422, compact) and a
        // business refusal (500, pretty-printed with four spaces).
        {"short",
         {422,
          R"({"message":"The given data was invalid.","errors":{"password":["\u5bc6\u7801\u5fc5\u987b\u5927\u4e8e 8 \u4e2a\u5b57\u7b26"]}})"}},
        {"wrong-500", {500, "{\n    \"message\": \"\\u90ae\\u7bb1\\u6216\\u5bc6\\u7801\\u9519\\u8bef\"\n}"}},
    };
    std::map<std::string, std::pair<int, std::string>> register_replies_{
        {"bad-email",
         {422,
          R"({"message":"The given data was invalid.","errors":{"email":["\u90ae\u7bb1\u683c\u5f0f\u4e0d\u6b63\u786e"]}})"}},
        {"taken@example.com",
         {500, "{\n    \"message\": \"\\u90ae\\u7bb1\\u5df2\\u5728\\u7cfb\\u7edf\\u4e2d\\u5b58\\u5728\"\n}"}},
    };
    // Read by the sign-in handler at request time, so a test must set it before it signs in with
    // "moved".
    std::string redirect_target_;
    // Kept by the fixture so that a test can look at the events emitted through the handle that
    // SetUp placed in handle_.
    std::shared_ptr<shell::headless::HeadlessShell> shell_ = std::make_shared<shell::headless::HeadlessShell>();
};

// All cases share one state_ and one data folder, so credentials saved by any of them would still
// be found by the checks that follow.
TEST_F(AccountCommandsTest, LoginFailuresAreTheirPlainTextsAndSaveNothing) {
    struct Case {
        std::string password;
        std::string expect_in;
    } cases[] = {
        {"wrong", "邮箱或密码错误"},
        {"nodata", "登录响应缺少 token"},
        {"ctrl", "登录响应缺少 auth_data"},
        {"html", "Invalid JSON response: "},
        {"expired", "nope"},
        {"short", "密码必须大于 8 个字符"},
        {"wrong-500", "邮箱或密码错误"},
    };
    // Two rows need a closer look. "ctrl" has an auth_data with a line break inside, which cannot
    // go into a header, so it is reported as if the field were absent. "short" must show the text
    // from errors.password, not the general "message" beside it.
    for (const auto& c : cases) {
        auto r = commands::login(*state_, "a@example.com", c.password);
        ASSERT_FALSE(r.ok()) << c.password;
        // Looks for a fragment, since some texts carry more than the expected part, such as
        // whatever follows "Invalid JSON response: ".
        EXPECT_NE(r.error().find(c.expect_in), std::string::npos) << c.password << ": " << r.error();
        EXPECT_EQ(r.error().find("\"code\""), std::string::npos) << "a plain text, not CommandError JSON";
        // Two separate checks: ok() says the store could be read, and the empty optional says that
        // nothing was saved. Without the first, a read error could pass for an empty store.
        auto creds = auth::load_credentials(state_->folders());
        ASSERT_TRUE(creds.ok());
        EXPECT_FALSE(creds.value().has_value()) << c.password;
    }
    // The "expired" row answers 401, the status that elsewhere could mean a lapsed session. During
    // a sign-in it must stay a plain refusal and emit nothing to the shell.
    EXPECT_TRUE(shell_->emitted().empty()) << "a sign-in refusal is no session expiry";
}

// Covers the two body shapes a refusal can have: a 422 with the reason nested under errors.email,
// and a 500 with the reason in "message" itself.
TEST_F(AccountCommandsTest, RegistrationShowsThePanelsOwnReason) {
    struct Case {
        const char* email;
        const char* shown;
    } cases[] = {
        {"bad-email", "邮箱格式不正确"},
        {"taken@example.com", "邮箱已在系统中存在"},
    };
    for (const auto& c : cases) {
        auto r = commands::register_account(*state_, {c.email, "pw-123456", "123456", std::nullopt});
        ASSERT_FALSE(r.ok()) << c.email;
        EXPECT_NE(r.error().find(c.shown), std::string::npos) << c.email << ": " << r.error();
        // This has its force in the 422 case, whose body holds both texts: the field's own reason
        // must replace the general sentence, not follow it.
        EXPECT_EQ(r.error().find("The given data was invalid."), std::string::npos) << r.error();
    }
}

TEST_F(AccountCommandsTest, ASignInRedirectedToAnotherHostSendsNoPassword) {
    TestPanel other;
    other.post("/api/v1/passport/auth/login", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"data":{"token":"t-x","auth_data":"mallory"}})", "application/json");
    });
    other.start();
    // The two panels listen at the same time, so their ports differ. Trying both loopback names
    // shows that a target which shares the host name and differs in port alone is refused as well.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        redirect_target_ = "http://" + host + ":" + std::to_string(other.port()) + "/api/v1/passport/auth/login";
        auto r = commands::login(*state_, "a@example.com", "moved");
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("redirect to another host refused"), std::string::npos) << r.error();
    }
    // An empty list means that no request of any kind arrived, which is stronger than finding no
    // password in one.
    EXPECT_TRUE(other.seen().empty()) << "the password never left for the other host";
    auto creds = auth::load_credentials(state_->folders());
    ASSERT_TRUE(creds.ok());
    EXPECT_FALSE(creds.value().has_value());

    // The same host may move its route: the form follows it there.
    redirect_target_ = panel_.base() + "/api/v1/passport/auth/login-here";
    auto here = commands::login(*state_, "alice@example.com", "moved");
    ASSERT_TRUE(here.ok()) << here.error();
    EXPECT_EQ(here->email, "alice@example.com");
}

// The three steps must give exactly the same text, compared whole, so none of them may add its own
// prefix or the transport's details.
TEST_F(AccountCommandsTest, AFailedConnectionReadsTheSameForEverySignInStep) {
    tavrel::testing::DeadPort dead;
    state_->set_current_api("http://127.0.0.1:" + std::to_string(dead.port()), "api/v1");
    struct Case {
        const char* what;
        // std::function gives the three calls one type, whatever result type each command returns.
        std::function<std::optional<std::string>()> run;  // the failure text, if it failed
    };
    // A generic lambda, so it takes any of the commands' result types. Success becomes an empty
    // optional and failure its text; the result is taken by value so that the text can be moved
    // out.
    auto text_of = [](auto r) -> std::optional<std::string> {
        if (r.ok()) return std::nullopt;
        return std::move(r).error();
    };
    const Case cases[] = {
        {"login", [&] { return text_of(commands::login(*state_, "a@example.com", "right-a")); }},
        {"register",
         [&] {
             return text_of(
                 commands::register_account(*state_, {"a@example.com", "pw-123456", "123456", std::nullopt}));
         }},
        {"reset_password",
         [&] { return text_of(commands::reset_password(*state_, "a@example.com", "pw-123456", "123456")); }},
    };
    for (const auto& c : cases) {
        auto failure = c.run();
        ASSERT_TRUE(failure.has_value()) << c.what;
        EXPECT_EQ(*failure, "无法连接到服务器") << c.what;
    }
    auto creds = auth::load_credentials(state_->folders());
    ASSERT_TRUE(creds.ok());
    EXPECT_FALSE(creds.value().has_value());
}

// Signs in as alice, reads twice, signs in as bob without a logout between, and then logs out.
// Each change of account has to drop the cached record of the one before.
TEST_F(AccountCommandsTest, UserInfoIsCachedAndASecondAccountSeesNoneOfTheFirst) {
    auto a = commands::login(*state_, "alice@example.com", "right-a");
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->email, "alice@example.com");
    auto creds = auth::load_credentials(state_->folders());
    ASSERT_TRUE(creds.ok() && creds.value());
    EXPECT_EQ(creds.value()->auth_data, "alice");

    // Counts from here because the sign-in may already have asked for the record. The test
    // concerns the two reads below, which may add one request together.
    const auto before = panel_.count("/api/v1/user/info");
    for (int i = 0; i < 2; ++i) {
        auto u = commands::fetch_user_info_cached(*state_);
        ASSERT_TRUE(u.ok()) << u.error();
        EXPECT_EQ(u->email, "alice@example.com");
    }
    EXPECT_EQ(panel_.count("/api/v1/user/info"), before + 1) << "the second read comes from the cache";

    auto b = commands::login(*state_, "bob@example.com", "right-b");
    ASSERT_TRUE(b.ok()) << b.error();
    // Were the cache kept across sign-ins, this would still answer with alice's address, since her
    // record was fetched moments ago.
    auto u = commands::fetch_user_info_cached(*state_);
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u->email, "bob@example.com");

    ASSERT_TRUE(commands::logout(*state_).ok());
    // Bob's record was cached just above, yet the answer is "not signed in": credentials are
    // required even when a cached copy could serve.
    EXPECT_EQ(commands::fetch_user_info_cached(*state_).error(), "未登录");
    EXPECT_FALSE(commands::check_session(*state_));
}

TEST_F(AccountCommandsTest, EmailCodeRefusalIsCommandErrorJson) {
    auto r = commands::send_email_verify(*state_, "a@example.com");
    ASSERT_FALSE(r.ok());
    // With these arguments parse does not throw on bad input but returns a discarded value. That
    // is no object, so the next line fails and prints the raw text.
    auto j = ordered_json::parse(r.error(), nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.error();
    EXPECT_EQ(j["code"], "E4004");
    EXPECT_NE(r.error().find("too often"), std::string::npos);
}

TEST_F(AccountCommandsTest, NothingIsSentBeforeTheRemoteConfiguration) {
    // A separate state that was never given a panel address, unlike state_. Sign-in stops at the
    // absent address, while the cached read stops earlier, at the absent credentials.
    auto fresh = api::PanelState::create();
    EXPECT_EQ(commands::login(*fresh, "a@example.com", "right-a").error(), "E_API_NOT_INIT");
    EXPECT_EQ(commands::fetch_user_info_cached(*fresh).error(), "未登录");
    // The fixture's panel is up and would have recorded a request, so the empty list is real
    // evidence that nothing went out.
    EXPECT_TRUE(panel_.seen().empty());
}

}  // namespace
