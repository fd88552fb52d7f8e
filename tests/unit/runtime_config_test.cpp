// runtime.yaml from sub.yaml: the custom rules in their places, the controller made private, and
// the failures that leave an earlier runtime.yaml alone.
#include "config/runtime_config.hpp"

#include <gtest/gtest.h>

#include "config/mihomo.hpp"
#include "core_test_support.hpp"
#include "utils/yaml.hpp"

namespace tavrel::config {
namespace {

using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;
namespace yaml = utils::yaml;

std::vector<std::string> rules_of(const std::string& text) {
    auto doc = yaml::parse(text);
    EXPECT_TRUE(doc.ok()) << text;
    std::vector<std::string> out;
    for (const auto& item : doc.value().find("rules")->items()) out.push_back(item.text());
    return out;
}

TEST(CustomRules, DeletePrependAndAppendBeforeTheFirstMatchRule) {
    struct Case {
        const char* name;
        std::vector<std::string> rules;
        CustomRules custom;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"around the subscription's rules",
         {"DOMAIN,a.com,P", "MATCH,P"},
         {{"DOMAIN,first.com,DIRECT"}, {"DOMAIN,last.com,DIRECT"}, {}},
         {"DOMAIN,first.com,DIRECT", "DOMAIN,a.com,P", "DOMAIN,last.com,DIRECT", "MATCH,P"}},
        {"no match rule: append at the end", {"DOMAIN,a.com,P"}, {{}, {"X,1,P", "Y,2,P"}, {}}, {"DOMAIN,a.com,P", "X,1,P", "Y,2,P"}},
        {"delete only touches the subscription's lines",
         {"DOMAIN,ads.com,REJECT", "DOMAIN-SUFFIX,ads.com,REJECT", "DOMAIN,b.com,P"},
         {{"DOMAIN,ads.com,DIRECT"}, {}, {"ads.com"}},
         {"DOMAIN,ads.com,DIRECT", "DOMAIN,b.com,P"}},
        {"an empty fragment deletes every text line", {"A,1,P", "B,2,P"}, {{}, {}, {""}}, {}},
        {"a prepended match rule takes the appended lines in front of it",
         {"A,1,P"},
         {{"MATCH,DIRECT"}, {"Z,9,P"}, {}},
         {"Z,9,P", "MATCH,DIRECT", "A,1,P"}},
    };
    for (const auto& c : cases) {
        yaml::Node rules = yaml::Node::sequence();
        for (const auto& r : c.rules) rules.push_back(yaml::Node::string(r));
        apply_custom_rules(rules, c.custom);
        std::vector<std::string> got;
        for (const auto& item : rules.items()) got.push_back(item.text());
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(CustomRules, FileFormsAndFailures) {
    TempDir data;
    EXPECT_EQ(load_custom_rules(data.path()).value(), CustomRules{}) << "no file: three empty lists";
    const std::vector<std::pair<std::string, std::optional<CustomRules>>> cases = {
        {R"({"prepend":["a"],"append":["b"],"delete":["c"]})", CustomRules{{"a"}, {"b"}, {"c"}}},
        {R"({"prepend":[],"append":["b"],"extra":1})", CustomRules{{}, {"b"}, {}}},
        {R"([["a"],["b"]])", CustomRules{{"a"}, {"b"}, {}}},
        {R"({"prepend":[]})", std::nullopt},
        {R"({"prepend":[1],"append":[]})", std::nullopt},
        {R"({"prepend":[],"prepend":[],"append":[]})", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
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
    write_text(data.path() / "sub.yaml",
               "mixed-port: 7890\nexternal-controller: 0.0.0.0:9097\nsecret: ''\nexternal-controller-unix: /tmp/x.sock\n"
               "proxies:\n  - {name: '123', type: ss, server: a, port: 1, cipher: aes-128-gcm, password: \"0123\"}\n"
               "rules:\n  - DOMAIN,ads.example,REJECT\n  - MATCH,DIRECT\n");
    write_text(data.path() / "custom_rules.json", R"({"prepend":["DOMAIN,me.example,DIRECT"],"append":[],"delete":["ads"]})");

    ASSERT_TRUE(generate_runtime_config_in(data.path()).ok());
    const std::string runtime = read_text(data.path() / "runtime.yaml");
    EXPECT_EQ(rules_of(runtime), (std::vector<std::string>{"DOMAIN,me.example,DIRECT", "MATCH,DIRECT"}));

    auto doc = yaml::parse(runtime).value();
    const std::string secret = controller_secret_in(data.path()).value();
    EXPECT_EQ(doc.find("secret")->text(), secret);
    EXPECT_TRUE(doc.find("external-controller")->text().starts_with("127.0.0.1:"));
    EXPECT_EQ(doc.find("external-controller-unix"), nullptr);
    // The subscription's values keep their types.
    const yaml::Node& proxy = doc.find("proxies")->items()[0];
    EXPECT_EQ(proxy.find("name")->scalar_type(), yaml::ScalarType::String);
    EXPECT_EQ(proxy.find("password")->text(), "0123");
    EXPECT_EQ(proxy.find("password")->scalar_type(), yaml::ScalarType::String);
}

TEST(GenerateRuntimeConfig, FailuresLeaveTheEarlierFileAlone) {
    TempDir data;
    EXPECT_EQ(generate_runtime_config_in(data.path()).error(), "Subscription config not found");

    write_text(data.path() / "runtime.yaml", "old: true\n");
    write_text(data.path() / "sub.yaml", "a: [unclosed\n");
    auto bad = generate_runtime_config_in(data.path());
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().starts_with("Failed to parse subscription config: ")) << bad.error();

    write_text(data.path() / "sub.yaml", "a: &a [*a]\n");
    EXPECT_FALSE(generate_runtime_config_in(data.path()).ok());

    write_text(data.path() / "sub.yaml", std::string("rules: [\"\xff\"]\n"));
    auto not_utf8 = generate_runtime_config_in(data.path());
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_TRUE(not_utf8.error().starts_with("Failed to read subscription config: ")) << not_utf8.error();
    EXPECT_EQ(read_text(data.path() / "runtime.yaml"), "old: true\n");

    // A malformed custom rules file counts as none; a document without rules is still written.
    write_text(data.path() / "custom_rules.json", "{");
    write_text(data.path() / "sub.yaml", "mode: rule\n");
    ASSERT_TRUE(generate_runtime_config_in(data.path()).ok());
    EXPECT_EQ(yaml::parse(read_text(data.path() / "runtime.yaml")).value().find("mode")->text(), "rule");
}

}  // namespace
}  // namespace tavrel::config
