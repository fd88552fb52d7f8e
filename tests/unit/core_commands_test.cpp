// The pieces of the core commands that read configuration files and controller answers: the
// controller address and secret, the ports a configuration holds, the DNS completion for the VPN
// service and the fastest-node search.
#include "commands/core.hpp"
#include "commands/core_start.hpp"
#include "config/mihomo.hpp"
#include "state/app_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_test_support.hpp"
#include "utils/yaml.hpp"

namespace tavrel::commands {
namespace {

using testing_support::FakeController;
using testing_support::SeenRequest;
using Reply = FakeController::Reply;

// Only the port and the secret are read, the host is ignored. Whatever cannot be used falls back
// to port 9090 and no secret, and no input here produces an error.
TEST(ControllerEndpoint, PortAfterTheLastColonAndTheSecret) {
    struct Case {
        std::string yaml;
        ControllerEndpoint expected;
    };
    // The last colon counts, so "[::1]:9091" gives 9091. An empty port or 70000, which does not
    // fit 16 bits, gives 9090, while a leading plus is accepted. A numeric secret is taken as its
    // text "12345", but a numeric controller value is not read. An empty or null secret counts as
    // none.
    const std::vector<Case> cases = {
        {"external-controller: 127.0.0.1:9090\n", {9090, std::nullopt}},
        {"external-controller: 0.0.0.0:19090\nsecret: s3cret\n", {19090, "s3cret"}},
        {"external-controller: '[::1]:9091'\n", {9091, std::nullopt}},
        {"external-controller: '127.0.0.1:'\n", {9090, std::nullopt}},
        {"external-controller: 127.0.0.1:+8080\n", {8080, std::nullopt}},
        {"external-controller: 127.0.0.1:70000\n", {9090, std::nullopt}},
        {"external-controller: 127.0.0.1: 80\n", {9090, std::nullopt}},  // not a string: a mapping
        {"external-controller: 9091\n", {9090, std::nullopt}},           // a number is not read
        {"external-controller: !!str 127.0.0.1:7000\n", {7000, std::nullopt}},
        {"secret: ''\n", {9090, std::nullopt}},
        {"secret: 12345\n", {9090, "12345"}},
        {"secret: ~\n", {9090, std::nullopt}},
        {"- a list\n", {9090, std::nullopt}},
        {"key: [unclosed\n", {9090, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(controller_endpoint_of(c.yaml), c.expected) << c.yaml;

    testing_support::TempDir dir;
    // A file that cannot be read gives the same default port as a text that cannot be used.
    EXPECT_EQ(read_controller_port(dir.path() / "missing.yaml"), 9090);
    testing_support::write_text(dir.path() / "c.yaml", "external-controller: 127.0.0.1:29090\nsecret: x\n");
    EXPECT_EQ(read_controller_endpoint(dir.path() / "c.yaml"), (ControllerEndpoint{29090, "x"}));
}

TEST(CorePorts, TheRunningCoresPortsAreToldToTheConfigurationSide) {
    testing_support::TempDir dir;
    testing_support::write_text(dir.path() / "c.yaml", "mixed-port: 17890\nexternal-controller: 127.0.0.1:19090\n");
    auto app = state::make_app_state();
    // note_core_started reads the ports from the file itself, so the file has to be in place when
    // it is called.
    note_core_started(*app, dir.path() / "c.yaml");
    EXPECT_EQ(app->core_ports.get(), (std::vector<std::uint16_t>{17890, 19090}));
    // Stopping empties the list, otherwise the ports of a core that is gone would still count as
    // taken by it.
    note_core_stopped(*app);
    EXPECT_TRUE(app->core_ports.get().empty());
}

TEST(CorePorts, InboundsControllerAndDnsListener) {
    // The result follows a fixed order: the inbound ports, then the controller, then the DNS
    // listener. The redir-port of 0 means the listener is off and is left out.
    EXPECT_EQ(core_ports_of("mixed-port: 7890\nport: 7891\nsocks-port: 7892\nredir-port: 0\n"
                            "external-controller: 127.0.0.1:9090\ndns:\n  listen: 127.0.0.1:1053\n"),
              (std::vector<std::uint16_t>{7890, 7891, 7892, 9090, 1053}));
    // A port named twice is listed once, and 9090 appears although the text names no controller,
    // because the default endpoint counts as well.
    EXPECT_EQ(core_ports_of("mixed-port: 7890\ntproxy-port: 7890\n"), (std::vector<std::uint16_t>{7890, 9090}));
    // Text that does not parse gives an empty list, without even the default controller port.
    EXPECT_EQ(core_ports_of("not: [yaml\n"), std::vector<std::uint16_t>{});
}

// The three numbers are the mixed, the HTTP and the SOCKS port. A kind that is missing or 0 falls
// back to the mixed port, so with mixed 7890, port 7891 and socks-port 0 the result is 7890, 7891,
// 7890.
TEST(CorePorts, ListenPortsByKind) {
    using P = state::CoreListenPorts;
    struct Case {
        const char* yaml;
        std::optional<P> ports;
    };
    const Case cases[] = {
        {"mixed-port: 7890\n", P{7890, 7890, 7890}},
        {"mixed-port: 7890\nport: 7891\nsocks-port: 0\n", P{7890, 7891, 7890}},
        {"port: 8080\nsocks-port: 1080\n", P{0, 8080, 1080}},
        {"external-controller: 127.0.0.1:9090\n", std::nullopt},
        {"not: [yaml\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(listen_ports_of(c.yaml), c.ports) << c.yaml;
}

// Parses the text, lets apply_vpn_dns change the document in place and returns it as text again.
// EXPECT is used because the ASSERT macros of GoogleTest only work in functions that return void.
std::string with_vpn_dns(const std::string& text) {
    auto doc = utils::yaml::parse(text);
    EXPECT_TRUE(doc.ok()) << text;
    apply_vpn_dns(doc.value());
    return utils::yaml::emit(doc.value()).value();
}

TEST(ApplyVpnDns, PromotesCompletesOrAddsTheDnsSection) {
    const std::string default_dns =
        "dns:\n  enable: true\n  listen: '0.0.0.0:1053'\n  enhanced-mode: fake-ip\n  fake-ip-range: '198.18.0.1/16'\n"
        "  default-nameserver:\n  - '223.5.5.5'\n  - '119.29.29.29'\n  - '8.8.8.8'\n"
        "  nameserver:\n  - '223.5.5.5'\n  - '119.29.29.29'\n  - '8.8.8.8'\n";
    // Key order shows how each result is made. A key that is already there keeps its place and a
    // missing one is appended, listen before enable. A "dns" that is no mapping is replaced by the
    // default at top level, but accepted unchanged when it comes from the mixin.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The mixin's section replaces the top-level one in place; the last key takes mixin's place.
        {"a: 1\nmixin:\n  dns:\n    ipv6: false\nb: 2\ndns:\n  enable: false\nc: 3\n",
         "a: 1\nc: 3\nb: 2\ndns:\n  ipv6: false\n  listen: '0.0.0.0:1053'\n  enable: true\n"},
        // Without a top-level section the completed one is appended, then moves into mixin's place.
        {"mixin:\n  dns:\n    listen: 127.0.0.1:53\nmode: rule\n",
         "dns:\n  listen: 127.0.0.1:53\n  enable: true\nmode: rule\n"},
        // A mixin "dns" that is no mapping is taken as it is.
        {"mixin:\n  dns: off\nz: 1\n", "dns: off\nz: 1\n"},
        // An existing section keeps its listen and gets enable true, nothing else.
        {"dns:\n  listen: 127.0.0.1:1053\n  enable: false\n  ipv6: true\n",
         "dns:\n  listen: 127.0.0.1:1053\n  enable: true\n  ipv6: true\n"},
        {"dns:\n  nameserver: [1.1.1.1]\n",
         "dns:\n  nameserver:\n  - 1.1.1.1\n  listen: '0.0.0.0:1053'\n  enable: true\n"},
        // No section, or one that is no mapping: the default section, in place or at the end.
        {"mode: rule\n", "mode: rule\n" + default_dns},
        {"dns: none\nmode: rule\n", default_dns + "mode: rule\n"},
        // A mixin without "dns" is left alone.
        {"mixin:\n  tun: {}\ndns:\n  enable: false\n",
         "mixin:\n  tun: {}\ndns:\n  enable: true\n  listen: '0.0.0.0:1053'\n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(with_vpn_dns(in), out) << in;

    // Anything but a mapping stays as it is.
    EXPECT_EQ(with_vpn_dns("- a\n- b\n"), "- a\n- b\n");
    EXPECT_EQ(with_vpn_dns("just text\n"), "just text\n");
}

TEST(FastestNode, TheFirstUrlTestGroupWithAChoiceWins) {
    const auto& groups = fastest_node_groups();
    ASSERT_EQ(groups.size(), 5u);
    // The name is pinned byte by byte because it goes to the controller as part of the URL. One
    // lost or changed byte would ask for a different group and get a 404.
    EXPECT_EQ(groups[0].size(), 19u);
    EXPECT_EQ(groups[0], "\xE2\x99\xA5\xEF\xB8\x8F \xE8\x87\xAA\xE5\x8A\xA8\xE9\x80\x89\xE6\x8B\xA9");

    struct Case {
        const char* name;
        std::map<std::string, std::string> groups;  // name -> reply body; others 404
        std::optional<FastestNode> expected;
        std::size_t requests;
    };
    const std::string heart = groups[0];
    // The request counts fix the search order: "自动选择" is second, "auto" third and "url-test"
    // fifth, and the search stops at the first hit. The delay is that of the last history entry,
    // so 80 followed by 0 gives 0. Only the spellings "URLTest" and "url-test" count as the type.
    const std::vector<Case> cases = {
        {"a select group first, then a url-test group",
         {{heart, R"({"name":"x","type":"Selector","history":[],"now":"HK"})"},
          {"自动选择",
           R"({"name":"自动选择","type":"URLTest","history":[{"time":"t","delay":80},{"time":"u","delay":0}],"now":"JP"})"}},
         FastestNode{"JP", 0u, "自动选择"},
         2},
        {"empty history gives no delay",
         {{"auto", R"({"name":"auto","type":"url-test","history":[],"now":"SG"})"}},
         FastestNode{"SG", std::nullopt, "auto"},
         3},
        {"a url-test group without a choice is skipped",
         {{"Auto", R"({"name":"Auto","type":"URLTest","history":[]})"},
          {"url-test", R"({"name":"url-test","type":"URLTest","history":[],"now":"US"})"}},
         FastestNode{"US", std::nullopt, "url-test"},
         5},
        {"a group that fails to decode is skipped", {{"auto", "not json"}}, std::nullopt, 5},
        {"other spellings of the type do not count",
         {{"auto", R"({"name":"a","type":"urltest","history":[],"now":"x"})"}},
         std::nullopt,
         5},
    };
    for (const auto& c : cases) {
        FakeController controller([&](const SeenRequest& r) -> Reply {
            for (const auto& [name, body] : c.groups) {
                // Names are encoded with the client's own function, so a group matches only when
                // the search encodes its name in the same way.
                if (r.target == "/proxies/" + core::encode_path_segment(name)) return {200, body};
            }
            return {404, R"({"message":"Resource not found"})"};
        });
        EXPECT_EQ(find_fastest_node(core::CoreApiClient::create(controller.url(), std::nullopt)), c.expected) << c.name;
        // More requests than expected would mean the search went on after a hit, fewer that it
        // gave up at a group it should have skipped.
        EXPECT_EQ(controller.seen().size(), c.requests) << c.name;
    }

    // A measured 0 stays 0 and an unknown delay becomes null, so the two remain distinct for the
    // reader of the JSON. With no node at all the whole value is null.
    EXPECT_EQ(fastest_node_json(FastestNode{"JP", 0u, "auto"}).dump(), R"({"name":"JP","delay":0,"group":"auto"})");
    EXPECT_EQ(fastest_node_json(FastestNode{"JP", std::nullopt, "auto"}).dump(),
              R"({"name":"JP","delay":null,"group":"auto"})");
    EXPECT_TRUE(fastest_node_json(std::nullopt).is_null());
}

}  // namespace
}  // namespace tavrel::commands
