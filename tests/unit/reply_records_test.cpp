// The replies the page reads, byte for byte as the dispatcher sends them: member order, null
// against a left-out member, integer against floating numbers, and object keys in the order the
// page has always seen them.
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/records.hpp"
#include "commands/config_files.hpp"
#include "commands/config_oss.hpp"
#include "commands/core.hpp"
#include "commands/dispatcher.hpp"
#include "commands/shop.hpp"
#include "core/manager.hpp"
#include "core_test_support.hpp"
#include "lib.hpp"
#include "state/app_state.hpp"
#include "support/command_call.hpp"
#include "system/info.hpp"
#include "utils/json.hpp"

namespace tavrel::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::FakeController;
using testing_support::SeenRequest;
using Reply = FakeController::Reply;

// The text the dispatcher sends for a builder's result, whether it is JSON already or a record.
template <class T>
std::string sent_text(const T& v) {
    // The choice is made at compile time, so the conversion is not instantiated for a value that
    // is already ordered JSON. Both branches end in dump(), which gives compact text in member
    // order.
    if constexpr (std::is_same_v<T, ordered_json>)
        return v.dump();
    else
        return utils::json::to_ordered_json(v).dump();
}

// A controller with two plain proxies, a selector, a url-test group, three connections and rules.
Reply controller_reply(const SeenRequest& r) {
    // The same text serves the listing and the single lookup, so both must lead to the same node.
    // Its history has two delays, 0 and then 42, which shows which of them becomes the latency.
    static const std::string hk =
        R"({"name":"HK","type":"Shadowsocks","udp":true,"history":[{"time":"t1","delay":0},{"time":"t2","delay":42}],"icon":"i"})";
    static const std::string jp = R"({"name":"JP","type":"Vmess","history":[],"xudp":true,"tfo":false})";
    // The group names a member, "gone", that the listing lacks, so commands over a group have to
    // cope with a dangling name.
    static const std::string sel =
        R"({"name":"Proxy","type":"Selector","history":[],"all":["JP","HK","gone"],"now":"HK","hidden":false})";
    static const std::string auto_group = R"({"name":"auto","type":"URLTest","history":[{"time":"t","delay":9}]})";
    // The order of the tests matters. The delay routes match by prefix, since a query may follow,
    // and must come before the general /proxies/ branch, which would otherwise answer them with
    // 404.
    if (r.target == "/proxies")
        return {200, R"({"proxies":{"Proxy":)" + sel + R"(,"JP":)" + jp + R"(,"HK":)" + hk + R"(,"auto":)" +
                         auto_group + "}}"};
    if (r.target == "/proxies/HK") return {200, hk};
    if (r.target.starts_with("/proxies/HK/delay")) return {200, R"({"delay":120})"};
    if (r.target.starts_with("/proxies/JP/delay")) return {200, R"({"delay":80})"};
    if (r.target.starts_with("/proxies/")) return {404, R"({"message":"resource not found"})"};
    // Connection b is sent before a, so the expected text can show that the sent order is kept.
    // Connection a has no dnsMode or processPath, which covers the missing members.
    if (r.target == "/connections")
        return {200, R"({"downloadTotal":2000,"uploadTotal":1000,"memory":4096,"connections":[
            {"id":"b","metadata":{"network":"udp","type":"Socks5","sourceIP":"127.0.0.1","destinationIP":"1.1.1.1",
             "sourcePort":"6","destinationPort":"53","host":"","dnsMode":"normal","processPath":"/bin/dig"},
             "upload":5,"download":6,"start":"s2","chains":["DIRECT"],"rule":"Match","rulePayload":""},
            {"id":"a","metadata":{"network":"tcp","type":"HTTP","sourceIP":"127.0.0.1","destinationIP":"",
             "sourcePort":"5","destinationPort":"443","host":"a.example"},
             "upload":1,"download":2,"start":"s1","chains":["HK","Proxy"],"rule":"DomainSuffix","rulePayload":"example"}]})"};
    // Only the first rule has a size, so the replies must tell a given -1 from a missing one.
    if (r.target == "/rules")
        return {200, R"({"rules":[{"type":"DomainSuffix","payload":"a","proxy":"Proxy","size":-1},
            {"type":"Match","payload":"","proxy":"DIRECT"},{"type":"DomainSuffix","payload":"b","proxy":"HK"}]})"};
    return {404, "{}"};
}

