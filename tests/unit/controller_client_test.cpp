// The controller client's reads, selection, delay test and closes against a scripted controller:
// the records as the controller writes them, the request on the wire, and each answer's result.
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/api.hpp"
#include "core_test_support.hpp"
#include "utils/json.hpp"

namespace tavrel::core {
namespace {

using testing_support::DeadPort;
using testing_support::FakeController;
using testing_support::SeenRequest;
using Reply = FakeController::Reply;

// Calls the controller client against a scripted FakeController and checks both the result and the
// request as the controller saw it. The wire tests supply a function from request to Reply, build
// a CoreApiClient on the fake's url, make their calls and then read seen(), which lists the
// requests in order. Decoding is tested separately by passing bodies to read_text. This sample is
// one complete connection object, which the decoding test places in a response whole or with a
// single piece changed.
const char* kConnection =
    R"({"id":"c1","metadata":{"network":"tcp","type":"HTTP","sourceIP":"127.0.0.1","destinationIP":"1.2.3.4",)"
    R"("sourcePort":"50000","destinationPort":"443","host":"example.com","dnsMode":"normal","processPath":"",)"
    R"("sniffHost":""},"upload":10,"download":20,"start":"2024-01-01T00:00:00Z","chains":["HK-01","Proxy"],)"
    R"("rule":"DomainSuffix","rulePayload":"example.com"})";

TEST(SnapshotRecords, DecodeAsTheControllerWritesThem) {
    struct Case {
        std::string body;
        std::optional<std::string> error;  // a part of the reader's error; nothing: decodes
    };
    const std::string ok_conn = kConnection;
    // Swaps the first occurrence of a fragment in the sample connection and wraps the result in a
    // response. The fragment must occur exactly as written in the sample, or replace() throws for
    // an out-of-range position.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = ok_conn;
        s.replace(s.find(from), from.size(), to);
        return R"({"downloadTotal":1,"uploadTotal":2,"connections":[)" + s + "]}";
    };
    // Null and absent are not treated alike. The connections list may be either, but inside a
    // connection rulePayload may be absent and not null, and chains may not be null. Unknown
    // fields such as "newer" are ignored, while a repeated field, a negative total or a number in
    // place of a string is refused.
    const std::vector<Case> cases = {
        {R"({"downloadTotal":0,"uploadTotal":0,"connections":null})", std::nullopt},
        {R"({"downloadTotal":0,"uploadTotal":0})", std::nullopt},
        {R"({"uploadTotal":1})", "missing field `downloadTotal`"},
        {R"({"downloadTotal":1,"uploadTotal":2,"connections":[)" + ok_conn + R"(],"memory":5,"newer":{}})",
         std::nullopt},
        {with(R"("sourcePort":"50000")", R"("sourcePort":50000)"), "expected a string"},
        {with(R"(,"rulePayload":"example.com")", ""), std::nullopt},
        {with(R"("rulePayload":"example.com")", R"("rulePayload":null)"), "expected a string"},
        {with(R"("chains":["HK-01","Proxy"])", R"("chains":null)"), "expected a sequence"},
        {with(R"("host":"example.com",)", ""), std::nullopt},
        {R"({"downloadTotal":-1,"uploadTotal":0})", "invalid value"},
        {R"({"downloadTotal":1,"downloadTotal":1,"uploadTotal":0})", "duplicate field"},
    };
    for (const auto& c : cases) {
        auto r = utils::json::read_text<ConnectionsResponse>(c.body);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.body;
            // Only a part of the message is compared, so the reader may add a position or other
            // context around it.
            EXPECT_NE(r.error().find(*c.error), std::string::npos) << r.error();
        } else {
            EXPECT_TRUE(r.ok()) << c.body << ": " << r.error();
        }
    }
    auto full = utils::json::read_text<ConnectionsResponse>(R"({"downloadTotal":1,"uploadTotal":2,"connections":[)" +
                                                            ok_conn + "]}");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->count(), 1u);
    const Connection& c = full->connections->front();
    EXPECT_EQ(c.metadata.source_port, "50000");
    EXPECT_EQ(c.metadata.process_path, "");
    EXPECT_EQ(c.chains, (std::vector<std::string>{"HK-01", "Proxy"}));

    EXPECT_TRUE(utils::json::read_text<ConfigResponse>("{}").ok());
    // 70000 is above 65535, the largest port number, so the read fails instead of truncating the
    // value.
    EXPECT_FALSE(utils::json::read_text<ConfigResponse>(R"({"mixed-port":70000})").ok());
    auto rules = utils::json::read_text<RulesResponse>(
        R"({"rules":[{"type":"Match","payload":"","proxy":"DIRECT","size":-1}]})");
    ASSERT_TRUE(rules.ok());
    // The size is signed, and -1 must come through unchanged.
    EXPECT_EQ(rules->rules.front().size, -1);
    // Unlike the connections list, a null rules list is an error.
    EXPECT_FALSE(utils::json::read_text<RulesResponse>(R"({"rules":null})").ok());
    // A record can also be read from an array by position, so [57] fills delay, the first field.
    EXPECT_EQ(utils::json::read_text<DelayResponse>("[57]").value().delay, 57u);
}

