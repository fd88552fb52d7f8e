// The controller client against a scripted controller on loopback: what goes on the wire and how
// each kind of answer turns into a result or an error.
#include "core/api.hpp"

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "system/core_query.hpp"

namespace tavrel::core {
namespace {

using testing_support::DeadPort;
using testing_support::FakeController;
using testing_support::SeenRequest;
using Reply = FakeController::Reply;

// The unreserved set is letters, digits and "-", ".", "_", "~". Any other byte becomes "%" and two
// uppercase hex digits, so "a/b" gives "a%2Fb" and a slash in a name cannot split the URL path.
// Characters of several bytes are escaped one byte at a time.
TEST(EncodePathSegment, KeepsUnreservedAndEscapesEveryOtherByte) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Proxy-1.a_b~", "Proxy-1.a_b~"},
        {"a b", "a%20b"},
        {"a/b", "a%2Fb"},
        {"100%", "100%25"},
        {"a+b?c#d", "a%2Bb%3Fc%23d"},
        {"\xC3\xA9", "%C3%A9"},  // é, byte by byte
        {"\xE2\x99\xA5\xEF\xB8\x8F \xE8\x87\xAA", "%E2%99%A5%EF%B8%8F%20%E8%87%AA"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(encode_path_segment(in), out) << in;
}

// Nothing is sent here: authorized_request only builds the request, so its URL, headers and proxy
// choice can be checked without a controller.
TEST(CoreApiClient, DropsTrailingSlashesAndAddsOnlyTheBearerHeader) {
    // All trailing slashes go, not just one, because paths are joined as they are and bring their
    // own leading slash.
    EXPECT_EQ(CoreApiClient::create("http://127.0.0.1:9090///", std::nullopt).base_url(), "http://127.0.0.1:9090");
    EXPECT_EQ(CoreApiClient::create("///", std::nullopt).base_url(), "");
    EXPECT_EQ(CoreApiClient::for_port(19090, std::nullopt).base_url(), "http://127.0.0.1:19090");

    // The path is appended unchanged, query included, so a caller must pass it already encoded.
    const auto none = CoreApiClient::create("http://127.0.0.1:9090/", std::nullopt)
                          .authorized_request(utils::HttpMethod::Get, "/configs?force=true");
    EXPECT_EQ(none.url, "http://127.0.0.1:9090/configs?force=true");
    EXPECT_TRUE(none.headers.empty());
    EXPECT_EQ(none.proxy.kind, utils::ProxyChoice::Kind::None) << "the secret never goes through a proxy";

    // An empty secret is not the same as no secret: with std::nullopt there is no header at all,
    // with "" the header is still sent and ends after the space.
    const auto empty = CoreApiClient::create("http://x", std::string()).authorized_request(utils::HttpMethod::Get, "/");
    ASSERT_EQ(empty.headers.size(), 1u);
    EXPECT_EQ(empty.headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer "}));
}

// The status is judged before the body. A 200 without a usable version is an Http error, while the
// 401 and the 500 give CoreStartTimeout, even where the 500 body holds a version.
TEST(HealthCheck, AnswersByStatusAndBody) {
    struct Case {
        const char* name;
        Reply reply;
        std::optional<AppError::Kind> error;  // nothing: success
    };
    const std::vector<Case> cases = {
        {"version", {200, R"({"meta":true,"version":"v1.2","extra":1})"}, std::nullopt},
        {"no version", {200, R"({"meta":true})"}, AppError::Kind::Http},
        {"not json", {200, "<html>", "text/html"}, AppError::Kind::Http},
        {"unauthorized", {401, R"({"message":"Unauthorized"})"}, AppError::Kind::CoreStartTimeout},
        {"server error with a version", {500, R"({"version":"v1"})"}, AppError::Kind::CoreStartTimeout},
    };
    for (const auto& c : cases) {
        // Each case gets its own controller, so seen() below holds the requests of this case
        // alone.
        FakeController controller([&](const SeenRequest&) { return c.reply; });
        auto result = health_check(CoreApiClient::create(controller.url(), std::string("s3cret")));
        if (c.error) {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error().kind(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().display();
            EXPECT_EQ(result.value().version, "v1.2");
            EXPECT_EQ(result.value().meta, true);
        }
        const auto seen = controller.seen();
        // Exactly one request, also after a failure: health_check does not retry, so any repeating
        // has to be done by its caller.
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].target, "/version");
        EXPECT_EQ(seen[0].authorization, "Bearer s3cret");
    }

    // A refused connection gives Http, unlike the 401 and 500 above, so a caller can tell a
    // controller that is absent from one that answers with a bad status.
    DeadPort dead;
    auto refused = health_check(CoreApiClient::for_port(static_cast<std::uint16_t>(dead.port()), std::nullopt));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Http);
}

TEST(ControllerReplies, NestedTooDeepAreErrorsNotCrashes) {
    // The lists nest 100,000 deep, far past the limit of 256 levels. A parser that recursed once
    // per level could exhaust the stack and end the whole test program, so merely reaching the
    // last line is part of the check.
    const std::size_t depth = 100'000;
    const std::string deep = R"({"proxies":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    FakeController controller([&](const SeenRequest&) { return Reply{200, deep}; });
    const auto client = CoreApiClient::create(controller.url(), std::string("s"));
    // Every reader gets the same body whatever it asks for, since the handler ignores the target.
    // For these five only the failure matters, not its kind or text.
    EXPECT_FALSE(health_check(client).ok());
    EXPECT_FALSE(get_core_config(client).ok());
    EXPECT_FALSE(fetch_core_proxies(client).ok());
    EXPECT_FALSE(get_rules(client).ok());
    EXPECT_FALSE(get_connections(client).ok());
    auto configs = system::fetch_core_configs(client);
    ASSERT_FALSE(configs.ok());
    EXPECT_NE(configs.error().text().find("nesting is deeper than 256 levels"), std::string::npos)
        << configs.error().text();
}

// A line break inside a header value would end that header and start another one, so the client
// has to refuse the secret as a whole.
TEST(HealthCheck, SecretWithALineBreakIsRefusedBeforeSending) {
    FakeController controller(FakeController::version_only);
    auto result = health_check(CoreApiClient::create(controller.url(), std::string("a\r\nX-Injected: 1")));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Http);
    // No request arrived, so the error comes from the client itself and not from an answer.
    EXPECT_TRUE(controller.seen().empty());
}

