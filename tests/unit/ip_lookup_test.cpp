// Public-address lookups against loopback services, with an injected clock for the pauses.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "support/ports.hpp"
#include "support/temp_env.hpp"
#include "system/ip_lookup.hpp"
#include "utils/clock.hpp"
#include "utils/runtime.hpp"

namespace {

using nlohmann::json;
using tavrel::system::IpInfo;
using tavrel::system::IpLookupConfig;
using tavrel::system::read_ip_reply;
using tavrel::system::ReplyForm;

// Three services on one loopback server: /a (form A), /b/json (form B), /c/json (form C); each
// route answers what the test sets.
class Services {
public:
    // Routes, hooks and default replies are all set up before the thread starts, so the
    // constructor needs no lock. Binding comes before listening so that port_ is known as soon as
    // the object exists, and the final spin keeps a test from asking a server that is not yet
    // running.
    Services() {
        for (const char* route : {"/a", "/b/json", "/c/json"}) {
            server_.Get(route, [this, route](const httplib::Request&, httplib::Response& res) {
                std::function<void()> hook;
                {
                    // The count and the hook are taken under the lock, which is then released
                    // before the hook runs. A hook may block for seconds or call reply() or
                    // hits(), and either would stall or deadlock if mutex_ were still held.
                    std::lock_guard lock(mutex_);
                    ++hits_[route];
                    hook = hooks_[route];
                }
                if (hook) hook();
                // The reply is looked up after the hook has returned, so a hook that changes it
                // changes this very answer.
                std::lock_guard lock(mutex_);
                const auto& [status, body] = replies_[route];
                res.status = status;
                res.set_content(body, "application/json");
            });
            // A route the test leaves alone answers 404 with an empty body, which the lookup
            // treats as a failing service.
            replies_[route] = {404, ""};
        }
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    // stop() makes listen_after_bind() return, and without that join() would wait forever. The
    // join itself is needed because destroying a joinable std::thread terminates the program.
    ~Services() {
        server_.stop();
        thread_.join();
    }
    void reply(const std::string& route, int status, const std::string& body) {
        std::lock_guard lock(mutex_);
        replies_[route] = {status, body};
    }
    // Runs on the server's thread when `route` is asked, before it answers.
    void on_hit(const std::string& route, std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hooks_[route] = std::move(hook);
    }
    // A route that was not asked yet has no entry; operator[] creates one holding 0, so tests can
    // compare with 0 directly.
    int hits(const std::string& route) {
        std::lock_guard lock(mutex_);
        return hits_[route];
    }
    // The fragments tell the forms apart by URL: "/a" occurs in the first address alone and "/b/"
    // in the second alone. The third, "/c/json", matches neither and so is read as form C. A new
    // route must keep the fragments this distinct.
    IpLookupConfig config() const {
        IpLookupConfig c;
        const std::string base = "http://127.0.0.1:" + std::to_string(port_);
        c.services = {base + "/a", base + "/b/json", base + "/c/json"};
        c.form_a_fragment = "/a";
        c.form_b_fragment = "/b/";
        c.request_timeout = std::chrono::milliseconds(2000);
        return c;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // Guards the three maps below, which the server's threads and the test's thread both use.
    std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> replies_;
    std::map<std::string, int> hits_;
    std::map<std::string, std::function<void()>> hooks_;
};

TEST(IpReplies, EachFormMapsItsOwnFields) {
    auto a = read_ip_reply(
        json::parse(
            R"({"ip":"1.2.3.4","country":"Japan","country_code":"JP","city":"Tokyo","isp":"Top","connection":{"asn":1}})"),
        ReplyForm::A);
    EXPECT_EQ(a, (IpInfo{"1.2.3.4", "Japan", "JP", "Tokyo", "Top"})) << "no isp in connection: the top-level one";
    // The isp inside connection wins over the top-level one. A city of the wrong type becomes
    // absent and does not spoil the rest of the reply.
    auto a2 = read_ip_reply(json::parse(R"({"ip":"1.2.3.4","connection":{"isp":"Inner"},"isp":"Top","city":5})"),
                            ReplyForm::A);
    EXPECT_EQ(a2, (IpInfo{"1.2.3.4", std::nullopt, std::nullopt, std::nullopt, "Inner"}));
    auto b = read_ip_reply(
        json::parse(R"({"query":"5.6.7.8","country":"Germany","countryCode":"DE","city":"Berlin","isp":"B"})"),
        ReplyForm::B);
    EXPECT_EQ(b, (IpInfo{"5.6.7.8", "Germany", "DE", "Berlin", "B"}));
    // Form C has one country member, and it fills both the name and the code, hence "US" twice.
    // Its org member supplies the isp.
    auto c =
        read_ip_reply(json::parse(R"({"ip":"9.9.9.9","country":"US","city":"Austin","org":"AS1 Org"})"), ReplyForm::C);
    EXPECT_EQ(c, (IpInfo{"9.9.9.9", "US", "US", "Austin", "AS1 Org"}));
    // Without a text address there is no result at all, unlike a bad optional member, which is
    // merely dropped.
    EXPECT_FALSE(read_ip_reply(json::parse(R"({"ip":12})"), ReplyForm::C));
    EXPECT_FALSE(read_ip_reply(json::parse(R"(["ip"])"), ReplyForm::C));
}

// Two kinds of failure are passed over: a 429 status, and a 200 whose query is a number instead of
// text. A sleep count of 0 shows that moving from one service to the next costs no pause.
TEST(IpLookup, AFailingServiceMovesOnToTheNextInTheSamePass) {
    Services s;
    s.reply("/a", 429, "{}");
    s.reply("/b/json", 200, R"({"query":12})");
    s.reply("/c/json", 200, R"({"ip":"9.9.9.9","country":"US","org":"O"})");
    tavrel::utils::ManualClock clock;
    auto r = tavrel::system::lookup_real_ip(s.config(), clock);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->ip, "9.9.9.9");
    EXPECT_EQ(clock.sleep_count(), 0u);
}

// Every service answers 404, so each pass fails. Three passes give three hits on /a and two pauses
// of 3 seconds, as there is no pause after the last pass.
TEST(IpLookup, TheRealAddressGivesUpAfterThreePassesAndIgnoresTheEnvironmentsProxy) {
    Services s;
    tavrel::testing::DeadPort dead;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(dead.port());
    tavrel::testing::ScopedEnv http("http_proxy", proxy);
    tavrel::testing::ScopedEnv all("ALL_PROXY", proxy);
    tavrel::utils::ManualClock clock;
    auto r = tavrel::system::lookup_real_ip(s.config(), clock);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "无法获取真实 IP");
    EXPECT_EQ(s.hits("/a"), 3) << "asked straight, not through the dead proxy";
    EXPECT_EQ(clock.sleeps(),
              (std::vector<tavrel::utils::Clock::Duration>{std::chrono::seconds(3), std::chrono::seconds(3)}));

