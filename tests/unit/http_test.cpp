/*
 * Drives the HTTP client against a real httplib server running in the same process on a loopback
 * port. The fixture binds the server, runs its loop on a second thread and supplies handlers that
 * echo, redirect, stream or wait. Tests steer the waiting ones through shared fields: a delay, a
 * barrier on requests in flight, and numbered gates. These decide when replies come, so
 * concurrency, ordering and cancellation can be checked with little reliance on timing. Teardown
 * must release every waiting handler before it stops the server and joins the thread.
 */
#include <gtest/gtest.h>

#include "support/ports.hpp"
#include "support/temp_env.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "utils/http.hpp"
#include "utils/runtime.hpp"

using namespace std::chrono_literals;
using tavrel::utils::HttpError;
using tavrel::utils::HttpMethod;
using tavrel::utils::HttpRequest;
using tavrel::utils::ProxyChoice;
using tavrel::utils::StopSignal;

namespace {

// Sets (or clears, with nullopt) an environment variable for the scope.
using EnvVar = tavrel::testing::ScopedEnv;

using tavrel::testing::DeadPort;

// Handlers run on server threads while the test body runs on its own. The counters are therefore
// guarded by in_flight_mutex_, while slow_ms_ and barrier_ are plain values that a test sets
// before it sends its first request.
class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A waiting handler occupies a pool thread for as long as it waits, so the pool must
        // exceed the number of requests a test holds open at once. The server takes ownership of
        // the returned pool.
        server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
        server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Reply", "yes");
            // Request headers are copied into the body, so a test can see what actually went over
            // the wire.
            res.set_content("hello " + req.get_header_value("X-Name") + " ua=" + req.get_header_value("User-Agent"),
                            "text/plain");
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content(R"({"message":"not here"})", "application/json");
        });
        // Sends back the method, content type and body as received, so one handler serves all the
        // methods that carry a body.
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            nlohmann::json j{
                {"method", req.method}, {"type", req.get_header_value("Content-Type")}, {"body", req.body}};
            res.set_content(j.dump(), "application/json");
        };
        server_.Post("/echo", echo);
        server_.Put("/echo", echo);
        server_.Patch("/echo", echo);
        server_.Delete("/echo", echo);
        server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
        server_.Get("/redirect-ftp",
                    [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/file"); });
        server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(1000, 'b'), "text/plain");
        });
        server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // Bounded so the server can always shut down; released early by TearDown.
            {
                std::unique_lock lock(in_flight_mutex_);
                // Counts this request in and keeps the highest number seen at once, which stays
                // readable after the requests have left.
                max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
                // The flag stays set once reached. With a barrier of 5 the first handler to leave
                // lowers the count to 4, and one that wakes later would wait again if it tested
                // the count. With the default barrier of 0 the first request already passes, so
                // nobody waits.
                if (in_flight_ >= barrier_) barrier_reached_ = true;
                in_flight_changed_.notify_all();
                // With a barrier set, answer only once that many requests are being served at
                // once (bounded, so a client that sends one at a time fails rather than hangs).
                in_flight_changed_.wait_for(lock, std::chrono::seconds(5), [this] { return barrier_reached_; });
            }
            // Waits outside the lock, so other requests can be counted in meanwhile. A set
            // release_ cuts the delay short.
            release_.wait_for(std::chrono::milliseconds(slow_ms_));
            {
                std::lock_guard lock(in_flight_mutex_);
                --in_flight_;
            }
            res.set_content("slow", "text/plain");
        });
        server_.Get("/lines", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
                // The first part ends in the middle of the second object, so a line must be joined
                // across two writes. The second part adds a CRLF ending and a last line with no
                // ending at all.
                for (std::string part : {"{\"a\":1}\n{\"b\"", ":2}\r\n{\"c\":3}\nlast"}) {
                    sink.write(part.data(), part.size());
                }
                sink.done();
                return true;
            });
        });
        server_.Get("/forever", [this](const httplib::Request&, httplib::Response& res) {
            // The server calls this provider again and again until it returns false, with offset
            // being the bytes produced so far. The first line is {"up":0} and takes 9 bytes with
            // its newline, so the second is {"up":9}.
            res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
                std::string line = "{\"up\":" + std::to_string(offset) + "}\n";
                // A failed write means the client has gone; returning false ends the stream and
                // frees the pool thread.
                if (!sink.write(line.data(), line.size())) return false;
                // The wait sets the pace, one line about every 2 ms, and also ends the stream once
                // teardown sets the signal.
                return !release_.wait_for(2ms);
            });
        });
        // Answers once the test opens its gate, so the test decides the order transfers end in.
        server_.Get(R"(/gate/(\d))", [this](const httplib::Request& req, httplib::Response& res) {
            const int n = std::stoi(req.matches[1].str());
            gates_[n].wait_for(std::chrono::seconds(10));
            res.set_content("gate " + std::to_string(n), "text/plain");
        });
        // The system picks a free port, so parallel test runs do not collide. Binding comes before
        // the thread starts, so port_ is known and no longer changes when url() reads it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing to a server whose loop has not started yet.
        while (!server_.is_running()) std::this_thread::yield();
    }

    // Signals first, then stop, then join: the server's loop waits for its pool threads on the way
    // out, so a handler still held at a gate could delay the join by up to ten seconds.
    void TearDown() override {
        release_.set();
        for (auto& gate : gates_) gate.set();
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // Turns proxies off, so a proxy variable in the environment of the test run cannot divert
    // requests meant for the local server.
    HttpRequest get(const std::string& path) const {
        auto r = HttpRequest::get(url(path));
        r.proxy = ProxyChoice::none();
        return r;
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    int slow_ms_ = 300;
    StopSignal release_;
    StopSignal gates_[10];
    std::mutex in_flight_mutex_;
    std::condition_variable in_flight_changed_;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
    int barrier_ = 0;
    bool barrier_reached_ = false;
};

}  // namespace

