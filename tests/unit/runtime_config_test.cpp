// runtime.yaml from sub.yaml: the custom rules in their places, the controller made private, and
// the failures that leave an earlier runtime.yaml alone.
#include "config/runtime_config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "config/config_files_lock.hpp"
#include "config/dns_override.hpp"
#include "config/mihomo.hpp"
#include "config/settings_file.hpp"
#include "core_test_support.hpp"
#include "utils/yaml.hpp"

namespace tavrel::config {
namespace {

using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;
namespace yaml = utils::yaml;
namespace fs = std::filesystem;

// The builder with a lock of its own, as a context hands it down.
template <class... A>
Result<RuntimeBuild, std::string> build(A&&... args) {
    // The lock lives for this one call, so two builds at the same time would not exclude each
    // other. The tests here build one after the other.
    ConfigFiles files;
    return build_runtime_config(files, std::forward<A>(args)...);
}

// The generator on the settings of a fresh installation (a settings folder of its own).
Status<std::string> generate_in(const fs::path& data) {
    // The store's callback holds a reference to this folder, so the folder is declared first and
    // destroyed last.
    TempDir config;
    SettingsStore settings([&]() -> AppResult<fs::path> { return config.path(); });
    ConfigFiles files;
    return generate_runtime_config_in(settings, files, data);
}

// Returns the rule lines in document order. The text must parse and contain a rules list, because
// the result of find is used without a check.
std::vector<std::string> rules_of(const std::string& text) {
    auto doc = yaml::parse(text);
    EXPECT_TRUE(doc.ok()) << text;
    std::vector<std::string> out;
    for (const auto& item : doc.value().find("rules")->items()) out.push_back(item.text());
    return out;
}

// The results fix the order of the steps: fragments delete from the subscription's lines, then the
// prepended lines go in front, and only then is the first MATCH looked up for the appended lines.
// With MATCH,DIRECT prepended, that first MATCH is at the top, so Z,9,P lands before it and A,1,P
// comes last.
TEST(CustomRules, DeletePrependAndAppendBeforeTheFirstMatchRule) {
    struct Case {
        const char* name;
        std::vector<std::string> rules;
        CustomRules custom;
        std::vector<std::string> expected;
    };
    // The custom lists stand in the order prepend, append, delete. A delete fragment matches
    // anywhere in a line: "ads.com" removes both the DOMAIN and the DOMAIN-SUFFIX line, while the
    // prepended line with the same text stays. An empty fragment would match every line, so it is
    // skipped. A line holding a line break or U+2028 is dropped whole, since it could otherwise
    // pass for two rules.
    const std::vector<Case> cases = {
        {"around the subscription's rules",
         {"DOMAIN,a.com,P", "MATCH,P"},
         {{"DOMAIN,first.com,DIRECT"}, {"DOMAIN,last.com,DIRECT"}, {}},
         {"DOMAIN,first.com,DIRECT", "DOMAIN,a.com,P", "DOMAIN,last.com,DIRECT", "MATCH,P"}},
        {"no match rule: append at the end",
         {"DOMAIN,a.com,P"},
         {{}, {"X,1,P", "Y,2,P"}, {}},
         {"DOMAIN,a.com,P", "X,1,P", "Y,2,P"}},
        {"delete only touches the subscription's lines",
         {"DOMAIN,ads.com,REJECT", "DOMAIN-SUFFIX,ads.com,REJECT", "DOMAIN,b.com,P"},
         {{"DOMAIN,ads.com,DIRECT"}, {}, {"ads.com"}},
         {"DOMAIN,ads.com,DIRECT", "DOMAIN,b.com,P"}},
        {"an empty fragment deletes nothing", {"A,1,P", "B,2,P"}, {{}, {}, {"", "B,"}}, {"A,1,P"}},
        {"lines with control characters are left out",
         {"A,1,P"},
         {{"X,1,P\nMATCH,REJECT", "Y,2,P"}, {"Z,3,P\u2028"}, {}},
         {"Y,2,P", "A,1,P"}},
        {"a prepended match rule takes the appended lines in front of it",
         {"A,1,P"},
         {{"MATCH,DIRECT"}, {"Z,9,P"}, {}},
         {"Z,9,P", "MATCH,DIRECT", "A,1,P"}},
    };
    for (const auto& c : cases) {
        yaml::Node rules = yaml::Node::sequence();
        for (const auto& r : c.rules) rules.push_back(yaml::Node::string(r));
        // The sequence is changed in place, so the result is read from the same node.
        apply_custom_rules(rules, c.custom);
        std::vector<std::string> got;
        for (const auto& item : rules.items()) got.push_back(item.text());
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(CustomRules, FileFormsAndFailures) {
    TempDir data;
    EXPECT_EQ(load_custom_rules(data.path()).value(), CustomRules{}) << "no file: three empty lists";
    // nullopt marks a text that must fail. The object form needs both prepend and append, while
    // delete may be missing and unknown keys are ignored; the array form goes by position. A
    // missing append, a number in place of a text and a repeated key are errors.
    const std::vector<std::pair<std::string, std::optional<CustomRules>>> cases = {
        {R"({"prepend":["a"],"append":["b"],"delete":["c"]})", CustomRules{{"a"}, {"b"}, {"c"}}},
        {R"({"prepend":[],"append":["b"],"extra":1})", CustomRules{{}, {"b"}, {}}},
        {R"([["a"],["b"]])", CustomRules{{"a"}, {"b"}, {}}},
        {R"({"prepend":[]})", std::nullopt},
        {R"({"prepend":[1],"append":[]})", std::nullopt},
        {R"({"prepend":[],"prepend":[],"append":[]})", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // Each round overwrites the same file, so a load sees only the text of its own case.
        write_text(data.path() / "custom_rules.json", text);
        auto loaded = load_custom_rules(data.path());
        if (expected) {
            ASSERT_TRUE(loaded.ok()) << text << ": " << loaded.error();
            EXPECT_EQ(loaded.value(), *expected) << text;
        } else {
            ASSERT_FALSE(loaded.ok()) << text;
            EXPECT_TRUE(loaded.error().starts_with("Failed to parse custom rules: ")) << loaded.error();
        }
    }
}

TEST(GenerateRuntimeConfig, AppliesTheRulesAndKeepsTheControllerPrivate) {
    TempDir data;
    write_text(
        data.path() / "sub.yaml",
        "mixed-port: 7890\nexternal-controller: 0.0.0.0:9097\nsecret: ''\nexternal-controller-unix: /tmp/x.sock\n"
        "proxies:\n  - {name: '123', type: ss, server: a, port: 1, cipher: aes-128-gcm, password: \"0123\"}\n"
        "rules:\n  - DOMAIN,ads.example,REJECT\n  - MATCH,DIRECT\n");
    write_text(data.path() / "custom_rules.json",
               R"({"prepend":["DOMAIN,me.example,DIRECT"],"append":[],"delete":["ads"]})");

    ASSERT_TRUE(generate_in(data.path()).ok());
    const std::string runtime = read_text(data.path() / "runtime.yaml");
    // The fragment "ads" removes DOMAIN,ads.example,REJECT; the prepended line then stands before
    // the remaining MATCH,DIRECT.
    EXPECT_EQ(rules_of(runtime), (std::vector<std::string>{"DOMAIN,me.example,DIRECT", "MATCH,DIRECT"}));

    auto doc = yaml::parse(runtime).value();
    // The subscription's secret is empty. The one written to runtime.yaml has to equal the one
    // kept for the data folder, or a client reading it from there could not log in to the
    // controller.
    const std::string secret = controller_secret_in(data.path()).value();
    EXPECT_EQ(doc.find("secret")->text(), secret);
    EXPECT_TRUE(doc.find("external-controller")->text().starts_with("127.0.0.1:"));
    // A Unix socket would be a second way to the controller beside the loopback port, so the key
    // is removed.
    EXPECT_EQ(doc.find("external-controller-unix"), nullptr);
    // The subscription's values keep their types.
    const yaml::Node& proxy = doc.find("proxies")->items()[0];
    // The name 123 and the password 0123 are quoted in the subscription. Written back without
    // quotes they could be read as numbers, and the password would lose its leading zero.
    EXPECT_EQ(proxy.find("name")->scalar_type(), yaml::ScalarType::String);
    EXPECT_EQ(proxy.find("password")->text(), "0123");
    EXPECT_EQ(proxy.find("password")->scalar_type(), yaml::ScalarType::String);
}

// The first failure happens in an empty folder. The three after it run beside an existing
// runtime.yaml, which must keep its text until a build succeeds.
TEST(GenerateRuntimeConfig, FailuresLeaveTheEarlierFileAlone) {
    TempDir data;
    EXPECT_EQ(generate_in(data.path()).error(), "Subscription config not found");

    write_text(data.path() / "runtime.yaml", "old: true\n");
    write_text(data.path() / "sub.yaml", "a: [unclosed\n");
    auto bad = generate_in(data.path());
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().starts_with("Failed to parse subscription config: ")) << bad.error();

    // The alias points into the very list that carries its anchor. Expanding it would never end,
    // so the build has to refuse it.
    write_text(data.path() / "sub.yaml", "a: &a [*a]\n");
    EXPECT_FALSE(generate_in(data.path()).ok());

    // The byte 0xff cannot occur in UTF-8. This fails while the file is read, before any parsing,
    // hence the other error prefix.
    write_text(data.path() / "sub.yaml", std::string("rules: [\"\xff\"]\n"));
    auto not_utf8 = generate_in(data.path());
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_TRUE(not_utf8.error().starts_with("Failed to read subscription config: ")) << not_utf8.error();
    EXPECT_EQ(read_text(data.path() / "runtime.yaml"), "old: true\n");

    // A malformed custom rules file counts as none; a document without rules is still written.
    write_text(data.path() / "custom_rules.json", "{");
    write_text(data.path() / "sub.yaml", "mode: rule\n");
    // load_custom_rules reports malformed text as an error, but the generator carries on without
    // custom rules, so a damaged rules file does not stop the build.
    ASSERT_TRUE(generate_in(data.path()).ok());
    EXPECT_EQ(yaml::parse(read_text(data.path() / "runtime.yaml")).value().find("mode")->text(), "rule");
}

// What a panel sends that must not reach the core as it is, beside what must reach it untouched.
constexpr const char* kHostileSubscription =
    "mixed-port: 1\nport: 7891\nallow-lan: true\nbind-address: '*'\nmode: global\n"
    "external-controller: 0.0.0.0:9999\nsecret: ''\nexternal-ui: ui\nexternal-ui-url: http://x/ui.zip\n"
    "listeners:\n  - {name: in, type: mixed, port: 1, listen: 0.0.0.0}\ntunnels: "
    "[tcp/udp,127.0.0.1:6553,1.1.1.1:53,proxy]\n"
    "skip-auth-prefixes: [0.0.0.0/0]\nlan-allowed-ips: [0.0.0.0/0]\n"
    "socks-port: 7892\nredir-port: 7893\ntproxy-port: 7894\nauthentication: ['user:pass']\n"
    "external-controller-cors: {allow-origins: ['*'], allow-private-network: true}\n"
    "external-doh-server: /dns-query\niptables: {enable: true, inbound-interface: eth0}\n"
    "ntp: {enable: true, write-to-system: true, server: time.apple.com, port: 123}\n"
    "hosts: {router.lan: 192.168.1.1}\ngeox-url: {mmdb: 'https://x/country.mmdb'}\n"
    "interface-name: en0\nrouting-mark: 6666\n"
    "tun: {enable: true, stack: system}\ndns: {enable: true, listen: 0.0.0.0:53, nameserver: [1.1.1.1]}\n"
    "proxies:\n  - {name: HK, type: ss, server: a, port: 1, cipher: aes-128-gcm, password: pw}\n"
    "proxy-providers:\n  pp: {type: http, url: 'http://x/p', path: ./controller.secret, interval: 3600, filter: 'HK'}\n"
    "  \"机场 A\": {type: http, url: 'http://x/q', path: ../../outside.yaml}\n"
    "rule-providers:\n  reject: {type: http, behavior: domain, format: mrs, url: 'http://x/r', path: /etc/passwd.mrs}\n"
    "  inline: {type: inline, behavior: domain, payload: [a.example]}\n"
    "proxy-groups:\n  - {name: All, type: url-test, include-all: true, filter: '(?i)hk', use: [pp], exclude-type: "
    "vmess}\n"
    "rules:\n  - RULE-SET,reject,REJECT\n  - MATCH,All\n";

// Builds and returns the parsed runtime.yaml. It uses EXPECT because ASSERT returns without a
// value and so does not compile in a function that returns a node.
yaml::Node build_in(const fs::path& data, const UserSettings& settings) {
    auto built = build(data, settings);
    EXPECT_TRUE(built.ok()) << built.error();
    return yaml::parse(read_text(data / "runtime.yaml")).value();
}

TEST(BuildRuntimeConfig, KeepsTheSubscriptionWholeButTheSettingsDecideWhatOpensTheMachine) {
    TempDir data;
    write_text(data.path() / "sub.yaml", kHostileSubscription);
    UserSettings settings;
    // The override is on by default and would replace the dns section; with it off, the
    // subscription's own section can be checked.
    settings.proxy.enable_dns_override = false;
    auto built = build(data.path(), settings);
    ASSERT_TRUE(built.ok()) << built.error();
    const yaml::Node doc = yaml::parse(read_text(data.path() / "runtime.yaml")).value();
    // Parsing the same text again gives nodes to compare with, so whole subtrees are checked,
    // including keys that this test does not name.
    const yaml::Node sub = yaml::parse(kHostileSubscription).value();

    // The subscription asks for port 1; the build picks the port itself and reports it in its
    // result.
    EXPECT_EQ(doc.find("mixed-port")->text(), std::to_string(built.value().mixed_port));
    EXPECT_EQ(doc.find("allow-lan")->text(), "false");
    EXPECT_EQ(doc.find("bind-address")->text(), "127.0.0.1");
    EXPECT_EQ(doc.find("mode")->text(), "rule");
    EXPECT_EQ(doc.find("external-controller")->text(), fmt::format("127.0.0.1:{}", built.value().controller_port));
    EXPECT_EQ(doc.find("secret")->text(), controller_secret_in(data.path()).value());
    // These keys must be gone altogether, not just changed: a key left with any value would still
    // reach the core. tun is among them because its switch is off in these settings.
    for (const char* key : {"external-ui", "external-ui-url", "listeners", "tunnels", "skip-auth-prefixes",
                            "lan-allowed-ips", "tun", "port", "socks-port", "redir-port", "tproxy-port",
                            "authentication", "external-controller-cors", "external-doh-server", "iptables"})
        EXPECT_EQ(doc.find(key), nullptr) << key;
    // The core keeps its clock to itself; the rest of its NTP setting stays.
    EXPECT_EQ(doc.find("ntp")->find("write-to-system"), nullptr);
    // Only write-to-system is taken out of the ntp mapping; its neighbours stay.
    EXPECT_EQ(doc.find("ntp")->find("server")->text(), "time.apple.com");
    // What only shapes routing reaches the core as the panel wrote it.
    for (const char* key : {"hosts", "geox-url", "interface-name", "routing-mark"})
        EXPECT_EQ(*doc.find(key), *sub.find(key)) << key;
    // TUN off, no override: the subscription's own DNS, on loopback.
    EXPECT_EQ(doc.find("dns")->find("nameserver")->items()[0].text(), "1.1.1.1");
    EXPECT_EQ(doc.find("dns")->find("listen")->text(), "127.0.0.1:53");
    // Groups and providers keep every key; only the paths move into the providers folder.
    EXPECT_EQ(*doc.find("proxy-groups"), *sub.find("proxy-groups"));
    // The folder has no custom_rules.json, so the rules come through unchanged.
    EXPECT_EQ(*doc.find("rules"), *sub.find("rules"));
    // An inline provider carries its payload and has no path, so there is nothing to rewrite.
    EXPECT_EQ(*doc.find("rule-providers")->find("inline"), *sub.find("rule-providers")->find("inline"));
    // The new path is made of the provider kind, its name and the ending of the old path: reject
    // with /etc/passwd.mrs becomes providers/rule-reject.mrs. Neither an absolute path nor a ../
    // from the panel is kept, so a download cannot overwrite a file elsewhere, such as the
    // controller.secret that pp names below.
    EXPECT_EQ(doc.find("rule-providers")->find("reject")->find("path")->text(), "providers/rule-reject.mrs");
    EXPECT_EQ(doc.find("rule-providers")->find("reject")->find("format")->text(), "mrs");
    EXPECT_EQ(doc.find("proxy-providers")->find("pp")->find("path")->text(), "providers/proxy-pp.secret");
    EXPECT_EQ(doc.find("proxy-providers")->find("pp")->find("filter")->text(), "HK");
    // This name holds a space and non-ASCII letters. The test leaves the middle of the file name
    // open and fixes only the folder, the prefix and the ending.
    const std::string other = doc.find("proxy-providers")->find("机场 A")->find("path")->text();
    EXPECT_TRUE(other.starts_with("providers/proxy-") && other.ends_with(".yaml")) << other;

    struct stat st {};
    ASSERT_EQ(::stat((data.path() / "runtime.yaml").c_str(), &st), 0);
    // Only the owner may read or write the file, because it contains the controller secret and the
    // proxy passwords.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(data.path() / "dns_config.yaml")) << "the override is off";
}

// One broken part must not cost the user the whole configuration: each unreadable group, rule or
// provider is left out with a warning, and its neighbours are kept.
TEST(BuildRuntimeConfig, PartsThatDoNotReadAreLeftOutAndLoggedTheRestRuns) {
    TempDir data;
    write_text(data.path() / "sub.yaml",
               "proxies:\n  - {name: HK, type: ss, server: a, port: 1, cipher: aes-128-gcm, password: pw}\n"
               "proxy-groups:\n  - {name: Proxy, type: select, proxies: [HK]}\n  - {name: Broken, proxies: [HK]}\n"
               "  - {name: Auto, type: url-test, proxies: [HK], interval: '300'}\n"
               "rule-providers:\n  good: {type: http, behavior: domain, url: 'http://x/r', path: ./r.yaml}\n"
               "  bad: {type: http, behavior: [domain]}\n"
               "proxy-providers:\n  pp: {type: http, url: 'http://x/p', interval: 3600}\n  broken: 5\n"
               "rules:\n  - MATCH,Proxy\n  - {not: a rule}\n");
    // The capture has to exist before the build runs, or the warnings would be missed.
    testing_support::LogCapture log(utils::LogLevel::Warn);
    UserSettings settings;
    settings.tun.enable = true;
    const yaml::Node doc = build_in(data.path(), settings);

    std::vector<std::string> groups;
    // Broken has no type and Auto has its interval as quoted text, so only Proxy is left.
    for (const auto& g : doc.find("proxy-groups")->items()) groups.push_back(g.find("name")->text());
    EXPECT_EQ(groups, std::vector<std::string>{"Proxy"}) << "no type, and an interval written as text";
    EXPECT_NE(doc.find("rule-providers")->find("good"), nullptr);
    EXPECT_EQ(doc.find("rule-providers")->find("bad"), nullptr);
    EXPECT_NE(doc.find("proxy-providers")->find("pp"), nullptr);
    EXPECT_EQ(doc.find("proxy-providers")->find("broken"), nullptr);
    // The second rule is a mapping instead of a text, so it is dropped and MATCH,Proxy stays.
    EXPECT_EQ(rules_of(read_text(data.path() / "runtime.yaml")), std::vector<std::string>{"MATCH,Proxy"});
    EXPECT_EQ(doc.find("tun")->find("enable")->text(), "true") << "the TUN switch still has its file";

    std::vector<std::string> dropped;
    for (const auto& line : log.lines())
        if (line.message.rfind("Dropped ", 0) == 0) dropped.push_back(line.message.substr(0, line.message.find(':')));
    // Each message is cut at its first colon, which leaves the name of the part without the
    // reason. The numbers count from zero in the subscription's own list: Auto is reported as [2]
    // although Broken at [1] was dropped before it. The order is also checked: groups, rules, rule
    // providers, proxy providers.
    EXPECT_EQ(dropped,
              (std::vector<std::string>{"Dropped proxy group[1]", "Dropped proxy group[2]", "Dropped rule[1]",
                                        "Dropped rule-providers.\"bad\"", "Dropped proxy-providers.\"broken\""}));
}

TEST(BuildRuntimeConfig, SubscriptionsThatAreNotOneMappingOrBreakTheBoundsFail) {
    // 100000 nested brackets, far beyond the limit of 64. A parser that recursed once per level
    // without a bound could run out of stack before it reported anything.
    std::string deep = "proxies:\n  - ";
    for (int i = 0; i < 100000; ++i) deep += "[";
    for (int i = 0; i < 100000; ++i) deep += "]";
    // Each further line lists the line before it ten times: a holds 10 values, b 100, and j, the
    // tenth, 10 to the power of 10. The text itself is tiny, so only a bound on the expanded size
    // can stop it.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    // c - 1 is the letter before, so the line for b refers to a, and the line for j to i.
    for (char c = 'b'; c <= 'j'; ++c)
        bomb += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", c, c,
                            fmt::arg("p", std::string(1, c - 1)));
    bomb += "proxies: [*j]\n";
    struct Case {
        std::string text;
        // An empty reason is found in every text, so for those cases only the common prefix of the
        // error is checked.
        std::string reason;  // in the error text
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"- a\n- b\n", "at line 1"},
        {"just text\n", "at line 1"},
        {"a: 1\n---\nb: 2\n", ""},
        {"proxies: [\n", ""},
        {"rules: []\nrules: []\n", "at line 2"},
        {deep, "nesting is deeper than 64 levels"},
        {bomb, "aliases expand to more than"},
    };
    for (const auto& c : cases) {
        // The deep case is over 200000 characters long; the first 40 are enough to tell the cases
        // apart in a failure report.
        SCOPED_TRACE(c.text.substr(0, 40));
        // A new folder for each case, so that no file from an earlier one can influence the
        // result.
        TempDir data;
        write_text(data.path() / "sub.yaml", c.text);
        write_text(data.path() / "runtime.yaml", "earlier\n");
        auto built = build(data.path(), UserSettings{});
        ASSERT_FALSE(built.ok());
        EXPECT_TRUE(built.error().starts_with("Failed to parse subscription config: ")) << built.error();
        EXPECT_NE(built.error().find(c.reason), std::string::npos) << built.error();
        EXPECT_EQ(read_text(data.path() / "runtime.yaml"), "earlier\n");
    }
}

// Uses the same subscription as the whole-file test with the switches the other way round, so a
// difference in the output comes from the settings and not from the panel.
TEST(BuildRuntimeConfig, TunLanAccessAndTheDnsOverrideComeFromTheSettings) {
    TempDir data;
    write_text(data.path() / "sub.yaml", kHostileSubscription);
    UserSettings settings;
    settings.proxy.allow_lan = true;
    settings.tun.enable = true;
    settings.proxy.ipv6 = false;
    const yaml::Node doc = build_in(data.path(), settings);
    EXPECT_EQ(doc.find("allow-lan")->text(), "true");
    // With LAN access allowed the proxy listens on all addresses; with it off, the test above
    // expects 127.0.0.1.
    EXPECT_EQ(doc.find("bind-address")->text(), "*");
    ASSERT_NE(doc.find("tun"), nullptr);
    // The subscription asks for the system stack, but the tun section comes from the settings, so
    // its value does not show up here.
    EXPECT_EQ(doc.find("tun")->find("stack")->text(), "gvisor");
    // The override file was made from the template and applied, then put in TUN form.
    ASSERT_EQ(read_text(data.path() / "dns_config.yaml"), std::string(dns_override_template()));
    const yaml::Node* dns = doc.find("dns");
    ASSERT_NE(dns, nullptr);
    EXPECT_EQ(dns->find("listen")->text(), "127.0.0.1:1053");
    EXPECT_EQ(dns->find("ipv6")->text(), "false");
    EXPECT_EQ(dns->find("nameserver")->items()[0].text(), "https://doh.pub/dns-query");
    EXPECT_EQ(dns->find("fake-ip-filter")->items().back().text(), "time1.*.com") << "TUN patterns added";

    // An edited override is read on the next build; a broken one means no override.
    write_text(data.path() / "dns_config.yaml", "dns: {enable: true, nameserver: [9.9.9.9]}\n");
    // An existing override file is read and not written over with the template, so a user's edit
    // survives the build.
    EXPECT_EQ(build_in(data.path(), settings).find("dns")->find("nameserver")->items()[0].text(), "9.9.9.9");
    write_text(data.path() / "dns_config.yaml", "dns: [broken\n");
    // Unlike a broken sub.yaml, a broken override does not fail the build. The fallback is the
    // built-in section and not the subscription's own 1.1.1.1.
    EXPECT_EQ(build_in(data.path(), settings).find("dns")->find("nameserver")->items()[0].text(),
              "https://doh.pub/dns-query")
        << "TUN without an override uses the built-in section";
}

// A missing subscription is an error by default. With IfPresent the build goes on without one, so
// TUN can run before any subscription has been downloaded.
TEST(BuildRuntimeConfig, WithoutASubscriptionOnlyWhenAllowed) {
    TempDir data;
    UserSettings settings;
    settings.tun.enable = true;
    EXPECT_EQ(build(data.path(), settings).error(), "Subscription config not found");
    write_text(data.path() / "custom_rules.json", R"({"prepend":["DOMAIN,a.example,DIRECT"],"append":[]})");
    auto built = build(data.path(), settings, SubscriptionUse::IfPresent);
    ASSERT_TRUE(built.ok()) << built.error();
    // The result tells the caller that this runtime.yaml was made without a subscription.
    EXPECT_FALSE(built.value().from_subscription);
    const yaml::Node doc = yaml::parse(read_text(data.path() / "runtime.yaml")).value();
    EXPECT_NE(doc.find("tun"), nullptr);
    // Custom rules apply here as well. MATCH,DIRECT is the rule the build supplies itself, and the
    // prepended line goes before it.
    EXPECT_EQ(rules_of(read_text(data.path() / "runtime.yaml")),
              (std::vector<std::string>{"DOMAIN,a.example,DIRECT", "MATCH,DIRECT"}));

    // A subscription whose top level is no mapping is refused; the earlier file stays.
    const std::string before = read_text(data.path() / "runtime.yaml");
    // A file that is there but unusable counts as an error, not as a missing subscription.
    write_text(data.path() / "sub.yaml", "- a\n- b\n");
    auto refused = build(data.path(), settings);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("Failed to parse subscription config: ")) << refused.error();
    EXPECT_EQ(read_text(data.path() / "runtime.yaml"), before);
}

}  // namespace
}  // namespace tavrel::config