class ReplyRecords : public ::testing::Test {
protected:
    // Points the core's API client at the fake controller before each test body; without it the
    // proxy, connection and rule commands would not reach these canned replies.
    void SetUp() override { state_->core().update_api_client(controller_.url(), std::nullopt); }

    std::string call(const std::string& name, json args = json::object()) {
        return tavrel::testing::call_and_wait(dispatcher_, name, state_, std::move(args));
    }

    // Declared first, so the controller exists before the state and the dispatcher and is
    // destroyed after them.
    FakeController controller_{controller_reply};
    std::shared_ptr<state::AppState> state_ = state::make_app_state();
    // The executor runs each task at once on the calling thread, so a command needs no worker
    // thread here.
    Dispatcher dispatcher_{build_command_registry(), [](std::function<void()> task) { task(); }};
};

TEST_F(ReplyRecords, ProxyConnectionAndRuleCommandsAnswerTheirExactText) {
    // The latency is the last delay of the history, 42, not the first, 0, and the node counts as
    // alive. Missing server and port become null, while missing flags such as tfo become false.
    const std::string hk_node =
        R"({"name":"HK","type":"Shadowsocks","server":null,"port":null,"latency":42,"alive":true,)"
        R"("history":[{"time":"t1","delay":0},{"time":"t2","delay":42}],"udp":true,"xudp":false,"tfo":false,)"
        R"("hidden":false,"icon":"i"})";
    // With no history there is no latency to report: it is null, not 0, and the node is not alive.
    // The missing udp flag is written as false.
    const std::string jp_node =
        R"({"name":"JP","type":"Vmess","server":null,"port":null,"latency":null,"alive":false,"history":[],)"
        R"("udp":false,"xudp":true,"tfo":false,"hidden":false,"icon":null})";
    const std::string conn_b =
        R"({"id":"b","host":"","destinationIp":"1.1.1.1","destinationPort":"53","sourceIp":"127.0.0.1",)"
        R"("sourcePort":"6","network":"udp","connType":"Socks5","rule":"Match","rulePayload":"","chains":["DIRECT"],)"
        R"("upload":5,"download":6,"uploadSpeed":0,"downloadSpeed":0,"start":"s2","processPath":"/bin/dig",)"
        R"("dnsMode":"normal"})";
    // The members are renamed for the page, as in type to connType and sourceIP to sourceIp. The
    // absent processPath becomes null and both speeds start at 0.
    const std::string conn_a =
        R"({"id":"a","host":"a.example","destinationIp":"","destinationPort":"443","sourceIp":"127.0.0.1",)"
        R"("sourcePort":"5","network":"tcp","connType":"HTTP","rule":"DomainSuffix","rulePayload":"example",)"
        R"("chains":["HK","Proxy"],"upload":1,"download":2,"uploadSpeed":0,"downloadSpeed":0,"start":"s1",)"
        R"("processPath":null,"dnsMode":""})";
    // The dangling "gone" is left out of the group's nodes, stays in the group's own member list,
    // and gets delay -1 when tested, which makes two successes and one failure. The auto group
    // sends no hidden flag and shows null, where a node would show false. The host filter ignores
    // case and matches a part, so "A.EX" finds a.example. The rule counts add up as 2 + 1 = 3, and
    // a missing size is null.
    const struct {
        const char* command;
        json args;
        std::string text;
    } cases[] = {
        {"get_proxy", {{"name", "HK"}}, hk_node},
        {"get_group_proxies", {{"group", "Proxy"}}, "[" + jp_node + "," + hk_node + "]"},
        {"get_proxy_groups", json::object(),
         R"([{"name":"Proxy","type":"Selector","now":"HK","all":["JP","HK","gone"],"hidden":false,"icon":null},)"
         R"({"name":"auto","type":"URLTest","now":"","all":[],"hidden":null,"icon":null}])"},
        {"test_delay", {{"name", "HK"}}, R"({"name":"HK","delay":120})"},
        {"test_delay", {{"name", "nowhere"}}, R"({"name":"nowhere","delay":-1})"},
        {"test_all_delay",
         {{"group", "Proxy"}},
         R"({"results":[{"name":"JP","delay":80},{"name":"HK","delay":120},{"name":"gone","delay":-1}],)"
         R"("successCount":2,"failedCount":1})"},
        {"get_connections", json::object(),
         R"({"connections":[)" + conn_b + "," + conn_a +
             R"(],"uploadTotal":1000,"downloadTotal":2000,"memory":4096,"count":2})"},
        {"get_connections_by_host", {{"host", "A.EX"}}, "[" + conn_a + "]"},
        {"get_connection_stats", json::object(),
         R"({"activeCount":2,"uploadTotal":1000,"downloadTotal":2000,"memory":4096})"},
        {"get_rules", json::object(),
         R"([{"type":"DomainSuffix","payload":"a","proxy":"Proxy","size":-1},)"
         R"({"type":"Match","payload":"","proxy":"DIRECT","size":null},)"
         R"({"type":"DomainSuffix","payload":"b","proxy":"HK","size":null}])"},
        {"get_rule_stats", json::object(), R"({"total":3,"byType":{"DomainSuffix":2,"Match":1}})"},
    };
    // Command and arguments both go into the message, because test_delay appears twice with
    // different arguments.
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.text) << c.command << " " << c.args.dump();

    // The listing is keyed by name in byte order.
    const std::string listing = call("get_proxies");
    // The controller sends Proxy, JP, HK, auto, and the answer starts HK, JP, Proxy. In byte order
    // capitals come before small letters, so auto would sort last; the check stops before that
    // entry.
    EXPECT_TRUE(listing.starts_with(R"({"HK":)" + hk_node + R"(,"JP":)" + jp_node + R"(,"Proxy":{"name":"Proxy")"))
        << listing;
}

