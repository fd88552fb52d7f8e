// The proxy, delay, connection and event commands as the page reaches them: the harness runs the
// stand-in core on a configuration of its own (controller on a port other than 9090, behind a
// secret), and every command answers from the running core; a slow or stopped start never holds
// up the other commands.
#include <atomic>
#include <chrono>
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
#include "support/ports.hpp"
#include "support/standin_core.hpp"

namespace {

using testing_support::DefaultPortsLock;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavrel::testing::eventually;
using tavrel::testing::free_port;
using tavrel::testing::HarnessEvents;
using tavrel::testing::HarnessOptions;
using tavrel::testing::HarnessProcess;
using tavrel::testing::kHarnessToken;
using tavrel::testing::read_text;
using tavrel::testing::standin_core_path;
using tavrel::testing::StandinCoreFolder;
using tavrel::testing::TempDir;
using tavrel::testing::write_text;

// A local origin: a slow page (holds its connection open) and a large file.
class Origin {
public:
    // The handlers are set before the server runs, and the port is bound before the thread starts,
    // so port() is right as soon as the object exists. The wait at the end makes sure that a
    // request, or the destructor's stop(), meets a running server.
    Origin() {
        server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // 160 waits of 50 ms hold the page for up to 8 seconds, inside the clients' read
            // timeout of 10. The flag is looked at between waits, so the destructor is not held up
            // for the rest of that time.
            for (int i = 0; i < 160 && !stopping_; ++i) std::this_thread::sleep_for(50ms);
            res.set_content("late", "text/plain");
        });
        server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // Sent in pieces over about a second, so several traffic samples see it grow.
            res.set_chunked_content_provider("application/octet-stream",
                                             [n = 0](std::size_t, httplib::DataSink& sink) mutable {
                                                 // n counts the calls: those that see 0 to 19 send a
                                                 // piece each, and the one that sees 20 ends the
                                                 // body. That makes 20 pieces of 256 KiB, 5242880
                                                 // bytes, over 20 waits of 50 ms. The lambda is
                                                 // mutable because the counter is its own copy.
                                                 if (n++ == 20) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 std::this_thread::sleep_for(50ms);
                                                 const std::string chunk(256 * 1024, 'x');
                                                 // A failed write, for instance when the client has
                                                 // gone, is passed on and ends the transfer.
                                                 return sink.write(chunk.data(), chunk.size());
                                             });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // The flag goes first so that a handler in /slow leaves its loop, then the server is stopped
    // so that the listening call returns. The join has to come before the members go, because
    // destroying a thread that is still joinable ends the program.
    ~Origin() {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    // Written by the thread that destroys the object and read by the server's handler threads,
    // hence atomic.
    std::atomic<bool> stopping_{false};
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Space, slash and a letter outside ASCII all need escaping in a URL. The slash matters most: left
// as it is, it would split the name into two path segments.
const std::string kGroup = "Proxy Sel/\xC3\x84";                      // "Proxy Sel/Ä"
const std::string kJapan = "JP \xF0\x9F\x87\xAF\xF0\x9F\x87\xB5/02";  // "JP 🇯🇵/02"

// The ports are picked once per object. A test that writes its configuration a second time passes
// the same object, so the restarted core is expected on the same ports.
struct CoreSetup {
    int controller = free_port();
    int mixed = free_port();
};

// Nodes with scripted delay answers, a selector whose name needs escaping, a url-test group, the
// request log and the 404 switch for unknown connection ids.
void write_config(const HarnessProcess& h, const CoreSetup& s, const std::string& extra_standin = "") {
    // Replaces the whole file, so a second call leaves nothing of the first. extra_standin is put
    // at the very end and continues the x-standin section, so its lines need the two-space indent
    // and a line break each.
    write_text(
        h.data_dir() / "mihomo" / "config.yaml",
        "mixed-port: " + std::to_string(s.mixed) + "\nexternal-controller: 127.0.0.1:" + std::to_string(s.controller) +
            "\nsecret: test-secret\nmode: rule\n"
            "proxies:\n"
            "  - {name: \"HK 01\", type: ss, server: 198.51.100.1, port: 443, cipher: aes-128-gcm, password: x}\n"
            "  - {name: \"" +
            kJapan +
            "\", type: vmess, server: 198.51.100.2, port: 443, uuid: u, alterId: 0, cipher: auto}\n"
            "  - {name: \".\", type: trojan, server: 198.51.100.3, port: 443, password: x}\n"
            "proxy-groups:\n"
            "  - {name: \"" +
            kGroup + "\", type: select, proxies: [\"HK 01\", \"" + kJapan +
            "\", \".\", DIRECT]}\n"
            "  - {name: auto, type: url-test, proxies: [\"HK 01\", \"" +
            kJapan +
            "\"], url: \"http://127.0.0.1:1/\", interval: 300}\n"
            "rules:\n  - MATCH,DIRECT\n"
            "x-standin:\n  request-log: '" +
            (h.data_dir() / "requests.log").string() +
            "'\n  unknown-connection-404: true\n"
            "  delays: {\"HK 01\": 30, \"" +
            kJapan + "\": timeout, \".\": error}\n" + extra_standin);
}

TEST(ControllerThroughHarness, ProxiesGroupsSelectionAndDelayTests) {
    // Its core's configuration takes ports from the default ranges (see DefaultPortsLock).
    DefaultPortsLock turn;
    StandinCoreFolder core;
    HarnessProcess h(HarnessOptions{core.args(), {}});
    ASSERT_GT(h.port(), 0) << h.first_line();
    CoreSetup setup;
    write_config(h, setup);
    // The configuration has to be written before this call, since the core reads it when it
    // starts.
    ASSERT_EQ(h.invoke("start_core")["ok"]["running"], true);

    const json proxies = h.invoke("get_proxies")["ok"];
    ASSERT_TRUE(proxies.is_object()) << proxies.dump();
    for (const auto& name : {std::string("HK 01"), kJapan, std::string("."), kGroup, std::string("DIRECT")}) {
        EXPECT_TRUE(proxies.contains(name)) << name;
    }
    // The configuration gives this node a server address, but the entry handed to the page holds
    // null there.
    EXPECT_EQ(proxies["HK 01"]["server"], nullptr);

    const json groups = h.invoke("get_proxy_groups")["ok"];
    std::vector<std::string> names;
    for (const auto& g : groups) names.push_back(g["name"]);
    // GLOBAL is not in the configuration and comes first; the others keep the order of the file.
    // The checks below that read entry 1 for the selector depend on this.
    EXPECT_EQ(names, (std::vector<std::string>{"GLOBAL", kGroup, "auto"}));
    const json members = h.invoke("get_group_proxies", {{"group", kGroup}})["ok"];
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[1]["name"], kJapan);
    EXPECT_EQ(h.invoke("get_group_proxies", {{"group", "nope"}}), json({{"err", "Group not found: nope"}}));

    // Selections by names with spaces, emoji, "/" and a lone dot.
    EXPECT_EQ(h.invoke("select_proxy", {{"group", kGroup}, {"proxy", kJapan}}), json({{"ok", nullptr}}));
    // The choice is read back through another command, so an "ok" that did not change the core
    // would be noticed.
    EXPECT_EQ(h.invoke("get_proxy_groups")["ok"][1]["now"], kJapan);
    EXPECT_EQ(h.invoke("select_proxy", {{"group", kGroup}, {"proxy", "."}}), json({{"ok", nullptr}}));
    EXPECT_EQ(h.invoke("get_proxy_groups")["ok"][1]["now"], ".");
    // "auto" is a url-test group, not a selector, and takes a selection as well.
    EXPECT_EQ(h.invoke("select_proxy", {{"group", "auto"}, {"proxy", kJapan}}), json({{"ok", nullptr}}));
    const json refused = h.invoke("select_proxy", {{"group", kGroup}, {"proxy", "nowhere"}});
    // The core's own answer, its status and its body with the closing line break, is passed on
    // inside the message, so the whole text is compared.
    EXPECT_EQ(refused["err"],
              "Runtime error: 选择代理失败: 400 Bad Request - "
              "{\"message\":\"Selector update error: proxy not exist\"}\n");
    // A lone dot as a path segment means "this level" in a URL and is dropped when a path is
    // normalised. This shows that the name reaches the core unharmed, and the request log below
    // confirms it.
    const json one = h.invoke("get_proxy", {{"name", "."}});
    EXPECT_EQ(one["ok"]["name"], ".") << one.dump();
    EXPECT_EQ(h.invoke("get_proxy", {{"name", "nope"}})["err"], "Network error: nope");

    const std::string log = read_text(h.data_dir() / "requests.log");
    // The log shows the path as the core received it: the space as %20, the slash as %2F and the Ä
    // as its two UTF-8 bytes.
    EXPECT_NE(log.find("PUT /proxies/Proxy%20Sel%2F%C3%84 204\n"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /proxies/. 200\n"), std::string::npos) << log;

    // Delay tests: a measured node, one that times out, one that fails.
    const json hk = h.invoke("test_delay", {{"name", "HK 01"}, {"timeout", 2000}});
    EXPECT_GT(hk["ok"]["delay"].get<int>(), 0) << hk.dump();
    // A test that runs out of time is an "ok" answer with delay -1, not an "err". The unknown node
    // on the next line is reported in the same way.
    EXPECT_EQ(h.invoke("test_delay", {{"name", kJapan}, {"timeout", 200}})["ok"],
              json({{"name", kJapan}, {"delay", -1}}));
    EXPECT_EQ(h.invoke("test_delay", {{"name", "nope"}})["ok"]["delay"], -1);
    const json all = h.invoke("test_all_delay", {{"group", kGroup}, {"timeout", 500}})["ok"];
    ASSERT_EQ(all["results"].size(), 4u) << all.dump();
    // The group has four members: HK 01 is scripted to answer, DIRECT answers too, the JP node
    // times out and "." fails, which makes two and two.
    EXPECT_EQ(all["successCount"], 2);  // HK 01 and DIRECT
    EXPECT_EQ(all["failedCount"], 2);
    // In the group's own order the last member is DIRECT, which succeeds. A -1 in last place shows
    // that failed nodes are moved behind the measured ones.
    EXPECT_EQ(all["results"][3]["delay"], -1);
    // Above 16 bits the core would refuse the test; the timeout is clamped instead.
    EXPECT_GT(h.invoke("test_delay", {{"name", "HK 01"}, {"timeout", 100000}})["ok"]["delay"].get<int>(), 0);
    EXPECT_EQ(h.terminate(), 0);
}

// Real requests go through the core to the local origin, and both the commands and the events must
// tell of them. The order matters: the count starts at zero, the finished download comes next, and
// then a single open request is the only active connection.
TEST(ControllerThroughHarness, ConnectionsAndTrafficEventsFromRealTraffic) {
    // Its core's configuration takes ports from the default ranges (see DefaultPortsLock).
    DefaultPortsLock turn;
    StandinCoreFolder core;
    // Declared before the harness, so the origin outlives the harness process and the core can
    // still reach it until the end.
    Origin origin;
    HarnessProcess h(HarnessOptions{core.args(), {}});
    ASSERT_GT(h.port(), 0);
    CoreSetup setup;
    write_config(h, setup);
    HarnessEvents events(h);
    ASSERT_EQ(h.invoke("start_core")["ok"]["running"], true);
    EXPECT_EQ(h.invoke("get_connections")["ok"],
              json::parse(h.invoke("get_connections")["ok"].dump()));  // answers at all
    EXPECT_EQ(h.invoke("get_connections")["ok"]["count"], 0);
    EXPECT_EQ(h.invoke("close_all_connections")["ok"], 0);

    // The emitters were never configured: they follow the core on its own port and secret.
    EXPECT_EQ(h.invoke("configure_traffic_events", {{"intervalMs", 100}}), json({{"ok", nullptr}}));
    EXPECT_EQ(h.invoke("start_traffic_events"), json({{"ok", nullptr}}));
    // A second start while the first is running is answered with "ok" as well.
    EXPECT_EQ(h.invoke("start_traffic_events"), json({{"ok", nullptr}}));
    EXPECT_EQ(h.invoke("get_traffic_events_status")["ok"], true);
    EXPECT_EQ(h.invoke("configure_status_events", {{"intervalMs", 100}}), json({{"ok", nullptr}}));
    EXPECT_EQ(h.invoke("start_status_events"), json({{"ok", nullptr}}));

    // Gives a fresh client each time, with the core's mixed port as its proxy; a direct request
    // would never show up in the core's figures.
    auto through_core = [&] {
        httplib::Client c("127.0.0.1", origin.port());
        c.set_proxy("127.0.0.1", setup.mixed);
        c.set_read_timeout(10s);
        return c;
    };
    auto big = through_core().Get("/big");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->body.size(), 20u * 256 * 1024);
    ASSERT_TRUE(eventually(
        [&] {
            // Looks through all samples so far, not just the newest, because the speed falls back
            // to zero once the file is through.
            for (const auto& p : events.payloads("traffic-update")) {
                if (p["download_speed"].get<std::uint64_t>() > 0) return true;
            }
            return false;
        },
        3s));
    std::uint64_t last_total = 0;
    bool grew = false;
    ASSERT_TRUE(eventually(
        [&] {
            // Each poll goes over the whole list again, so the running value starts from zero.
            // Samples of 0, 1 MiB and 5 MiB skip the zero, remember 1 MiB, then set grew at 5 MiB.
            // grew needs two different totals above zero, so a single jump to the final size does
            // not set it.
            last_total = 0;
            for (const auto& p : events.payloads("traffic-update")) {
                const auto total = p["download_total"].get<std::uint64_t>();
                grew = grew || (last_total > 0 && total > last_total);
                if (total > 0) last_total = total;
            }
            return last_total >= 20u * 256 * 1024;
        },
        3s))
        << last_total;
    EXPECT_TRUE(grew) << "the totals grow while the file comes in";
    const json once = h.invoke("emit_traffic_once")["ok"];
    EXPECT_GE(once["download_total"].get<std::uint64_t>(), 20u * 256 * 1024) << once.dump();

    // An open connection: listed, filtered, closed by host.
    auto pending = std::async(std::launch::async, [&] { return through_core().Get("/slow"); });
    // The request has to reach the core first, so the count is polled; the list is read only once
    // the connection is known to be there.
    ASSERT_TRUE(eventually([&] { return h.invoke("get_connection_stats")["ok"]["activeCount"] == 1; }, 3s));
    const json list = h.invoke("get_connections")["ok"];
    ASSERT_EQ(list["count"], 1) << list.dump();
    EXPECT_EQ(list["connections"][0]["destinationIp"], "127.0.0.1");
    EXPECT_EQ(list["connections"][0]["destinationPort"], std::to_string(origin.port()));
    EXPECT_EQ(h.invoke("get_connections_by_rule", {{"rule", "Match"}})["ok"].size(), 1u) << list.dump();
    EXPECT_EQ(h.invoke("get_connections_by_proxy", {{"proxy", "DIRECT"}})["ok"].size(), 1u);
    EXPECT_EQ(h.invoke("get_connections_by_host", {{"host", "example.org"}})["ok"].size(), 0u);
    ASSERT_TRUE(eventually(
        [&] {
            const auto changes = events.payloads("connection-change");
            return !changes.empty() && changes.back()["active_count"] == 1;
        },
        3s));
    // The empty host picks the one open connection, while "example.org" above matched none. The
    // answer is the number of connections closed.
    EXPECT_EQ(h.invoke("close_connections_by_host", {{"host", ""}})["ok"], 1);
    // The result is false when no response came in. Without the close, the page would have
    // answered "late" after up to 8 seconds.
    EXPECT_FALSE(pending.get()) << "the closed connection ends the request";
    EXPECT_EQ(h.invoke("close_connection", {{"id", "no-such-id"}})["err"],
              "Runtime error: 关闭连接失败: 404 Not Found");

    // Stopping the core is announced at once; the loop sees the same and sends nothing more.
    EXPECT_EQ(h.invoke("stop_core")["ok"]["running"], false);
    // The newest event is the one that counts, since the list still holds those from the time the
    // core was running.
    ASSERT_TRUE(eventually(
        [&] {
            const auto s = events.payloads("core-status-change");
            return !s.empty() && s.back()["coreRunning"] == false;
        },
        1s));
    ASSERT_TRUE(eventually(
        [&] {
            const auto t = events.payloads("traffic-update");
            return !t.empty() && t.back()["download_total"] == 0;
        },
        2s))
        << "no controller: zeros";
    // One command ends both loops, which is why both status commands are asked afterwards.
    EXPECT_EQ(h.invoke("stop_all_events"), json({{"ok", nullptr}}));
    EXPECT_EQ(h.invoke("get_traffic_events_status")["ok"], false);
    EXPECT_EQ(h.invoke("get_status_events_status")["ok"], false);
    EXPECT_EQ(h.terminate(), 0);
}

TEST(ControllerThroughHarness, AStartThatNeverGetsReadyHoldsNothingUpAndAStopCancelsIt) {
    // Its core's configuration takes ports from the default ranges (see DefaultPortsLock).
    DefaultPortsLock turn;
    StandinCoreFolder core;
    HarnessProcess h(HarnessOptions{core.args(), {}});
    ASSERT_GT(h.port(), 0);
    CoreSetup setup;
    // The extra line goes into the x-standin section and keeps the core from ever reporting that
    // it is ready.
    write_config(h, setup, "  never-ready: true\n");
    HarnessEvents events(h);
    // The command does not return while the core is not ready, so it needs its own thread; the
    // same holds for the stop below.
    auto start = std::async(std::launch::async, [&] { return h.invoke("start_core"); });
    // Gives the start time to be under way. If the stop came first, there would be nothing to
    // cancel.
    std::this_thread::sleep_for(300ms);
    auto stop = std::async(std::launch::async, [&] { return h.invoke("stop_core"); });
    std::this_thread::sleep_for(100ms);
    // Start and stop are both pending by now, so each quick answer shows that an unrelated command
    // does not wait for either of them.
    for (int i = 0; i < 3; ++i) {
        const auto asked = Clock::now();
        EXPECT_TRUE(h.invoke("get_settings").contains("ok"));
        EXPECT_LT(Clock::now() - asked, 1s) << "other commands are not held up by the start";
    }
    // The time limit is checked before get(), which has no limit of its own and would hang here if
    // the command never returned.
    ASSERT_EQ(stop.wait_for(3s), std::future_status::ready) << "a stop during a start is answered at once";
    ASSERT_EQ(start.wait_for(3s), std::future_status::ready);
    // The cancelled start is reported as an error to its caller, while the stop that cancelled it
    // succeeds.
    EXPECT_EQ(start.get()["err"], "Runtime error: Core start cancelled");
    EXPECT_EQ(stop.get()["ok"]["running"], false);
    EXPECT_EQ(h.invoke("get_connection_status")["ok"], false);
    ASSERT_TRUE(eventually([&] { return !events.payloads("core-status-change").empty(); }, 1s));
    EXPECT_EQ(events.payloads("core-status-change").back()["coreRunning"], false);
    EXPECT_EQ(h.terminate(), 0);
}

TEST(ControllerThroughHarness, AFailedRestartLeavesTheFlagClearedAndSaysSo) {
    // Its core's configuration takes ports from the default ranges (see DefaultPortsLock).
    DefaultPortsLock turn;
    StandinCoreFolder core;
    HarnessProcess h(HarnessOptions{core.args(), {}});
    ASSERT_GT(h.port(), 0);
    CoreSetup setup;
    write_config(h, setup);
    HarnessEvents events(h);
    ASSERT_EQ(h.invoke("start_core")["ok"]["running"], true);
    // Seen as true first, so that the false after the restart is a real change.
    EXPECT_EQ(h.invoke("get_connection_status")["ok"], true);
    // The next core dies on start with an error line of its own.
    write_config(h, setup, "  exit-after-ms: 50\n  exit-code: 3\n  start-delay-ms: 100\n");
    // Rewriting the file does not disturb the running core; the restart is what brings the new
    // settings in. The exit is set to 50 ms and the start delay to 100 ms, so the core dies while
    // it is still starting.
    const json restarted = h.invoke("restart_core");
    ASSERT_TRUE(restarted.contains("err")) << restarted.dump();
    // 3 is the exit code written into the configuration, so the message carries the core's real
    // end and not a general failure.
    EXPECT_NE(restarted["err"].get<std::string>().find("core exited with code 3"), std::string::npos)
        << restarted.dump();
    EXPECT_EQ(h.invoke("get_connection_status")["ok"], false);
    // The page must hear of the failed restart through an event too, without having to ask for the
    // status.
    ASSERT_TRUE(eventually(
        [&] {
            const auto s = events.payloads("core-status-change");
            return !s.empty() && s.back()["coreRunning"] == false;
        },
        1s));
    EXPECT_EQ(h.terminate(), 0);
}

}  // namespace