TEST_F(HttpTest, StatusBodyAndHeaders) {
    auto r = get("/hello");
    // A tab is the control character a header value may contain; CR, NUL, BEL and DEL are refused
    // in a later test.
    r.header("X-Name", "tab\tok");
    r.user_agent = "Tavrel/test";
    auto res = tavrel::utils::perform(r);
    ASSERT_TRUE(res.ok()) << res.error().display();
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->success());
    EXPECT_EQ(res->body, "hello tab\tok ua=Tavrel/test");
    // The server sends X-Reply, so this lookup also shows that header names are matched without
    // regard to case.
    EXPECT_EQ(res->header("x-reply"), "yes");
    EXPECT_EQ(res->header("content-type"), "text/plain");
    EXPECT_FALSE(res->header("X-Absent"));

    auto missing = tavrel::utils::perform(get("/missing"));
    // An HTTP error status is still a completed exchange: ok() speaks of the transfer, success()
    // of the status.
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(missing->success());
    EXPECT_EQ(missing->json().value()["message"], "not here");
    // The body is plain text, so parsing it must give an error result.
    EXPECT_FALSE(tavrel::utils::perform(get("/hello"))->json().ok());

    // A host name: the wait covers the resolver's work as well as the connection's.
    auto named = get("/hello");
    named.url = "http://localhost:" + std::to_string(port_) + "/hello";
    auto by_name = tavrel::utils::perform(named);
    ASSERT_TRUE(by_name.ok()) << by_name.error().display();
    EXPECT_EQ(by_name->status, 200);
}

