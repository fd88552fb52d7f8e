// Text from outside into nlohmann trees: the depth bound is counted outside strings only and is
// checked before a tree exists.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "utils/json_external.hpp"

namespace {

using namespace tavrel::utils::json;

TEST(JsonExternal, DepthIsCountedOutsideStringsOnly) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool deeper;
    };
    const std::vector<Case> cases = {
        {"[]", 1, false},
        {"[[]]", 1, true},
        {R"({"a":{"b":[1]}})", 3, false},
        {R"({"a":{"b":[1]}})", 2, true},
        {R"(["[[[[", "{{{{"])", 1, false},
        {R"(["\"[[[["])", 1, false},         // an escaped quote does not end the string
        {R"(["\\", [[]]])", 2, true},        // an escaped backslash does
        {"]]]][[", 2, false},                // closers first never go below zero
        {std::string(300, '['), 256, true},  // broken text is still refused by depth
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(nests_deeper_than(c.text, c.limit), c.deeper);
    }
}

TEST(JsonExternal, ParsesWithinTheBoundAndRefusesBeyondIt) {
    const std::string within = std::string(256, '[') + std::string(256, ']');
    auto ok = parse_external_ordered(within);
    ASSERT_TRUE(ok.ok()) << ok.error();

    for (std::size_t depth : {257u, 100'000u}) {
        SCOPED_TRACE(depth);
        auto deep = parse_external(std::string(depth, '[') + std::string(depth, ']'));
        ASSERT_FALSE(deep.ok());
        EXPECT_EQ(deep.error(), "nesting is deeper than 256 levels");
    }
    auto broken = parse_external("{\"a\":");
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
}

}  // namespace
