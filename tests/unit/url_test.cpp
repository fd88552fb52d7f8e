// The address parser against Node's built-in WHATWG URL over the table in tests/fixtures/url
// (made by make_cases.mjs there): the same href, or both refuse. Where libidn2's IDNA 2008 rules
// are stricter than Node's, the case is listed below with the reason.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "utils/url.hpp"

namespace tavrel::utils {
namespace {

// Inputs Node accepts and we refuse, each with the reason.
const std::map<std::string, std::string> kKnownDifferences = {
    {"http://%E2%98%83.net/", "IDNA 2008 (libidn2) has no symbols such as the snowman in host names"},
    {"http://☃.net/", "IDNA 2008 (libidn2) has no symbols such as the snowman in host names"},
    {"http://xn--ls8h.la/", "an A-label that decodes to an emoji is refused by IDNA 2008 (libidn2)"},
    {"http://xn--abc-.de/", "an A-label that decodes to plain ASCII is not a valid A-label (UTS 46 since 15.1)"},
};

// This function returns a value, so the fatal ASSERT macros cannot be used in it. A missing or
// broken file instead makes parse(), called with exceptions off, return a discarded value, and the
// caller's is_object() check stops the test there.
nlohmann::json load_cases() {
    const char* source = std::getenv("TAVREL_SOURCE_DIR");
    std::filesystem::path file =
        std::filesystem::path(source != nullptr ? source : ".") / "tests/fixtures/url/url_cases.json";
    std::ifstream in(file);
    EXPECT_TRUE(in.good()) << file << " (set TAVREL_SOURCE_DIR to the source tree)";
    return nlohmann::json::parse(in, nullptr, false);
}

TEST(UrlParser, AgreesWithNodeOnEveryCaseOfTheTable) {
    const nlohmann::json table = load_cases();
    ASSERT_TRUE(table.is_object());
    // The lower bound keeps a truncated or empty table from passing as full agreement.
    ASSERT_GE(table["cases"].size(), 300u);
    int compared = 0;
    for (const auto& c : table["cases"]) {
        const std::string input = c["input"];
        auto ours = parse_url(input);
        // A listed input must still be refused. Once the parser accepts it, the test fails, so an
        // outdated entry cannot stay in the list unnoticed. These inputs are not counted as
        // compared.
        if (kKnownDifferences.count(input) != 0) {
            EXPECT_FALSE(ours.ok()) << "listed as a difference but now agrees: " << input;
            continue;
        }
        ++compared;
        // A null href means that Node refused the input. The failure message may call value()
        // because gtest evaluates it only when the expectation fails, which is exactly when a
        // parsed value exists.
        if (c["href"].is_null()) {
            EXPECT_FALSE(ours.ok()) << nlohmann::json(input).dump() << " parsed as " << ours.value().href();
        } else if (!ours.ok()) {
            // This records the failure without leaving the loop, so one run reports all
            // mismatches. dump() prints the input as a JSON string, which makes control characters
            // in it visible.
            ADD_FAILURE() << nlohmann::json(input).dump() << " refused (" << url_error_text(ours.error())
                          << "), Node: " << c["href"].get<std::string>();
        } else {
            EXPECT_EQ(ours.value().href(), c["href"].get<std::string>()) << nlohmann::json(input).dump();
        }
    }
    // Skipped differences do not count here, so with all four of them in the table it needs at
    // least 304 cases.
    EXPECT_GE(compared, 300);
}

TEST(UrlParser, FailureTextsNameTheCause) {
    // Several inputs sit just past a limit: 65536 is one above the highest port and 256 one above
    // the highest IPv4 part. In "0xg.1" the last label is a number, so the whole host is read as
    // IPv4 and fails on "0xg". "[1::2::3]" has two "::" where one is allowed.
    const std::pair<const char*, const char*> cases[] = {
        {"example.com", "relative URL without a base"},
        {"www.example.com/pay", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://user@/x", "empty host"},
        {"http://xn--a/", "invalid international domain name"},
        {"http://h:65536/", "invalid port number"},
        {"http://h:8a/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://0xg.1/", "invalid IPv4 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://a<b/", "invalid domain character"},
        {"foo://a b/", "invalid domain character"},
    };
    for (auto [input, text] : cases) {
        auto r = parse_url(input);
        ASSERT_FALSE(r.ok()) << input;
        EXPECT_EQ(url_error_text(r.error()), text) << input;
    }
}

TEST(UrlParser, PartsOfAnAddress) {
    // One address exercises the normalising steps together: scheme and host become lower case,
    // "/a/../b" collapses to "/b", and query and fragment are stored without their "?" and "#".
    auto r = parse_url("HTTPS://u:p@Example.COM:8443/a/../b?q=1#f");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().scheme, "https");
    EXPECT_EQ(r.value().host, "example.com");
    EXPECT_EQ(r.value().port, 8443);
    EXPECT_EQ(r.value().path, "/b");
    EXPECT_EQ(r.value().query, "q=1");
    EXPECT_EQ(r.value().fragment, "f");
    // The redacted form keeps the port, since it is not the default one for https, and drops
    // "u:p@", the query and the fragment.
    EXPECT_EQ(r.value().redacted(), "https://example.com:8443/b");
    // Without an authority the host is an absent optional, not an empty string.
    EXPECT_FALSE(parse_url("about:blank").value().host.has_value());
}

TEST(UrlParser, LogFormDropsCredentialsQueryAndFragment) {
    EXPECT_EQ(url_for_log("https://pay.example.com/checkout?trade_no=1&sign=x#top"),
              "https://pay.example.com/checkout");
    EXPECT_EQ(url_for_log("https://u:secret@h/x?token=1"), "https://h/x");
    // Relative text has no scheme and does not parse without a base, yet it must not leak its
    // token into a log: what follows the path is cut off here too.
    EXPECT_EQ(url_for_log("pay.html?token=abc#x"), "pay.html");
    EXPECT_EQ(url_for_log("about:blank"), "about:blank");
}

}  // namespace
}  // namespace tavrel::utils