TEST_F(HttpTest, MethodsAndJsonBodies) {
    for (auto method : {HttpMethod::Post, HttpMethod::Put, HttpMethod::Patch, HttpMethod::Delete}) {
        SCOPED_TRACE(std::string(tavrel::utils::to_string(method)));
        auto r = get("/echo");
        r.method = method;
        r.header("content-type", "text/plain");  // replaced by json_body
        // The accented letter checks that UTF-8 text survives both the client's encoding and the
        // server's echo.
        r.json_body({{"name", "dé"}, {"n", 1}});
        auto res = tavrel::utils::perform(r);
        ASSERT_TRUE(res.ok()) << res.error().display();
        auto j = res->json().value();
        EXPECT_EQ(j["method"], tavrel::utils::to_string(method));
        EXPECT_EQ(j["type"], "application/json");
        // Compared after parsing, so key order and spacing in the sent text do not matter.
        EXPECT_EQ(nlohmann::json::parse(j["body"].get<std::string>()), (nlohmann::json{{"name", "dé"}, {"n", 1}}));
    }
    auto head = get("/hello");
    // The reply to HEAD has the headers of the GET reply but no body; a client that waited for the
    // announced length would hang here.
    head.method = HttpMethod::Head;
    auto res = tavrel::utils::perform(head);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
}

TEST_F(HttpTest, RedirectsAndBodyLimit) {
    auto res = tavrel::utils::perform(get("/redirect"));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 200);
    // Reports the address that finally answered, not the one asked for.
    EXPECT_EQ(res->final_url, url("/hello"));
    EXPECT_EQ(res->header("X-Reply"), "yes");

    auto no_follow = get("/redirect");
    no_follow.follow_redirects = false;
    EXPECT_EQ(tavrel::utils::perform(no_follow)->status, 302);

    // The limit to http and https must hold for redirect targets too: the first address passes the
    // check, the one in the reply must not.
    auto to_ftp = tavrel::utils::perform(get("/redirect-ftp"));
    ASSERT_FALSE(to_ftp.ok());

    auto big = get("/big");
    // The reply has 1000 bytes, ten times the limit, so the transfer must end as an error and not
    // as a shortened body.
    big.max_body_bytes = 100;
    auto too_large = tavrel::utils::perform(big);
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error().kind, HttpError::Kind::Other);
    EXPECT_EQ(too_large.error().text, "response larger than 100 bytes");
}

TEST_F(HttpTest, RefusedBeforeSending) {
    struct Case {
        const char* name;
        HttpRequest request;
        const char* text;
    };
    auto with_header = [&](std::string name, std::string value) {
        auto r = get("/hello");
        r.header(std::move(name), std::move(value));
        return r;
    };
    // Leaves the proxy setting alone, which makes no difference as these requests are refused
    // before any connection.
    auto with_url = [](std::string u) { return HttpRequest::get(std::move(u)); };
    auto with_proxy = [&](std::string p) {
        auto r = get("/hello");
        r.proxy = ProxyChoice::explicit_url(std::move(p));
        return r;
    };
    auto ua = get("/hello");
    ua.user_agent = "x\ny";
    // The NUL value has an explicit length of 3, as a plain literal would stop after the a and
    // look valid. The upper-case GOPHER expects a lower-case name in its message, so schemes are
    // compared and reported in lower case.
    std::vector<Case> cases = {
        {"crlf in value", with_header("X-A", "a\r\nX-Injected: 1"),
         "header \"X-A\" has a control character in its value"},
        {"nul in value", with_header("X-A", std::string("a\0b", 3)),
         "header \"X-A\" has a control character in its value"},
        {"bell in value", with_header("X-A", "a\x07"), "header \"X-A\" has a control character in its value"},
        {"del in value", with_header("X-A", "a\x7f"), "header \"X-A\" has a control character in its value"},
        {"colon in name", with_header("X-A: b", "c"), "invalid header name \"X-A: b\""},
        {"empty name", with_header("", "c"), "invalid header name \"\""},
        {"crlf in user agent", ua, "user agent has a control character"},
        {"ftp", with_url("ftp://127.0.0.1/x"), "unsupported URL scheme \"ftp\" (only http and https are allowed)"},
        {"file", with_url("file:///etc/passwd"), "unsupported URL scheme \"file\" (only http and https are allowed)"},
        {"gopher", with_url("GOPHER://127.0.0.1/x"),
         "unsupported URL scheme \"gopher\" (only http and https are allowed)"},
        {"no scheme", with_url("127.0.0.1/x"), "malformed URL: Bad scheme"},
        {"space", with_url("http://127.0.0.1/a b"), "URL contains a space or control character"},
        {"newline", with_url("http://127.0.0.1/a\r\nb"), "URL contains a space or control character"},
        {"empty", with_url(""), "empty URL"},
        {"proxy scheme", with_proxy("ftp://127.0.0.1:1"), "unsupported proxy scheme \"ftp\""},
        {"proxy empty", with_proxy(""), "explicit proxy without an address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = tavrel::utils::perform(c.request);
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().kind, HttpError::Kind::Invalid);
        // The URL itself (which may carry a token) is never repeated.
        if (std::string(c.name) != "no scheme") {
            // For the address without a scheme only the error kind and the agreement with
            // check_request are tested, not the wording.
            EXPECT_EQ(res.error().text, c.text);
        }
        // Both entry points must give the same reason, so a caller can check a request in advance
        // and show the message that sending it would give.
        EXPECT_EQ(tavrel::utils::check_request(c.request), res.error().text);
    }
    // An acceptable request yields an empty result, meaning no reason to refuse.
    EXPECT_FALSE(tavrel::utils::check_request(get("/hello")));
}