TEST(ReloadCoreConfig, SendsThePathAndMapsRefusalsToValidationErrors) {
    FakeController controller([](const SeenRequest& r) -> Reply {
        // Only the forced target is accepted. The second call passes false, asks for plain
        // "/configs" and so falls through to the 400.
        if (r.target == "/configs?force=true") return {204, ""};
        return {400, R"({"message":"bad \u00e9"})"};
    });
    const auto client = CoreApiClient::create(controller.url(), std::nullopt);

    // The quotes in the path are there to show JSON escaping: the body checked below has to carry
    // them as \" inside the string.
    ASSERT_TRUE(reload_core_config(client, "/data/runtime \"x\".yaml", true).ok());
    auto refused = reload_core_config(client, "/data/config.yaml", false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Validation);
    EXPECT_EQ(refused.error().text(), "config");
    EXPECT_EQ(refused.error().second(), R"({"message":"bad \u00e9"})") << "the reply body, exactly";

    const auto seen = controller.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].content_type, "application/json");
    // The payload key is sent as an empty string beside the path, and the text is compared as a
    // whole, so key order and spacing count too.
    EXPECT_EQ(seen[0].body, R"({"path":"/data/runtime \"x\".yaml","payload":""})");
    EXPECT_FALSE(seen[0].has_authorization);
    EXPECT_EQ(seen[1].target, "/configs");

    // Without any answer the error is Http. Validation is kept for a controller that did reply and
    // refused the file.
    DeadPort dead;
    auto unreachable =
        reload_core_config(CoreApiClient::for_port(static_cast<std::uint16_t>(dead.port()), std::nullopt), "/x", false);
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error().kind(), AppError::Kind::Http);
}

TEST(GetCoreProxy, EncodesTheNameAndTellsNotFoundFromOtherFailures) {
    FakeController controller([](const SeenRequest& r) -> Reply {
        // The handler compares the raw target, so the good reply is reached only when the space is
        // sent as %20 and the slash as %2F.
        if (r.target == "/proxies/%E8%87%AA%E5%8A%A8%20%2F%20x") {
            return {200,
                    R"({"name":"自动 / x","type":"URLTest","history":[{"time":"t","delay":0}],"now":"HK","x":[1]})"};
        }
        // Two failures that are not "not found": a 500 that is not JSON, and a 200 whose object
        // lacks the history.
        if (r.target == "/proxies/broken") return {500, "oops", "text/plain"};
        if (r.target == "/proxies/no-history") return {200, R"({"name":"n","type":"Shadowsocks"})"};
        return {404, R"({"message":"Resource not found"})"};
    });
    const auto client = CoreApiClient::create(controller.url(), std::nullopt);

    auto found = get_core_proxy(client, "自动 / x");
    ASSERT_TRUE(found.ok()) << found.error().display();
    EXPECT_EQ(found->type, "URLTest");
    EXPECT_EQ(found->now, "HK");
    ASSERT_EQ(found->history.size(), 1u);
    // A delay of 0 is kept as a value, and the unknown key "x" in the reply does not make decoding
    // fail.
    EXPECT_EQ(found->history[0].delay, 0u);

    auto missing = get_core_proxy(client, "a b");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), AppError::network("a b")) << "E4001 with the name as given";

    for (const char* name : {"broken", "no-history"}) {
        auto failed = get_core_proxy(client, name);
        ASSERT_FALSE(failed.ok()) << name;
        EXPECT_EQ(failed.error().kind(), AppError::Kind::Http) << name;
    }
}

}  // namespace
}  // namespace tavrel::core