    // The same server now succeeds at its second service. The reply has no country name, and the
    // code is still delivered.
    s.reply("/b/json", 200, R"({"query":"5.6.7.8","countryCode":"DE"})");
    r = tavrel::system::lookup_real_ip(s.config(), clock);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->country_code, "DE");
}

// Here three pauses are expected where the direct lookup makes two, so the two retry loops do not
// pause at the same points. Zero hits on /a prove that a dead proxy does not lead to a direct
// request.
TEST(IpLookup, TheProxiedAddressFailsAfterThreePassesWithoutAProxy) {
    Services s;
    tavrel::testing::DeadPort dead;
    tavrel::utils::ManualClock clock;
    auto r = tavrel::system::lookup_proxy_ip(static_cast<std::uint16_t>(dead.port()), s.config(), clock);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "无法获取代理 IP");
    EXPECT_EQ(s.hits("/a"), 0) << "nothing goes around the proxy";
    EXPECT_EQ(clock.sleep_count(), 3u);
}

// The application quits during a lookup: the lookup gives up at once instead of pausing for its
// next pass (or waiting for its request), so the exit is not held up.
TEST(IpLookup, AQuitEndsALookupAtOnce) {
    struct Row {
        const char* name;
        const char* route;  // where the quit happens
        bool hold;          // the service holds its answer back until the test ends
        int hits_b;         // how often the second service was asked
    };
    // In the first row the quit arrives while /a holds its answer, so /b/json is not asked. In the
    // second all three services fail with 404 and the quit comes with the last one, so /b/json was
    // asked once and the pause is what gets skipped.
    const std::vector<Row> rows = {
        {"in a request", "/a", true, 0},
        {"at the end of a pass", "/c/json", false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Before the server: its handler may still be leaving the wait when the row ends.
        tavrel::utils::StopSignal quit;
        tavrel::utils::StopSignal release;
        Services s;
        // Runs on a server thread while the lookup is waiting for the answer, so the quit arrives
        // in the middle of a request. The 10 second limit keeps a broken test from hanging, and
        // lies above the 5 seconds allowed for the lookup.
        s.on_hit(row.route, [&] {
            quit.set();
            if (row.hold) release.wait_for(std::chrono::seconds(10));
        });
        tavrel::utils::ManualClock clock;
        // Real time is measured here because ManualClock records pauses without showing how long a
        // request blocked.
        const auto started = std::chrono::steady_clock::now();
        auto r = tavrel::system::lookup_real_ip(s.config(), clock, &quit);
        const auto took = std::chrono::steady_clock::now() - started;
        // Must come before the first ASSERT: a failed one returns from the test, and the
        // destructor of Services would then join a thread whose handler is still waiting.
        release.set();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "无法获取真实 IP");
        EXPECT_EQ(clock.sleep_count(), 0u) << "no pause before a pass that will not come";
        EXPECT_EQ(s.hits("/a"), 1);
        EXPECT_EQ(s.hits("/b/json"), row.hits_b);
        EXPECT_LT(took, std::chrono::seconds(5)) << "the held answer was not waited for";
    }

    // Through the proxy too; a quit before the start asks nothing and pauses for nothing.
    Services s;
    tavrel::testing::DeadPort dead;
    tavrel::utils::ManualClock clock;
    tavrel::utils::StopSignal quit;
    quit.set();
    auto r = tavrel::system::lookup_proxy_ip(static_cast<std::uint16_t>(dead.port()), s.config(), clock, &quit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "无法获取代理 IP");
    EXPECT_EQ(clock.sleep_count(), 0u);
}

TEST(ProxyDelay, OnlyWebAddressesAndADeadProxyGivesMinusOne) {
    tavrel::testing::DeadPort dead;
    tavrel::utils::ManualClock clock;
    IpLookupConfig config;
    for (const char* url :
         {"ftp://example.com/", "HTTP://example.com/", " http://example.com/", "file:///etc/passwd"}) {
        auto r = tavrel::system::measure_proxy_delay(url, 7890, config, clock);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error(), "Invalid URL: must start with http:// or https://");
    }
    auto r = tavrel::system::measure_proxy_delay("http://127.0.0.1:1/generate_204",
                                                 static_cast<std::uint16_t>(dead.port()), config, clock);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), -1);
}

}  // namespace