TEST_F(ReplyRecords, ContextCommandsAnswerTheirExactText) {
    state_->traffic.set({1, 2, 3, 4});
    EXPECT_EQ(call("get_traffic_stats"), R"({"upload":1,"download":2,"upload_speed":3,"download_speed":4})");
    EXPECT_EQ(call("get_event_names"),
              R"({"connectionChange":"connection-change","coreStatusChange":"core-status-change",)"
              R"("errorOccurred":"error-occurred","logMessage":"log-message","trafficUpdate":"traffic-update"})");
    // Giving the API client an address does not make the core count as running, so version and
    // uptime stay null although the controller answers.
    EXPECT_EQ(call("get_core_status"), R"({"running":false,"mode":"NotRunning","version":null,"uptime":null})");
    // The architecture depends on the build, so it is taken from the same code base and not
    // written out; the other members are fixed text.
    EXPECT_EQ(call("get_platform_info"), R"({"platform":"desktop","os":"linux","arch":")" +
                                             std::string(system::build_arch()) +
                                             R"(","version":"Linux","isMobile":false,"isTv":false,"isDesktop":true})");

    // The machine's own facts vary; their members, order and kinds do not.
    const auto shape = [](const ordered_json& v) {
        // Each member adds "name:type" and a space, so the expected texts end in a space too. A
        // changed order, a new member or a different type all show up as a different text.
        std::string out;
        for (const auto& [k, m] : v.items()) out += k + ":" + m.type_name() + " ";
        return out;
    };
    const auto status = ordered_json::parse(call("get_proxy_status"));
    EXPECT_EQ(shape(status),
              "systemProxyEnabled:boolean tunEnabled:boolean mixedPort:number httpPort:number "
              "socksPort:number ");
    // type_name() says "number" for signed, unsigned and floating values alike, so the shape
    // cannot tell them apart and the port needs this separate check.
    EXPECT_TRUE(status["mixedPort"].is_number_unsigned());
    const auto system_info = ordered_json::parse(call("get_system_info"));
    EXPECT_EQ(shape(system_info), "os:string osVersion:string arch:string hostname:string ");
    const auto diagnostic = ordered_json::parse(call("get_diagnostic_info"));
    EXPECT_EQ(shape(diagnostic), "system:object proxyStatus:object appVersion:string coreVersion:null uptime:null ");
    // The nested objects must equal the replies of the separate commands, which keeps the two ways
    // of asking from drifting apart.
    EXPECT_EQ(diagnostic["system"], system_info);
    EXPECT_EQ(diagnostic["proxyStatus"], status);
}

