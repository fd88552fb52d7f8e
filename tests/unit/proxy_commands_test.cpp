// The proxy, delay and connection commands' own rules: the page records built from the
// controller's, the group list, the delay ordering and counts, the member choice, the filters, and
// the delay tests all in flight at once.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/connection.hpp"
#include "commands/proxy.hpp"
#include "core_test_support.hpp"
#include "utils/json.hpp"

namespace tavrel::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeController;
using testing_support::SeenRequest;
using Reply = FakeController::Reply;

// Checks what the proxy, delay and connection commands derive from controller replies given as
// JSON texts. listing reads such a text into the controller's record, from which nodes, groups and
// delay members are then built; records are mostly compared as parsed JSON, where key order does
// not count. The delay run goes over real requests to a FakeController whose handler holds its
// answers back. listing takes the value after a check that does not stop the test, so its texts
// must be readable listings.
core::ProxiesResponse listing(const std::string& text) {
    auto r = utils::json::read_text<core::ProxiesResponse>(text);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.value();
}

TEST(ProxyNode, LatencyAndAliveComeFromTheLastHistoryEntryOnly) {
    const auto l = listing(R"({"proxies":{
        "none":{"name":"none","type":"Shadowsocks","history":[],"udp":null},
        "zero":{"name":"zero","type":"Vmess","history":[{"time":"t1","delay":80},{"time":"t2","delay":0}],"udp":true},
        "up":{"name":"up","type":"Trojan","history":[{"time":"t1","delay":0},{"time":"t2","delay":42}],"icon":"i","x":[1]}
    }})");
    const json none = json::parse(utils::json::write_text(proxy_node_from_info(l.proxies.at("none"))));
    // With an empty history the latency is null, meaning never measured, which differs from a
    // measured 0. A null or absent udp becomes false.
    EXPECT_EQ(none, json::parse(R"({"name":"none","type":"Shadowsocks","server":null,"port":null,"latency":null,
        "alive":false,"history":[],"udp":false,"xudp":false,"tfo":false,"hidden":false,"icon":null})"));
    const auto zero = proxy_node_from_info(l.proxies.at("zero"));
    // The last entry wins over the earlier 80. A delay of 0 is kept as the latency, yet the node
    // does not count as alive.
    EXPECT_EQ(zero.latency, 0);
    EXPECT_EQ(zero.alive, false);
    EXPECT_EQ(zero.udp, true);
    const auto up = proxy_node_from_info(l.proxies.at("up"));
    EXPECT_EQ(up.latency, 42);
    EXPECT_EQ(up.alive, true);
    EXPECT_EQ(up.icon, "i");
    const std::string up_text = utils::json::write_text(up);
    EXPECT_EQ(up_text.find("\"time\""), up_text.find("\"time\":\"t1\"")) << "history keeps time then delay";

    EXPECT_FALSE(utils::json::read_text<core::ProxiesResponse>(R"({"proxies":{"a":{"name":"a","type":"x"}}})").ok())
        << "an entry without history fails the whole listing";
}

TEST(ProxyGroups, OnlyTheFiveGroupTypesSortedByBytes) {
    const auto l = listing(R"({"proxies":{
        "b":{"name":"b","type":"URLTest","history":[],"all":["x"],"now":"x","hidden":true},
        "a":{"name":"a","type":"selector","history":[]},
        "B":{"name":"B","type":"Fallback","history":[],"icon":"f"},
        "x":{"name":"x","type":"Shadowsocks","history":[]},
        "lb":{"name":"lb","type":"LoadBalance","history":[]},
        "r":{"name":"r","type":"Relay","history":[]},
        "d":{"name":"d","type":"Direct","history":[]}
    }})");
    const json groups = json::parse(utils::json::write_text(proxy_group_entries(l)));
    std::vector<std::string> names;
    for (const auto& g : groups) names.push_back(g["name"]);
    // Byte order puts the upper-case "B" before "a". The Shadowsocks and Direct entries are
    // dropped, while "a" stays although its type is written in lower case.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "lb", "r"}));
    // A group without now or all gets an empty text and an empty list, but hidden stays null when
    // the controller did not send it.
    EXPECT_EQ(groups[1], json::parse(R"({"name":"a","type":"selector","now":"","all":[],"hidden":null,"icon":null})"));
    EXPECT_EQ(groups[2]["hidden"], true);
    EXPECT_FALSE(is_group_type(""));
    EXPECT_TRUE(is_group_type("LOADBALANCE"));
    // Only letter case is forgiven: a hyphenated spelling is not a group type.
    EXPECT_FALSE(is_group_type("load-balance"));
}