TEST_F(HttpTest, TimeoutConnectAndTlsErrors) {
    // The answer would take 2 s: ending well before that shows the 100 ms limit at work, with room
    // for a busy test machine.
    slow_ms_ = 2000;
    auto slow = get("/slow");
    slow.timeout = 100ms;
    auto started = std::chrono::steady_clock::now();
    auto res = tavrel::utils::perform(slow);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().kind, HttpError::Kind::Timeout);
    // A search from position 0 backwards can match only at the start, so this tests for a prefix.
    EXPECT_EQ(res.error().display().rfind("timeout: ", 0), 0u) << res.error().display();
    EXPECT_LT(took, 1000ms);

    DeadPort dead;
    auto r = HttpRequest::get("http://127.0.0.1:" + std::to_string(dead.port()) + "/");
    r.proxy = ProxyChoice::none();
    auto refused = tavrel::utils::perform(r);
    ASSERT_FALSE(refused.ok());
    // A refused connection must be told apart from a timeout, although no reply arrives in either
    // case.
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Connect) << refused.error().display();

    // A plain-HTTP server answering a TLS handshake.
    auto tls = get("/hello");
    // The TCP connection itself succeeds here, so the failure must be classed as TLS and not as a
    // failed connection.
    tls.url = "https://127.0.0.1:" + std::to_string(port_) + "/hello";
    auto bad = tavrel::utils::perform(tls);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, HttpError::Kind::Tls) << bad.error().display();
}

TEST_F(HttpTest, ProxyChoices) {
    DeadPort dead;
    const std::string bogus = "http://127.0.0.1:" + std::to_string(dead.port());
    // The proxy address leads to a port that refuses connections while the real server is up. A
    // request that fails to connect therefore went to the proxy, and one that succeeds went
    // direct.
    EnvVar http_proxy("http_proxy", bogus);
    EnvVar all_proxy("ALL_PROXY", std::nullopt);
    EnvVar all_proxy_lower("all_proxy", std::nullopt);
    EnvVar no_proxy("no_proxy", std::nullopt);
    EnvVar no_proxy_upper("NO_PROXY", std::nullopt);

    auto none = get("/hello");
    EXPECT_TRUE(tavrel::utils::perform(none).ok());

    auto env = get("/hello");
    env.proxy = ProxyChoice::environment();
    auto via_env = tavrel::utils::perform(env);
    ASSERT_FALSE(via_env.ok());
    EXPECT_EQ(via_env.error().kind, HttpError::Kind::Connect);

    {
        // Lasts for this block only. The same request that failed above now goes direct, as its
        // host is exempt.
        EnvVar skip("no_proxy", "127.0.0.1");
        EXPECT_TRUE(tavrel::utils::perform(env).ok());
        // An explicit proxy is used for every host, whatever no_proxy says.
        auto expl = get("/hello");
        expl.proxy = ProxyChoice::explicit_url(bogus);
        auto via_explicit = tavrel::utils::perform(expl);
        ASSERT_FALSE(via_explicit.ok());
        EXPECT_EQ(via_explicit.error().kind, HttpError::Kind::Connect);
    }
}