TEST(ReplyBuilders, ShopNodesRemoteConfigAndFastestNodeTexts) {
    // A missing payment type is written as null and not left out, and the data may be any JSON
    // value, here a plain true.
    EXPECT_EQ(sent_text(checkout_json(CheckoutResult{std::nullopt, ordered_json(true)})),
              R"({"payment_type":null,"data":true})");
    // z stays before a, and 2.0 keeps its fraction instead of turning into 2.
    EXPECT_EQ(sent_text(checkout_json(CheckoutResult{"qrcode", ordered_json::parse(R"({"z":1,"a":[2.0]})")})),
              R"({"payment_type":"qrcode","data":{"z":1,"a":[2.0]}})")
        << "the panel's data passes in its own member order";

    EXPECT_EQ(sent_text(browser::check_to_json(browser::ProxyCheckResult{true, 12, std::nullopt})),
              R"({"available":true,"latency_ms":12,"error":null})");
    EXPECT_EQ(sent_text(browser::check_to_json(browser::ProxyCheckResult{false, std::nullopt, "refused"})),
              R"({"available":false,"latency_ms":null,"error":"refused"})");

    EXPECT_EQ(sent_text(fastest_node_json(FastestNode{"JP", std::nullopt, "auto"})),
              R"({"name":"JP","delay":null,"group":"auto"})");
    // No node found is a valid answer, sent as the JSON value null rather than as an object with
    // null members.
    EXPECT_EQ(sent_text(fastest_node_json(std::nullopt)), "null");

    // JP comes first in the list but has one node against two for HK, so order by count and order
    // of appearance differ. The last node has no server and a port above 65535.
    auto grouped = group_nodes_by_country(
        "proxies:\n"
        "  - {name: JP 1, type: vmess, server: a, port: 1}\n"
        "  - {name: HK 1, type: ss, server: b, port: 2}\n"
        "  - {name: HK 2, type: vmess, port: 70000}\n");
    ASSERT_TRUE(grouped.ok()) << grouped.error();
    // By count HK (2) precedes JP (1), while the node lists keep JP first. The missing server does
    // not drop the node, so the total is 3. Port 70000 is reduced to 16 bits: 70000 - 65536 =
    // 4464. The protocols are counted across countries: vmess 2, ss 1.
    EXPECT_EQ(sent_text(grouped.value()),
              R"({"countries":[{"code":"HK","name":"香港","flag":"🇭🇰"},{"code":"JP","name":"日本","flag":"🇯🇵"}],)"
              R"("nodesByCountry":{"JP":[{"name":"JP 1","protocol":"vmess","server":"a","port":1,"countryCode":"JP"}],)"
              R"("HK":[{"name":"HK 1","protocol":"ss","server":"b","port":2,"countryCode":"HK"},)"
              R"({"name":"HK 2","protocol":"vmess","server":"","port":4464,"countryCode":"HK"}]},)"
              R"("totalCount":3,"protocolStats":[{"protocol":"vmess","count":2},{"protocol":"ss","count":1}]})")
        << "countries by count, the lists keyed in first-seen order";

    api::OssConfig oss;
    oss.api_path = "api/v1";
    oss.crisp_id = "c";
    api::V2bConfig panel;
    // The panel gives this flag as a number and the page gets a boolean, so 1 has to come out as
    // true; the invite flag is left at its default and comes out as false.
    panel.is_email_verify = 1;
    panel.email_whitelist_suffix = {"a.test"};
    // The shared start ends right after "version":, so each check below adds only the version
    // value and the members behind it.
    const std::string head = R"({"bestApi":"http://a","apiPath":"api/v1","crispId":"c","inviteCode":null,)"
                             R"("isEmailVerify":true,"isInviteForce":false,"emailWhitelistSuffix":["a.test"],)"
                             R"("appDescription":null,"version":)";
    EXPECT_EQ(sent_text(oss_init_response(oss, "http://a", panel)), head + R"(null,"download":null,"notes":null})");
    // A version record with no platform set is not the same as no version: the page gets an object
    // whose unset platforms are null, instead of a single null.
    oss.version = api::VelmoorVersion{};
    oss.version->windows = "1";
    EXPECT_EQ(sent_text(oss_init_response(oss, "http://a", panel)),
              head + R"({"windows":"1","macos":null,"android":null,"ios":null},"download":null,"notes":null})")
        << "no linux member unless one is published";
    // Once set, linux is added behind the four older members, so their places in the text do not
    // move.
    oss.version->linux_ = "2";
    EXPECT_EQ(
        sent_text(oss_init_response(oss, "http://a", panel)),
        head + R"({"windows":"1","macos":null,"android":null,"ios":null,"linux":"2"},"download":null,"notes":null})");
}

}  // namespace
}  // namespace tavrel::commands