TEST(ControllerClient, NamesReachTheControllerAsOneEncodedSegmentDotsIncluded) {
    FakeController controller([](const SeenRequest&) { return Reply{404, R"({"message":"Resource not found"})"}; });
    const auto client = CoreApiClient::create(controller.url(), std::nullopt);
    // The names cover the two dot segments, a space with a slash, and characters outside ASCII.
    for (const std::string name : {".", "..", "A B/C", "\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 HK"}) {
        auto r = get_core_proxy(client, name);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), AppError::network(name)) << "the error names the proxy as given";
    }
    const auto seen = controller.seen();
    ASSERT_EQ(seen.size(), 4u);
    // A client that normalised paths would drop the dot segments and ask for another resource,
    // "/proxies/.." becoming "/". The targets must arrive as built.
    EXPECT_EQ(seen[0].target, "/proxies/.");
    EXPECT_EQ(seen[1].target, "/proxies/..");
    // The slash becomes %2F, so the name stays one path segment instead of splitting into two.
    EXPECT_EQ(seen[2].target, "/proxies/A%20B%2FC");
    // Each UTF-8 byte is escaped on its own: the flag is two code points of four bytes, giving
    // eight escapes before %20HK.
    EXPECT_EQ(seen[3].target, "/proxies/%F0%9F%87%AD%F0%9F%87%B0%20HK");
}

TEST(ControllerClient, ReusesItsConnectionAndIgnoresTheEnvironmentProxy) {
    DeadPort dead;
    // If the client honoured these variables, its requests would go to the dead port and both
    // health checks would fail.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(dead.port());
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("HTTP_PROXY", proxy.c_str(), 1);
    ::setenv("ALL_PROXY", proxy.c_str(), 1);
    FakeController controller(FakeController::version_only);
    const auto client = CoreApiClient::create(controller.url(), std::nullopt);
    const auto copy = client;
    // The results are kept and asserted only after the variables are unset. A fatal assertion
    // returns from the test at once and would leave the proxy set for later tests in the same
    // process.
    const bool first = health_check(client).ok();
    const bool second = health_check(copy).ok();
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("ALL_PROXY");
    ASSERT_TRUE(first && second) << "a proxy from the environment never sees the controller's requests";
    const auto seen = controller.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The remote port is the client's end of the connection, so equal ports on both requests mean
    // one TCP connection served them.
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "the copy reuses the kept-alive connection";
}

TEST(ControllerClient, AHeaderWithAControlCharacterIsRefusedBeforeSending) {
    FakeController controller(FakeController::version_only);
    // A line break inside the secret would end the Authorization header early and turn the rest
    // into a line of its own.
    auto r = health_check(CoreApiClient::create(controller.url(), std::string("se\ncret")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
    EXPECT_NE(r.error().display().find("control character"), std::string::npos);
    // Searches for the piece after the line break, since the unbroken word would not occur even if
    // the value were repeated.
    EXPECT_EQ(r.error().display().find("cret"), std::string::npos) << "the value is never repeated";
    EXPECT_TRUE(controller.seen().empty());
}

TEST(SelectCoreProxy, SendsTheNameInTheBodyAndReportsARefusalWithStatusAndBody) {
    struct Case {
        Reply reply;
        std::optional<std::string> error;
    };
    // A 2xx status is success whatever the body holds. Otherwise the message joins status, reason
    // and body: 499 has no standard reason and gets a placeholder, byte E9 is decoded by the
    // declared ISO-8859-1 to é, and FF, invalid as UTF-8 where no charset is given, becomes the
    // replacement character U+FFFD.
    const std::vector<Case> cases = {
        {{204, ""}, std::nullopt},
        {{200, R"({"ok":1})"}, std::nullopt},
        {{400, R"({"message":"Must be a Selector"})"},
         "选择代理失败: 400 Bad Request - {\"message\":\"Must be a Selector\"}"},
        {{499, "x"}, "选择代理失败: 499 <unknown status code> - x"},
        {{404, "caf\xE9", "text/plain; charset=ISO-8859-1"}, "选择代理失败: 404 Not Found - café"},
        {{404, "bad \xFF", "text/plain"}, "选择代理失败: 404 Not Found - bad \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // A new controller for each case keeps seen() down to that case's single request.
        FakeController controller([&](const SeenRequest&) { return c.reply; });
        auto r = select_core_proxy(CoreApiClient::create(controller.url(), std::string("k")), "A B/C", "HK 01/x");
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), AppError::runtime(*c.error));
        } else {
            EXPECT_TRUE(r.ok()) << r.error().display();
        }
        const auto seen = controller.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "PUT");
        EXPECT_EQ(seen[0].target, "/proxies/A%20B%2FC");
        // The group's name is percent-encoded because it is in the path; the chosen node travels
        // in the JSON body and keeps its space and slash.
        EXPECT_EQ(seen[0].body, R"({"name":"HK 01/x"})");
        EXPECT_EQ(seen[0].content_type, "application/json");
        EXPECT_EQ(seen[0].authorization, "Bearer k");
    }
}

