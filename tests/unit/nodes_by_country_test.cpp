// Nodes grouped by the country their names suggest: the keyword table's precedence, the matching's
// lower case, the YAML types of names and ports, and a realistic subscription's whole answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/config_files.hpp"
#include "config/countries.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"

namespace tavrel::config {
namespace {

namespace fs = std::filesystem;

// Locates a fixture from TAVREL_SOURCE_DIR or, when that is unset, by climbing three levels from
// this source file: its folder, then tests, then the root. If the compiler was given a relative
// path, the fallback depends on the working directory.
fs::path fixture(const char* name) {
    const char* src = std::getenv("TAVREL_SOURCE_DIR");
    fs::path root = src ? fs::path(src) : fs::path(__FILE__).parent_path().parent_path().parent_path();
    return root / "tests" / "fixtures" / name;
}

TEST(DetectCountry, TableOrderDecidesNotThePlaceInTheName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"日本-香港", "HK"},
        {"hk01", "HK"},
        {"Hong Kong 02", "HK"},
        {"HongKong 01", "NG"},
        {"Los Angeles", "ES"},
        {"Auto Select", "SE"},
        {"Seoul", "SE"},
        {"Macau", "CA"},
        {"London", "OTHER"},
        {"澳门", "OTHER"},
        {"Unknown", "NO"},
        {"迪拜 01", "AE"},
        {"Dubai", "AE"},
        {"UK London", "GB"},
        {"JAPAN", "JP"},
        {"\xE2\x84\xAA"
         "enya",
         "KE"},
        {"\xC4\xB0ran", "OTHER"},
        {"", "OTHER"},
    };
    for (const auto& [name, code] : cases) EXPECT_EQ(detect_country(name).code, code) << name;

    EXPECT_EQ(detect_country("沙特 01"), (CountryGuess{"SA", "沙特阿拉伯", "\U0001F1F8\U0001F1E6"}));
    EXPECT_EQ(detect_country("Saudi"), detect_country("沙特"));
    EXPECT_EQ(detect_country("中国"), (CountryGuess{"CN", "中国", "\U0001F1E8\U0001F1F3"}));
    EXPECT_EQ(detect_country("nowhere?"), detect_country("Unknown")) << "n, o in a row";
    EXPECT_EQ(detect_country("~~"), (CountryGuess{"OTHER", "其他", "\U0001F310"}));
}

TEST(LowerForMatching, AsciiAndTheTwoCodePointsThatBecomeAscii) {
    EXPECT_EQ(lower_for_matching("HK \xC4\xB0 \xE2\x84\xAA \xC3\x89"), "hk i\xCC\x87 k \xC3\x89");
}

TEST(GroupNodesByCountry, RealisticSubscriptionMatchesTheFixtureAnswer) {
    const std::string text = utils::read_file(fixture("nodes_subscription.yaml")).value();
    auto grouped = commands::group_nodes_by_country(text);
    ASSERT_TRUE(grouped.ok()) << grouped.error();
    const auto expected = nlohmann::ordered_json::parse(utils::read_file(fixture("nodes_by_country.json")).value());
    const auto answer = utils::json::to_ordered_json(grouped.value());
    EXPECT_EQ(answer, expected) << answer.dump(2);
    // Key order as the page reads it.
    EXPECT_EQ(answer.begin().key(), "countries");
}

// An empty list is a valid subscription with zero totals. A missing or non-list proxies, a root
// that is no mapping and an empty text all share one refusal, while YAML that does not parse gets
// its own prefix.
TEST(GroupNodesByCountry, EmptyListsAndRefusals) {
    auto empty = commands::group_nodes_by_country("proxies: []\n");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(utils::json::to_ordered_json(empty.value()).dump(),
              R"({"countries":[],"nodesByCountry":{},"totalCount":0,"protocolStats":[]})");

    for (const char* text : {"proxies: {a: 1}\n", "proxies: text\n", "- a\n", "", "rules: []\n"}) {
        auto r = commands::group_nodes_by_country(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), "订阅中没有节点") << text;
    }
    auto broken = commands::group_nodes_by_country("proxies: [unclosed\n");
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(broken.error().starts_with("解析订阅失败: ")) << broken.error();

    // A tagged document and list are looked through; a tagged text name stays a text.
    auto tagged = commands::group_nodes_by_country("--- !doc\nproxies: !list\n  - {name: !!str 12, port: 443}\n");
    ASSERT_TRUE(tagged.ok()) << tagged.error();
    // The name 12 contains no keyword, so its group is OTHER; the untagged port still reads as a
    // number.
    const auto& other = tagged.value().nodes_by_country.at(0);
    EXPECT_EQ(other.first, "OTHER");
    EXPECT_EQ(other.second.at(0).name, "12");
    EXPECT_EQ(other.second.at(0).port, 443);
}

}  // namespace
}  // namespace tavrel::config