TEST(DelaySummary, MeasuredFirstByDelayFailuresLastCountsBySign) {
    // Sorting and counting treat 0 differently. z with 0 sorts ahead of 80 because only negative
    // delays go last, but it is not a success: a, c and d make the 3 successes, and z, b and e the
    // 3 failures. The ties a, d and b, e come out in the order given.
    const json s = json::parse(
        utils::json::write_text(delay_summary({{"a", 120}, {"b", -1}, {"c", 80}, {"d", 120}, {"z", 0}, {"e", -1}})));
    EXPECT_EQ(s, json::parse(R"({"results":[{"name":"z","delay":0},{"name":"c","delay":80},{"name":"a","delay":120},
        {"name":"d","delay":120},{"name":"b","delay":-1},{"name":"e","delay":-1}],"successCount":3,"failedCount":3})"))
        << s.dump();
    EXPECT_EQ(json::parse(utils::json::write_text(delay_summary({}))),
              json::parse(R"({"results":[],"successCount":0,"failedCount":0})"));
}

TEST(DelayMembers, TheGroupsListOrEveryPlainProxy) {
    const auto l = listing(R"({"proxies":{
        "G":{"name":"G","type":"Selector","history":[],"all":["n2","G2","DIRECT"]},
        "G2":{"name":"G2","type":"URLTest","history":[],"all":["n1"]},
        "n1":{"name":"n1","type":"Shadowsocks","history":[]},
        "n2":{"name":"n2","type":"Vmess","history":[]},
        "DIRECT":{"name":"DIRECT","type":"Direct","history":[]}
    }})");
    // The group's own list is used in its order, with the nested group G2 and DIRECT left in and
    // G2 not expanded to its members.
    EXPECT_EQ(delay_test_members(l, std::string("G")), (std::vector<std::string>{"n2", "G2", "DIRECT"}));
    // A name that exists but is no group gives nothing to test, and so does "g", since names are
    // matched with their case.
    EXPECT_TRUE(delay_test_members(l, std::string("n1")).empty());
    EXPECT_TRUE(delay_test_members(l, std::string("g")).empty());
    // Without a group, the groups G and G2 are left out, but DIRECT counts as a plain proxy.
    EXPECT_EQ(delay_test_members(l, std::nullopt), (std::vector<std::string>{"DIRECT", "n1", "n2"}));
}

TEST(TestDelays, AllNodesAreMeasuredAtOnceAndASlowOneDelaysNoOther) {
    // Each answer waits until every normal node's request has arrived: only requests that are all
    // in flight together can be answered. One node never answers within its limit.
    std::mutex m;
    // Declared before the controller, whose handler holds references to them, so they are
    // destroyed after it.
    std::condition_variable cv;
    int arrived = 0;
    constexpr int kNormal = 6;
    FakeController controller([&](const SeenRequest& r) {
        // The slow node is answered before the lock and is not counted in arrived; its 2.5 s
        // exceeds the 2 s limit of a request.
        if (r.target.starts_with("/proxies/slow/")) {
            std::this_thread::sleep_for(2500ms);
            return Reply{200, R"({"delay":1})"};
        }
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        // Waiting releases the lock, which lets the other handlers count themselves. Requests sent
        // one after another would leave the first waiting alone with arrived at 1, and it would
        // get the 503 after 1.8 s. That wait is shorter than the request limit, so the failure
        // arrives as an answer and not as a timeout.
        const bool together = cv.wait_for(lock, 1800ms, [&] { return arrived >= kNormal; });
        return together ? Reply{200, R"({"delay":400})"} : Reply{503, "{}"};
    });
    const auto client = core::CoreApiClient::create(controller.url(), std::nullopt);
    // The slow node goes first, so a run in sequence would make all the others wait behind it.
    std::vector<std::string> names = {"slow"};
    for (int i = 0; i < kNormal; ++i) names.push_back("n" + std::to_string(i));
    const auto results = test_delays(client, names, "http://x/", 1000);  // a 2 s limit per request
    // Results are matched to names by index below, so the sizes must agree before any element is
    // read.
    ASSERT_EQ(results.size(), names.size());
    EXPECT_EQ(results[0].delay, -1) << "the slow node ran out of time";
    for (std::size_t i = 1; i < names.size(); ++i) {
        EXPECT_EQ(results[i].delay, 400) << names[i] << ": answered only when all were in flight";
    }
}