TEST(ProxyDelay, RequestAndAnswers) {
    struct Case {
        Reply reply;
        std::optional<std::uint32_t> delay;
        std::optional<AppError::Kind> error;
    };
    // A 200 without a delay is a decoding failure and gives Http. Among the refusals, 504 maps to
    // CoreStartTimeout, while 503 and 404 both map to Network.
    const std::vector<Case> cases = {
        {{200, R"({"delay":57,"extra":true})"}, 57, std::nullopt},
        {{200, "[57]"}, 57, std::nullopt},
        {{200, R"({"message":"x"})"}, std::nullopt, AppError::Kind::Http},
        {{504, R"({"message":"Timeout"})"}, std::nullopt, AppError::Kind::CoreStartTimeout},
        {{503, R"({"message":"An error occurred in the delay test"})"}, std::nullopt, AppError::Kind::Network},
        {{404, R"({"message":"Resource not found"})"}, std::nullopt, AppError::Kind::Network},
    };
    for (const auto& c : cases) {
        FakeController controller([&](const SeenRequest&) { return c.reply; });
        auto r = get_proxy_delay(CoreApiClient::create(controller.url(), std::nullopt), "A B/C",
                                 "http://www.gstatic.com/generate_204", 3000);
        if (c.delay) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r.value(), *c.delay);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), *c.error);
        }
        // The test address is encoded in full, so its own colon and slashes cannot be mixed up
        // with the request's path and query.
        EXPECT_EQ(controller.seen().at(0).target,
                  "/proxies/A%20B%2FC/delay?url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204&timeout=3000");
    }
    const auto client = CoreApiClient::create("http://127.0.0.1:9", std::nullopt);
    // delay_request only builds the request, so no controller needs to listen at the client's
    // address.
    const auto zero = delay_request(client, "n", "u", 0);
    EXPECT_TRUE(zero.url.ends_with("&timeout=0"));
    // The client waits 1000 ms longer than the timeout it sends, here 0 + 1000, which leaves room
    // for the controller's own answer to arrive first.
    EXPECT_EQ(zero.timeout, std::chrono::milliseconds(1000));
    // The core reads the timeout as 16 bits and would refuse a larger one for every node.
    const auto clamped = delay_request(client, "n", "u", 4000000000u);
    // 4000000000 is cut to 32767, the largest signed 16-bit value, and the client's own wait
    // follows the cut value: 32767 + 1000 = 33767.
    EXPECT_TRUE(clamped.url.ends_with("&timeout=32767")) << clamped.url;
    EXPECT_EQ(clamped.timeout, std::chrono::milliseconds(33767));
}

TEST(CloseConnections, OneByEncodedIdAndAllWithTheStatusOnRefusal) {
    FakeController controller([](const SeenRequest& r) {
        // Only this one id is accepted; the encoded id and the close-all request both get the 404.
        if (r.target == "/connections/ok-1") return Reply{204, ""};
        return Reply{404, R"({"message":"Resource not found"})"};
    });
    const auto client = CoreApiClient::create(controller.url(), std::nullopt);
    EXPECT_TRUE(close_core_connection(client, "ok-1").ok());
    auto refused = close_core_connection(client, "a/b");
    ASSERT_FALSE(refused.ok());
    // The message carries the status alone; unlike a refused selection, it leaves out the body.
    EXPECT_EQ(refused.error(), AppError::runtime("关闭连接失败: 404 Not Found"));
    auto all = close_all_core_connections(client);
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error(), AppError::runtime("关闭所有连接失败: 404 Not Found"));
    const auto seen = controller.seen();
    EXPECT_EQ(seen[1].target, "/connections/a%2Fb");
    EXPECT_EQ(seen[2].method, "DELETE");
    // Closing everything uses the same path without an id, so the method is what sets it apart
    // from reading the list.
    EXPECT_EQ(seen[2].target, "/connections");
}

TEST(GetConnections, DecodesWhateverTheStatusAndFailsOnAnErrorPage) {
    // The body is HTML and cannot be decoded as the connections record, which is reported as an
    // Http error.
    FakeController controller([](const SeenRequest&) { return Reply{500, "<html>oops</html>", "text/html"}; });
    auto r = get_connections(CoreApiClient::create(controller.url(), std::nullopt));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
    controller.set_script([](const SeenRequest&) {
        return Reply{200, R"({"downloadTotal":7,"uploadTotal":3,"connections":null})"};
    });
    auto totals = get_traffic_totals(CoreApiClient::create(controller.url(), std::nullopt));
    ASSERT_TRUE(totals.ok());
    // The pair holds upload first and download second, the reverse of the order in the body:
    // uploadTotal 3 and downloadTotal 7 give {3, 7}.
    EXPECT_EQ(totals.value(), (std::pair<std::uint64_t, std::uint64_t>{3, 7}));
}

}  // namespace
}  // namespace tavrel::core
