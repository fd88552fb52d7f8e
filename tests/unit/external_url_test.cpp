// open_external_url: what reaches the system's opener, and what is refused before it.
#include "commands/external_url.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace tavrel;

// The scheme check answers first: the address with a leading space also breaks the character rule,
// yet it must be refused for its scheme.
TEST(OpenExternalUrl, OnlyPlainWebAddressesReachTheOpener) {
    const std::string scheme = "Invalid URL: must start with http:// or https://";
    const std::string plain = "Invalid URL: contains a space or control character";
    struct Case {
        std::string url;
        std::string refusal;  // empty: opened
    };
    const std::vector<Case> cases = {
        {"https://pay.example/checkout?order=1#top", ""},
        {"http://", ""},  // the scheme check alone decides; the opener reports the rest
        {"HTTPS://pay.example/", scheme},
        {" https://pay.example/", scheme},
        {"alipay://pay", scheme},
        {"https://x/\r\nX: y", plain},
        {"https://ex ample.com", plain},
        {"https://x/\ty", plain},
        {std::string("https://x/\0y", 11), plain},
        {"https://x/\x7f", plain},
        {"https://x/\n", plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A fresh recorder for each case: a refused address must leave it empty, an accepted one
        // must be its single, unchanged entry.
        platform::RecordingUrlOpener opener;
        auto r = commands::open_external_url(opener, c.url);
        if (c.refusal.empty()) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(opener.opened(), std::vector<std::string>{c.url});
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.refusal);
            EXPECT_TRUE(opener.opened().empty());
        }
    }
}

}  // namespace