TEST(ConnectionRecords, FlatRecordAndTheThreeFilters) {
    auto snapshot =
        utils::json::read_text<core::ConnectionsResponse>(R"({"downloadTotal":0,"uploadTotal":0,"connections":[
        {"id":"1","metadata":{"network":"tcp","type":"HTTP","sourceIP":"127.0.0.1","destinationIP":"","sourcePort":"5",
         "destinationPort":"80","host":"xABCy.example"},"upload":1,"download":2,"start":"s","chains":["HK-01","Proxy"],"rule":"DomainSuffix"},
        {"id":"2","metadata":{"network":"tcp","type":"HTTP","sourceIP":"127.0.0.1","destinationIP":"","sourcePort":"6",
         "destinationPort":"80","processPath":"/bin/x"},"upload":1,"download":2,"start":"s","chains":["hk-02"],"rule":"Match","rulePayload":"Domainy"},
        {"id":"3","metadata":{"network":"tcp","type":"HTTP","sourceIP":"127.0.0.1","destinationIP":"","sourcePort":"7",
         "destinationPort":"80","host":"ÄBC.de"},"upload":1,"download":2,"start":"s","chains":[],"rule":"Match"}]})");
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    // A reference into the snapshot, which therefore has to outlive every use of the list and of
    // the filters below.
    const auto& list = *snapshot->connections;
    const json first = json::parse(utils::json::write_text(connection_info(list[0])));
    // Both speeds are 0, as the snapshot entry holds totals only. An absent processPath becomes
    // null, while an absent rulePayload or dnsMode becomes an empty text.
    EXPECT_EQ(first, json::parse(R"({"id":"1","host":"xABCy.example","destinationIp":"","destinationPort":"80",
        "sourceIp":"127.0.0.1","sourcePort":"5","network":"tcp","connType":"HTTP","rule":"DomainSuffix","rulePayload":"",
        "chains":["HK-01","Proxy"],"upload":1,"download":2,"uploadSpeed":0,"downloadSpeed":0,"start":"s",
        "processPath":null,"dnsMode":""})"));
    EXPECT_EQ(connection_info(list[1]).process_path, "/bin/x");

    // Returns the ids in list order, so one comparison shows both what a filter keeps and what it
    // drops.
    auto keep = [&](auto pred) {
        std::vector<std::string> ids;
        for (const auto& c : list) {
            if (pred(c)) ids.push_back(c.id);
        }
        return ids;
    };
    using V = std::vector<std::string>;
    // The chain match is by part of a name and heeds case: "HK" finds HK-01 but not hk-02.
    EXPECT_EQ(keep([](auto& c) { return connection_uses_proxy(c, "HK"); }), V{"1"});
    // An empty name matches any chain entry, but connection 3 has an empty chain and so nothing to
    // match.
    EXPECT_EQ(keep([](auto& c) { return connection_uses_proxy(c, ""); }), (V{"1", "2"}));
    EXPECT_EQ(keep([](auto& c) { return connection_matches_host(c, "AbC"); }), (V{"1"}));
    EXPECT_EQ(keep([](auto& c) { return connection_matches_host(c, "äbc"); }), (V{"3"})) << "Unicode lower-casing";
    // Unlike the proxy filter, an empty host text keeps everything, even connection 2, which has
    // no host.
    EXPECT_EQ(keep([](auto& c) { return connection_matches_host(c, ""); }), (V{"1", "2", "3"}));
    // Connection 1 matches by its rule, DomainSuffix, and connection 2 by its payload, Domainy.
    EXPECT_EQ(keep([](auto& c) { return connection_matches_rule(c, "Domain"); }), (V{"1", "2"}));
}

}  // namespace
}  // namespace tavrel::commands
