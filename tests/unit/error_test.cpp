// The error codes, their categories and the structured CommandError form.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Every row goes through the same four checks: position, code, category name and a display text
// that is not empty. The wording of the display text is left open, so it can change without
// touching this table.
TEST(AppErrorCodes, EveryVariantHasItsCodeAndCategory) {
    using K = AppError::Kind;
    struct Case {
        K kind;
        const char* code;
        const char* category;
    };
    // Row order is part of the check, because a row's index must equal position(). K::Network
    // stands at index 10, so its position must be 10; a kind inserted in the middle shifts each
    // row after it.
    const std::vector<Case> cases = {
        {K::CoreSpawn, "E1001", "core"},
        {K::CoreNotFound, "E1002", "core"},
        {K::CoreProcess, "E1003", "core"},
        {K::PermissionDenied, "E2001", "permission"},
        {K::PermissionIo, "E2002", "permission"},
        {K::ElevationRequired, "E2003", "permission"},
        {K::ElevationCancelled, "E2004", "permission"},
        {K::RuntimeUnavailable, "E3001", "runtime"},
        {K::CoreStartTimeout, "E3002", "runtime"},
        {K::Runtime, "E3003", "runtime"},
        {K::Network, "E4001", "network"},
        {K::Connection, "E4002", "network"},
        {K::Http, "E4003", "network"},
        {K::Api, "E4004", "network"},
        {K::SessionExpired, "E4005", "network"},
        {K::Timeout, "E4006", "network"},
        {K::AllLinksFailed, "E4007", "network"},
        {K::NoEndpoint, "E4008", "network"},
        {K::ConfigParse, "E5001", "config"},
        {K::Validation, "E5002", "config"},
        {K::ConfigRead, "E5003", "config"},
        {K::MobileOnly, "E6001", "mobile"},
        {K::VpnPermission, "E6002", "mobile"},
        {K::BrowserWindow, "E7001", "browser"},
        {K::BrowserNotOpen, "E7002", "browser"},
        {K::BrowserNavigation, "E7003", "browser"},
        {K::BrowserScript, "E7004", "browser"},
        {K::ProxyUnavailable, "E7005", "browser"},
    };
    // Stops here when a kind was added without a row or a row without a kind, since the index
    // comparison below would then be misleading.
    ASSERT_EQ(cases.size(), static_cast<std::size_t>(AppError::kVariantCount));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        AppError e = AppError::make(cases[i].kind, "x", "y");
        EXPECT_EQ(e.position(), static_cast<int>(i));
        EXPECT_EQ(e.code(), cases[i].code) << i;
        EXPECT_EQ(category_name(e.category()), cases[i].category) << i;
        EXPECT_FALSE(e.display().empty()) << i;
    }
}

TEST(CommandErrorJson, RecordHasItsKeysInOrderWithoutBlanksAndTheTimeOfConversion) {
    const AppError expired = AppError::session_expired();
    const auto ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The two clock readings bracket the conversion, while the error itself was built earlier. A
    // timestamp taken at construction would fall below the lower bound unless both landed in the
    // same millisecond.
    const auto before = ms();
    const std::string text = serialize_command_error(expired);
    const auto after = ms();

    // rfind with start position 0 can match only at the very beginning, so this is a prefix test;
    // otherwise it yields npos.
    EXPECT_EQ(text.rfind("{\"code\":\"E4005\",\"category\":\"network\",\"message\":", 0), 0u) << text;
    // ordered_json keeps the keys as they stand in the text. Plain json would sort them and put
    // "category" before "code".
    const ordered_json parsed = ordered_json::parse(text);
    EXPECT_EQ(parsed.dump(), text) << "the text is compact";
    std::vector<std::string> keys;
    for (const auto& [k, v] : parsed.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "category", "message", "details", "timestamp"}));
    EXPECT_EQ(parsed["message"], expired.message());
    EXPECT_EQ(parsed["details"], expired.display());
    // Must hold before the get calls below, which would throw on a string and silently truncate a
    // float.
    ASSERT_TRUE(parsed["timestamp"].is_number_integer());
    EXPECT_GE(parsed["timestamp"].get<std::int64_t>(), before);
    EXPECT_LE(parsed["timestamp"].get<std::int64_t>(), after);
    EXPECT_EQ(text.back(), '}');
}

TEST(CommandErrorJson, QuotesBackslashesAndControlCharactersStayValidJson) {
    // The space after \x1f is needed: a hex escape takes in as many hex digits as follow, so the
    // "e" of "end" would otherwise become part of it.
    const std::string nasty = "say \"hi\" \\ path\nline\ttab\x01\x1f end";
    const std::string text = serialize_command_error(AppError::api(nasty));
    const json parsed = json::parse(text);  // throws if the escaping were wrong
    EXPECT_EQ(parsed["message"], nasty);    // the panel's refusal text is the message
    EXPECT_NE(parsed["details"].get<std::string>().find(nasty), std::string::npos);
    // JSON allows no raw control characters inside strings, so the newline and \x01 may appear
    // only in escaped form.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find('\x01'), std::string::npos);
}

}  // namespace
}  // namespace tavrel