TEST_F(HttpTest, PerformAllRunsConcurrently) {
    // No extra delay: the barrier alone holds the replies back.
    slow_ms_ = 0;
    // Five at once: the test server listens with a backlog of 5, and a burst beyond it waits a
    // second for the SYN to be sent again. The server answers only when all five are in flight.
    constexpr int kSlow = 5;
    barrier_ = kSlow;
    std::vector<HttpRequest> requests;
    for (int i = 0; i < kSlow; ++i) requests.push_back(get("/slow"));
    requests.push_back(get("/hello"));
    requests.push_back(HttpRequest::get("ftp://127.0.0.1/"));  // refused alone, the rest still run
    // One at a time, the first request would sit at the barrier until its 5 second bound and the
    // highest count would stay at 1.
    auto results = tavrel::utils::perform_all(requests);
    ASSERT_EQ(results.size(), requests.size());
    for (int i = 0; i < kSlow; ++i) {
        ASSERT_TRUE(results[i].ok()) << results[i].error().display();
        EXPECT_EQ(results[i]->body, "slow");
    }
    // Results keep the order of the requests, whatever order they end in: index 5 is /hello and
    // index 6 the refused ftp address.
    EXPECT_EQ(results[kSlow]->body.rfind("hello", 0), 0u);
    EXPECT_EQ(results[kSlow + 1].error().kind, HttpError::Kind::Invalid);
    {
        std::lock_guard lock(in_flight_mutex_);
        // Only /slow counts itself, so the quick request does not raise this above five.
        EXPECT_EQ(max_in_flight_, kSlow);
    }
    // No requests give an empty list, not a wait or an error.
    EXPECT_TRUE(tavrel::utils::perform_all({}).empty());
}

TEST_F(HttpTest, PerformAllCancel) {
    slow_ms_ = 2000;
    StopSignal cancel;
    std::vector<HttpRequest> requests(3, get("/slow"));
    // Cancels from a second thread because perform_all blocks this one. The 50 ms give the
    // transfers time to get under way.
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        cancel.set();
    });
    auto started = std::chrono::steady_clock::now();
    auto results = tavrel::utils::perform_all(requests, &cancel);
    canceller.join();
    // Far below the 2 s the server would take, so the call returned because of the signal.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    // Cancelling does not shorten the list: each unfinished request gets its own error.
    for (auto& r : results) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text, "cancelled");
    }
}

