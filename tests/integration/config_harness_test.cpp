// The custom-rules and configuration commands as the page reaches them, against the stand-in core:
// a core started on its default file reloads the runtime file built from the subscription, the
// custom rules land around the subscription's rules with exactly one forced reload each, the core
// reports them, and the settings (TUN, LAN access) hold in every rebuilt file.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/default_ports_lock.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"
#include "support/ports.hpp"
#include "support/standin_core.hpp"
#include "utils/yaml.hpp"

namespace {

using testing_support::DefaultPortsLock;

namespace fs = std::filesystem;
namespace yaml = tavrel::utils::yaml;
using nlohmann::json;
using tavrel::testing::free_port;
using tavrel::testing::HarnessOptions;
using tavrel::testing::HarnessProcess;
using tavrel::testing::read_text;
using tavrel::testing::standin_core_path;
using tavrel::testing::StandinCoreFolder;
using tavrel::testing::TempDir;
using tavrel::testing::write_text;

// Takes only lines closed by a line break: "a\nb" gives just "a", so a line still being written is
// not counted. A file that does not exist gives an empty list, which for the reload log means no
// reload so far.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::string text = fs::exists(file) ? read_text(file) : std::string();
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

// Reads the file afresh on each call. A node from an earlier call does not follow a rebuild, so
// the test fetches a new one after each change it wants to see.
yaml::Node runtime_of(const HarnessProcess& h) {
    auto doc = yaml::parse(read_text(h.data_dir() / "runtime.yaml"));
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? std::move(doc).value() : yaml::Node();
}

// A document without "rules" gives an empty list, which then fails the comparison with the
// expected rules instead of crashing.
std::vector<std::string> rules_in(const yaml::Node& doc) {
    std::vector<std::string> out;
    if (const yaml::Node* rules = doc.find("rules")) {
        for (const auto& r : rules->items()) out.push_back(r.text());
    }
    return out;
}

// Asks without an Authorization header, so a controller guarded by a secret answers 401. No answer
// at all gives nullopt, which keeps a wrong port apart from a refused request.
std::optional<int> status_without_secret(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(std::chrono::seconds(2));
    auto res = c.Get("/version");
    if (!res) return std::nullopt;
    return res->status;
}

// One harness goes through the whole life of the configuration: default file, first subscription,
// custom rules, refused rules, reset, TUN, restart. The reload log is never cleared, so the
// expected number of lines grows from step to step.
TEST(ConfigThroughHarness, CustomRulesRebuildReloadOnceAndKeepTheSettings) {
    // Its core's configuration takes ports from the default ranges (see DefaultPortsLock).
    DefaultPortsLock turn;
    StandinCoreFolder core;
    HarnessProcess h(HarnessOptions{core.args(), {}});
    ASSERT_GT(h.port(), 0) << h.first_line();
    const fs::path data = h.data_dir();
    // These two ports go into the settings, while the default file and the subscription name
    // others. Finding them in runtime.yaml later shows that the settings won.
    const int mixed = free_port(), controller = free_port();
    ASSERT_TRUE(h.invoke("patch_settings",
                         json{{"patch", {{"proxy", {{"mixed_port", mixed}, {"controller_port", controller}}}}}})
                    .contains("ok"));

    // No subscription yet: the core runs on its default file, with the data folder as its home.
    write_text(data / "mihomo" / "config.yaml", "mixed-port: " + std::to_string(free_port()) +
                                                    "\nexternal-controller: 127.0.0.1:" + std::to_string(free_port()) +
                                                    "\nsecret: test-secret\n");
    EXPECT_EQ(h.invoke("get_custom_rules")["ok"], json::parse(R"({"prepend":[],"append":[],"delete":[]})"));
    // There is no subscription to build a runtime file from, so the rules are refused, even an
    // empty set.
    EXPECT_EQ(
        h.invoke("save_custom_rules", json{{"rules", {{"prepend", json::array()}, {"append", json::array()}}}})["err"],
        "Subscription config not found");
    // The core has to be running on its default file here, because the save below must move a live
    // core over to runtime.yaml.
    ASSERT_EQ(h.invoke("start_core")["ok"]["running"], true);

    // A first subscription, of the kind that would open the machine if taken as it came.
    const fs::path reloads = data / "reloads.log";
    // The top part holds keys that the built file must replace or drop, from the ports and
    // allow-lan to the listeners. x-standin has to come through, since only this file names the
    // reload log that the checks read.
    write_text(data / "sub.yaml",
               "mixed-port: 0\nallow-lan: true\nbind-address: '*'\n"
               "external-controller: 0.0.0.0:" +
                   std::to_string(free_port()) +
                   "\nsecret: ''\n"
                   "external-ui: ui\nlisteners:\n  - {name: open, type: mixed, port: " +
                   std::to_string(free_port()) +
                   ", listen: 0.0.0.0}\n"
                   "x-standin: {reload-log: " +
                   reloads.string() +
                   "}\n"
                   "proxies:\n"
                   "  - {name: HK 01, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: \"0123\"}\n"
                   "proxy-groups:\n"
                   "  - {name: Proxy, type: select, proxies: [HK 01], include-all: true, filter: 'HK'}\n"
                   "rule-providers:\n"
                   "  steal: {type: http, behavior: domain, url: 'http://127.0.0.1:1/x', path: ./controller.secret, "
                   "format: yaml}\n"
                   "rules:\n  - DOMAIN,ads.example,REJECT\n  - DOMAIN-SUFFIX,example.org,Proxy\n  - MATCH,Proxy\n");

    // "ads.example" is just part of a rule line and still removes that rule. The empty entry must
    // remove nothing: taken as a piece of text to search for, it would match every line.
    const json custom = {{"prepend", {"DOMAIN,first.example,DIRECT"}},
                         {"append", {"DOMAIN,last.example,DIRECT"}},
                         {"delete", {"ads.example", ""}}};
    json saved = h.invoke("save_custom_rules", json{{"rules", custom}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    EXPECT_EQ(saved["ok"], nullptr);
    // Comparing the whole list checks three things at once: one reload, a forced one, and the
    // built file as its target.
    EXPECT_EQ(lines_of(reloads), std::vector<std::string>{"force " + (data / "runtime.yaml").string()});
    EXPECT_EQ(h.invoke("get_custom_rules")["ok"], custom);

    yaml::Node runtime = runtime_of(h);
    // The appended rule lands before MATCH, not after it. MATCH takes whatever reaches it, so a
    // rule behind it would never apply.
    EXPECT_EQ(rules_in(runtime),
              (std::vector<std::string>{"DOMAIN,first.example,DIRECT", "DOMAIN-SUFFIX,example.org,Proxy",
                                        "DOMAIN,last.example,DIRECT", "MATCH,Proxy"}));
    EXPECT_EQ(runtime.find("allow-lan")->text(), "false");
    EXPECT_EQ(runtime.find("bind-address")->text(), "127.0.0.1");
    EXPECT_EQ(runtime.find("external-controller")->text(), "127.0.0.1:" + std::to_string(controller));
    EXPECT_EQ(runtime.find("mixed-port")->text(), std::to_string(mixed));
    // A null pointer means that the key is gone from the file, not that it is empty.
    EXPECT_EQ(runtime.find("listeners"), nullptr);
    EXPECT_EQ(runtime.find("external-ui"), nullptr);
    // TUN is still off in the settings, so there is no section for it. The same lookup is repeated
    // after TUN is switched on.
    EXPECT_EQ(runtime.find("tun"), nullptr);
    // The subscription asked for ./controller.secret. The path is replaced by one under providers/
    // named after the provider, so the download cannot land on a file of the subscription's
    // choosing.
    EXPECT_EQ(runtime.find("rule-providers")->find("steal")->find("path")->text(), "providers/rule-steal.secret");
    EXPECT_EQ(runtime.find("proxy-groups")->items()[0].find("include-all")->text(), "true");
    struct stat st {};
    ASSERT_EQ(::stat((data / "runtime.yaml").c_str(), &st), 0);
    // The mask leaves only the permission bits of st_mode; 0600 lets the owner read and write and
    // nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "runtime.yaml holds the controller secret";

    // The running core reports the rules it now uses, in order.
    json rules = h.invoke("get_rules");
    ASSERT_TRUE(rules["ok"].is_array()) << rules.dump();
    std::vector<std::string> payloads;
    for (const auto& r : rules["ok"]) payloads.push_back(r["payload"].get<std::string>());
    // MATCH has no payload, so the fourth entry is an empty text.
    EXPECT_EQ(payloads, (std::vector<std::string>{"first.example", "example.org", "last.example", ""}));
    json stats = h.invoke("get_rule_stats");
    EXPECT_EQ(stats["ok"]["total"], 4);

    // A rule line with a line break never reaches the core.
    json broken =
        h.invoke("save_custom_rules",
                 json{{"rules", {{"prepend", {"DOMAIN,a.example,DIRECT\nMATCH,REJECT"}}, {"append", json::array()}}}});
    // Written out as it came, this single entry would become two rules, the second being
    // MATCH,REJECT. It is refused before anything changes: the log still has one line and the
    // stored rules are the earlier ones.
    ASSERT_TRUE(broken.contains("err")) << broken.dump();
    EXPECT_NE(broken["err"].get<std::string>().find("control character"), std::string::npos);
    EXPECT_EQ(lines_of(reloads).size(), 1u);
    EXPECT_EQ(h.invoke("get_custom_rules")["ok"], custom) << "the refused rules were not stored";

    // Reset gives back the subscription's own rules.
    EXPECT_EQ(h.invoke("reset_custom_rules")["ok"], nullptr);
    EXPECT_EQ(lines_of(reloads).size(), 2u);
    // The deleted ads.example rule is back, so the delete list works on the built file and leaves
    // the subscription itself alone.
    EXPECT_EQ(rules_in(runtime_of(h)), (std::vector<std::string>{"DOMAIN,ads.example,REJECT",
                                                                 "DOMAIN-SUFFIX,example.org,Proxy", "MATCH,Proxy"}));
    EXPECT_FALSE(fs::exists(data / "custom_rules.json"));

    // With TUN on in the settings, a rebuild keeps TUN and its DNS section.
    ASSERT_TRUE(h.invoke("patch_settings", json::parse(R"({"patch":{"tun":{"enable":true}}})")).contains("ok"));
    ASSERT_EQ(h.invoke("save_custom_rules", json{{"rules", custom}})["ok"], nullptr);
    // The patch and the save together add one line, from two to three, so changing the TUN setting
    // did not reload the core by itself.
    EXPECT_EQ(lines_of(reloads).size(), 3u);
    runtime = runtime_of(h);
    // ASSERT, because the next line follows the pointer; the same goes for "dns" below.
    ASSERT_NE(runtime.find("tun"), nullptr);
    EXPECT_EQ(runtime.find("tun")->find("enable")->text(), "true");
    ASSERT_NE(runtime.find("dns"), nullptr);
    EXPECT_EQ(runtime.find("dns")->find("enhanced-mode")->text(), "fake-ip");
    EXPECT_EQ(runtime.find("dns")->find("listen")->text(), "127.0.0.1:1053");
    EXPECT_TRUE(fs::exists(data / "dns_config.yaml"));

    json info = h.invoke("get_current_config_info");
    EXPECT_EQ(info["ok"], (json{{"activeConfig", (data / "runtime.yaml").string()},
                                {"usingRuntime", true},
                                {"hasSubscription", true},
                                {"hasCustomRules", true}}));

    // A restart runs the built file, never the subscription itself: our controller, our secret.
    ASSERT_EQ(h.invoke("restart_core")["ok"]["running"], true);
    // A 401 proves two things: the core listens on the port from the settings, and it wants a
    // secret although the subscription set an empty one.
    EXPECT_EQ(status_without_secret(controller), 401);
    EXPECT_EQ(h.invoke("check_core_alive")["ok"], true);
    EXPECT_EQ(h.terminate(), 0);
}

// Runs on a fresh data folder and never starts a core, so it takes neither the core folder nor the
// ports lock.
TEST(ConfigThroughHarness, PathsWithoutASubscription) {
    HarnessProcess h;
    ASSERT_GT(h.port(), 0);
    json paths = h.invoke("get_app_paths");
    EXPECT_EQ(paths["ok"], (json{{"configDir", h.config_dir().string()},
                                 {"dataDir", h.data_dir().string()},
                                 {"mihomoConfigDir", (h.data_dir() / "mihomo").string()}}));
    // The whole object is compared, so a missing field fails and so does an extra one.
    EXPECT_EQ(
        h.invoke("get_current_config_info")["ok"],
        (json{
            {"activeConfig", "none"}, {"usingRuntime", false}, {"hasSubscription", false}, {"hasCustomRules", false}}));
    EXPECT_EQ(h.invoke("get_nodes_grouped_by_country")["err"], "订阅文件不存在");
    EXPECT_EQ(h.terminate(), 0);
}

}  // namespace
