// The published-copy codec the stand-in serves and client tests reuse: base64 both ways as strictly
// as a copy is read, and every variant failing (or not) where its name says.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "remote_config_codec.hpp"

namespace {

namespace codec = tavrel::standins::panel;
using ojson = nlohmann::ordered_json;

TEST(RemoteConfigCodec, Base64RoundTripsAndRefusesWhatAStrictReaderRefuses) {
    for (const std::string& bytes :
         std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\xff\x00\x10", 3)}) {
        const std::string text = codec::base64_encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        ASSERT_EQ(codec::base64_decode_strict(text), bytes) << text;
    }
    EXPECT_EQ(codec::base64_encode("hello"), "aGVsbG8=");
    for (const char* bad : {"aGVsbG8", "aGVsbG8==", "aGV=bG8=", "aGVsbG9=", "aGVs bG8=", "aGVsbG8=\n"})
        EXPECT_FALSE(codec::base64_decode_strict(bad)) << bad;
    // A copy may carry white space around its text, not inside it.
    EXPECT_EQ(codec::decode_published_copy("  aGVsbG8=\r\n"), "hello");
}

TEST(RemoteConfigCodec, EachVariantIsAcceptedOrRefusedAsItsNameSays) {
    const std::vector<std::string> domains = {"http://127.0.0.1:1", "http://127.0.0.1:2"};
    const auto variants = codec::published_variants(domains);
    ASSERT_EQ(variants.size(), 10u);
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        const auto text = codec::decode_published_copy(v.body);
        if (v.name == "not-base64") {
            EXPECT_FALSE(text);
            continue;
        }
        ASSERT_TRUE(text);
        const ojson doc = ojson::parse(*text, nullptr, false);
        if (v.name == "not-utf8" || v.name == "not-json") {
            EXPECT_TRUE(doc.is_discarded());
            continue;
        }
        ASSERT_FALSE(doc.is_discarded());
        const ojson& domain = doc.is_array() ? doc[0] : doc["domain"];
        if (v.name == "empty-domains") {
            EXPECT_TRUE(domain.empty());
            EXPECT_FALSE(v.valid);
        } else if (v.name == "null-api-path") {
            EXPECT_TRUE(doc["api_path"].is_null());
            EXPECT_FALSE(v.valid);
        } else {
            EXPECT_TRUE(v.valid);
            EXPECT_EQ(domain, ojson(domains));
        }
    }
    const ojson array =
        ojson::parse(*codec::decode_published_copy(codec::find_published_variant(domains, "config-array")->body));
    ASSERT_EQ(array.size(), 9u);  // the nine fields in their order
    EXPECT_EQ(array[5], "api/v1");
    EXPECT_FALSE(codec::find_published_variant(domains, "nothing"));
    EXPECT_EQ(codec::join_link_list({"a", "b"}), "a|b");
}

}  // namespace