// Each result is handed over as its transfer ends, whatever the order, while the others wait on;
// the handler's true ends the run at once, without waiting for the transfers still under way.
TEST_F(HttpTest, PerformEachHandsResultsOverAsTheyEnd) {
    std::vector<HttpRequest> requests;
    for (int i = 0; i < 5; ++i) requests.push_back(get("/gate/" + std::to_string(i)));
    const std::vector<std::size_t> order = {3, 0, 4, 1, 2};
    std::vector<std::size_t> seen;
    // One gate must be open before the call, because the others are opened from inside the
    // handler.
    gates_[order[0]].set();
    const std::size_t handed = tavrel::utils::perform_each(requests, [&](std::size_t i, tavrel::utils::HttpResult r) {
        // Checks that the index belongs to the request whose reply this is, not to the position in
        // which it ended.
        EXPECT_TRUE(r.ok() && r->body == "gate " + std::to_string(i)) << i;
        seen.push_back(i);
        // Opens the next gate only after this result has arrived, which fixes the order: result 3
        // opens gate 0, result 0 opens gate 4, and so on. After the fifth there is no next entry,
        // so the bound keeps the index inside order.
        if (seen.size() < order.size()) gates_[order[seen.size()]].set();
        return false;
    });
    EXPECT_EQ(handed, order.size());
    EXPECT_EQ(seen, order);

    // A race won by the second to end: the three held back are dropped, not waited for.
    requests.clear();
    // Gates 0 to 4 are already open from the first half, so this run uses 5 to 9. Request i now
    // waits at gate 5 + i.
    for (int i = 5; i < 10; ++i) requests.push_back(get("/gate/" + std::to_string(i)));
    seen.clear();
    gates_[5 + 4].set();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(tavrel::utils::perform_each(requests,
                                          [&](std::size_t i, tavrel::utils::HttpResult) {
                                              seen.push_back(i);
                                              // Index 4 ends first through gate 9 and opens gate
                                              // 6, which belongs to index 1. The second call then
                                              // returns true, so the result count is 2 and
                                              // includes the one that ended the run.
                                              if (seen.size() == 1) gates_[5 + 1].set();
                                              return seen.size() == 2;
                                          }),
              2u);
    EXPECT_EQ(seen, (std::vector<std::size_t>{4, 1}));
    // The closed gates hold their replies for up to ten seconds, so finishing within five shows
    // they were not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(HttpTest, LinesArriveOneByOne) {
    std::vector<std::string> lines;
    auto res = tavrel::utils::perform_lines(get("/lines"), [&](std::string_view l) {
        lines.emplace_back(l);
        return true;
    });
    ASSERT_TRUE(res.ok()) << res.error().display();
    EXPECT_EQ(res->status, 200);
    // The lines went to the handler, so the body stays empty on a successful stream.
    EXPECT_EQ(res->body, "");
    // Endings are stripped, CRLF as well as LF, the object split across two writes arrives whole,
    // and the unterminated last line is delivered too.
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"a":1})", R"({"b":2})", R"({"c":3})", "last"}));

    // Not a 2xx: the body is an error reply, collected whole.
    std::vector<std::string> none;
    auto missing = tavrel::utils::perform_lines(get("/missing"), [&](std::string_view l) {
        none.emplace_back(l);
        return true;
    });
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, R"({"message":"not here"})");
    EXPECT_TRUE(none.empty());
}

TEST_F(HttpTest, EndlessStreamStopsOnRequest) {
    auto req = get("/forever");
    // Zero must not be taken as a limit that has already expired, or the stream would fail before
    // its first line.
    req.timeout = 0ms;

    // The handler says stop.
    int seen = 0;
    // Returns true for the first two lines and false for the third. Stopping this way counts as
    // success, and the exact count below shows that no line is delivered after the false.
    auto res = tavrel::utils::perform_lines(req, [&](std::string_view) { return ++seen < 3; });
    ASSERT_TRUE(res.ok()) << res.error().display();
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(res->status, 200);

    // Another thread cancels; the wait in curl is woken at once.
    StopSignal cancel;
    // Atomic because the cancelling thread reads it while lines are still being counted.
    std::atomic<int> count{0};
    std::thread canceller([&] {
        while (count.load() < 5) std::this_thread::yield();
        cancel.set();
    });
    auto started = std::chrono::steady_clock::now();
    auto streamed = tavrel::utils::perform_lines(
        req,
        [&](std::string_view l) {
            EXPECT_EQ(l.rfind("{\"up\":", 0), 0u);
            ++count;
            return true;
        },
        &cancel);
    canceller.join();
    // A cancelled stream that has already received its reply ends as a success with that status,
    // unlike perform_all, whose unfinished requests become errors.
    ASSERT_TRUE(streamed.ok()) << streamed.error().display();
    EXPECT_EQ(streamed->status, 200);
    // At least five, not exactly: more lines may arrive between the fifth and the moment the
    // signal takes effect.
    EXPECT_GE(count.load(), 5);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);

    // A handler exception ends the transfer and reaches the caller.
    EXPECT_THROW(tavrel::utils::perform_lines(req, [](std::string_view) -> bool { throw std::runtime_error("x"); }),
                 std::runtime_error);
}
