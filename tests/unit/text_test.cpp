/*
 * Checks the text helpers: base64, time stamps and dates, HTTP phrases, quoting, UTF-8 validity
 * and short durations. The tests are mainly tables of input and expected output walked by a loop,
 * so a new case is usually a new row. Outputs are compared exactly, error texts included, which
 * makes a change of wording or digits show up here. The tests share no data; the date test changes
 * the process-wide `TZ` variable, through a guard that puts it back.
 */
#include "utils/text.hpp"

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace tavrel::utils {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// Sets an environment variable for the life of the guard and puts the old value back after.
using tavrel::testing::ScopedEnv;

// ---- base64 ----------------------------------------------------------------------------------

TEST(TextBase64, EncodesAndDecodesKnownVectors) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // "f" is 0x66, or 01100110: the first six bits give 25, "Z", and the other two, filled up with
    // zeros, give 32, "g", then two "=" complete the group. The rows with bytes 0xff and 0xfb
    // reach the last two symbols, "+" and "/". The `s` suffix keeps the zero byte, which would
    // otherwise end the text.
    const std::vector<Case> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\0"s, "AA=="},
        {"\xff\xfe\xfd"s, "//79"},
        {"\xfb\xff"s, "+/8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text) << c.text;
        auto decoded = base64_decode(c.text);
        ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().message();
        EXPECT_EQ(decoded.value(), c.bytes) << c.text;
    }
}

TEST(TextBase64, RoundTripsEveryLengthAndByte) {
    // A fixed seed gives the same bytes on each run and platform, so a failure can be repeated.
    std::mt19937 rng(7);
    // Lengths 0 to 199 go through the three possible remainders modulo 3, and so through zero, one
    // and two padding signs.
    for (std::size_t len = 0; len < 200; ++len) {
        std::string bytes(len, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng() & 0xff);
        const auto text = base64_encode(bytes);
        ASSERT_EQ(text.size() % 4, 0u);
        auto back = base64_decode(text);
        ASSERT_TRUE(back.ok()) << text;
        ASSERT_EQ(back.value(), bytes);
    }
    std::string out = "prefix:";
    // The append form must keep what the string already holds.
    base64_encode_append("foo", out);
    EXPECT_EQ(out, "prefix:Zm9v");
}

TEST(TextBase64, RejectsAnythingNotCanonical) {
    using K = Base64Error::Kind;
    // Rows that give just a kind leave the offset and symbol at their defaults, and these are
    // compared as well. So padding and length errors must not carry a position.
    struct Case {
        std::string text;
        Base64Error expected;
    };
    // A single left-over symbol holds 6 bits, less than a byte, so "Z" is a length error and not a
    // padding one, with or without "=". In "Zh==" the "h" is 33, or 100001; its low four bits
    // belong to no byte and must be zero. In "Zm9=" the "9" is 61, or 111101, and its low two bits
    // are the ones that must be zero. Offsets count from 0.
    const std::vector<Case> cases = {
        {"Zg", {K::InvalidPadding}},  // padding left out
        {"Zm8", {K::InvalidPadding}},
        {"Zg=", {K::InvalidPadding}},    // one "=" short
        {"Zg===", {K::InvalidPadding}},  // one "=" too many
        {"Zm9v====", {K::InvalidPadding}},
        {"=", {K::InvalidPadding}},
        {"Z", {K::InvalidLength}},
        {"Zm9vY", {K::InvalidLength}},
        {"Z===", {K::InvalidLength}},
        {"Zh==", {K::InvalidLastSymbol, 1, 'h'}},  // low bits set after the last whole byte
        {"Zm9=", {K::InvalidLastSymbol, 2, '9'}},
        {"Zg==Zg==", {K::InvalidByte, 2, '='}},  // padding in the middle
        {"Zm=v", {K::InvalidByte, 2, '='}},
        {"Zm 9v", {K::InvalidByte, 2, ' '}},  // no whitespace
        {"Zm9v\n", {K::InvalidByte, 4, '\n'}},
        {"Zm-_", {K::InvalidByte, 2, '-'}},  // the URL-safe alphabet is another encoding
        {"Zm9\xc3\xa9", {K::InvalidByte, 3, 0xc3}},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.expected) << c.text << ": " << r.error().message();
    }
}

TEST(TextBase64, ErrorMessages) {
    // The symbol is printed as its decimal byte value: 32 is the space and 104 is "h". The padding
    // text has no full stop, unlike the others.
    EXPECT_EQ(base64_decode("Zm 9v").error().message(), "Invalid symbol 32, offset 2.");
    EXPECT_EQ(base64_decode("Z").error().message(), "Invalid input length.");
    EXPECT_EQ(base64_decode("Zg").error().message(), "Invalid padding");
    EXPECT_EQ(base64_decode("Zh==").error().message(), "Invalid last symbol 104, offset 1.");
}

// ---- time stamps -----------------------------------------------------------------------------

TEST(TextRfc3339, FixedDigitsTruncate) {
    const SystemTime t = sys_days{2025y / January / 31} + 8h + 5min + 9s + 123456789ns;
    // The last nanosecond of the year: rounding up at any digit count would carry through to 2026.
    const SystemTime late = sys_days{2025y / December / 31} + 23h + 59min + 59s + 999999999ns;
    struct Case {
        SystemTime t;
        int digits;
        std::string expected;
    };
    // One nanosecond before the epoch must fall in the last second of 1969; dividing towards zero
    // would place it in 1970. Digit counts are brought to 0, 3, 6 or 9: 2 becomes 3, 20 becomes 9
    // and -1 becomes 0.
    const std::vector<Case> cases = {
        {t, 0, "2025-01-31T08:05:09Z"},
        {t, 3, "2025-01-31T08:05:09.123Z"},
        {t, 6, "2025-01-31T08:05:09.123456Z"},
        {t, 9, "2025-01-31T08:05:09.123456789Z"},
        {late, 3, "2025-12-31T23:59:59.999Z"},  // never rounded into the next year
        {late, 0, "2025-12-31T23:59:59Z"},
        {SystemTime{}, 6, "1970-01-01T00:00:00.000000Z"},
        {SystemTime{} - 1ns, 9, "1969-12-31T23:59:59.999999999Z"},
        {sys_days{2024y / February / 29} + 12h, 0, "2024-02-29T12:00:00Z"},
        {t, 2, "2025-01-31T08:05:09.123Z"},  // odd counts go to the next supported one
        {t, 20, "2025-01-31T08:05:09.123456789Z"},
        {t, -1, "2025-01-31T08:05:09Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t, c.digits), c.expected);
}

TEST(TextRfc3339, AutoUsesTheDigitsNeeded) {
    const SystemTime base = sys_days{2025y / January / 31} + 8h;
    struct Case {
        nanoseconds frac;
        std::string expected;
    };
    // The fraction grows in groups of three, so 120ms prints as ".120" and not ".12", and a single
    // microsecond needs six digits.
    const std::vector<Case> cases = {
        {0ns, "2025-01-31T08:00:00Z"},
        {120ms, "2025-01-31T08:00:00.120Z"},
        {123456us, "2025-01-31T08:00:00.123456Z"},
        {1us, "2025-01-31T08:00:00.000001Z"},
        {1ns, "2025-01-31T08:00:00.000000001Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339_auto(base + c.frac), c.expected);
}

TEST(TextDates, UtcAndLocalDates) {
    // 03:30 UTC is 19:30 on the day before at "TST8", while "TST-2" makes it 05:30 on the same
    // day. The sign in POSIX zone strings counts westwards.
    const SystemTime t = sys_days{2025y / January / 31} + 3h + 30min;
    struct Case {
        const char* tz;
        std::string local;
    };
    // POSIX zone strings, so no time-zone database is needed: "TST8" is eight hours west of UTC.
    const std::vector<Case> cases = {
        {"UTC0", "2025-01-31"},
        {"TST8", "2025-01-30"},
        {"TST-2", "2025-01-31"},
    };
    for (const auto& c : cases) {
        // Made inside the loop, so the old zone is back before the next row sets its own.
        ScopedEnv tz("TZ", std::string(c.tz));
        EXPECT_EQ(utc_date_text(t), "2025-01-31") << c.tz;
        EXPECT_EQ(local_date_text(t), c.local) << c.tz;
    }
    {
        // Ten hours east: 20:00 UTC becomes 06:00 on the next day, which here also crosses into
        // February.
        ScopedEnv tz("TZ", std::string("TST-10"));
        EXPECT_EQ(local_date_text(sys_days{2025y / January / 31} + 20h), "2025-02-01");
        EXPECT_EQ(format_local(sys_days{2025y / January / 31} + 20h, "%H:%M"), "06:00");
    }
    EXPECT_EQ(format_utc(t, "%Y%m%d-%H%M%S"), "20250131-033000");
    // An empty format must give an empty text. It is a case of its own because `strftime` returns
    // 0 for an empty result as well as for a buffer that is too small.
    EXPECT_EQ(format_utc(t, ""), "");
}

// ---- HTTP ------------------------------------------------------------------------------------

TEST(TextHttp, ReasonPhrases) {
    // Codes without a phrase give `nullopt`, not an empty text. That covers unassigned codes such
    // as 299 and numbers outside the three-digit range.
    const std::vector<std::pair<int, std::optional<std::string_view>>> cases = {
        {200, "OK"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {401, "Unauthorized"},
        {404, "Not Found"},
        {418, "I'm a teapot"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {0, std::nullopt},
        {299, std::nullopt},
        {599, std::nullopt},
        {1000, std::nullopt},
    };
    for (const auto& [code, phrase] : cases) EXPECT_EQ(http_reason_phrase(code), phrase) << code;
}

// ---- quoted forms ----------------------------------------------------------------------------

TEST(TextDebugQuote, EscapesLikeTheDebugForm) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {R"(C:\Users\me\mihomo.exe)", R"("C:\\Users\\me\\mihomo.exe")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {"a\0b"s, R"("a\0b")"},
        {"it's", R"("it's")"},  // single quotes stay
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x7f", R"("\u{7f}")"},
        {"\x01\x1f", R"("\u{1}\u{1f}")"},
        {"\xc2\x85", R"("\u{85}")"},  // C1 control
        {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\xa6\x80",
         "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\xa6\x80\""},
        {"a\xc2\xa0"
         "b",
         R"("a\u{a0}b")"},                      // no-break space
        {"\xe2\x80\x8b", R"("\u{200b}")"},      // zero-width space
        {"\xe2\x80\xa8", R"("\u{2028}")"},      // line separator
        {"e\xcc\x81", R"("e\u{301}")"},         // combining acute accent
        {"\xcd\xb8", R"("\u{378}")"},           // unassigned
        {"\xee\x80\x80", R"("\u{e000}")"},      // private use
        {"\xef\xbb\xbf", R"("\u{feff}")"},      // byte-order mark
        {"\xff", R"("\xFF")"},                  // not UTF-8
        {"a\xc3", R"("a\xC3")"},                // cut-off sequence
        {"\xc0\xaf", R"("\xC0\xAF")"},          // overlong "/"
        {"\xed\xa0\x80", R"("\xED\xA0\x80")"},  // encoded surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.out;
}

TEST(TextUtf8, Validity) {
    // The false rows are a byte that cannot start a character, a cut-off sequence, an overlong
    // form, an encoded surrogate and F4 90 80 80, which would decode to 0x110000.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},      {"plain", true},     {"\xc3\xa9", true},      {"\xf0\x9f\xa6\x80", true},  {"\xff", false},
        {"\xc3", false}, {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},  // past U+10FFFF
    };
    // Quoted in the failure message so that invalid bytes show up as readable escapes.
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << debug_quote(text);
}

// ---- durations -------------------------------------------------------------------------------

TEST(TextDuration, ShortForm) {
    struct Case {
        nanoseconds d;
        std::string out;
    };
    // The unit is the largest of s, ms, µs and ns in which the amount reaches 1, judged without
    // the sign; there are no minutes or hours, so 3h prints as "10800s". Trailing zeros of the
    // fraction are dropped, but inner ones stay: 2000001ns is "2.000001ms".
    const std::vector<Case> cases = {
        {1500ms, "1.5s"},
        {100ms, "100ms"},
        {250us, "250µs"},
        {15ns, "15ns"},
        {1s + 1ns, "1.000000001s"},
        {2000001ns, "2.000001ms"},
        {0ns, "0ns"},
        {999ns, "999ns"},
        {1us, "1µs"},
        {1500us, "1.5ms"},
        {1s, "1s"},
        {90s, "90s"},
        {3h, "10800s"},
        {-1500ms, "-1.5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.out) << c.out;
}

TEST(TextDuration, WithPrecisionRoundsHalfUp) {
    struct Case {
        nanoseconds d;
        int precision;
        std::string out;
    };
    // 1250ms is exactly 1.25s and must give "1.3s"; `printf` would usually round that tie to the
    // even digit, 1.2. The unit is chosen before rounding, so 999999us, or 999.999ms, becomes
    // "1000.00ms" and not "1.00s". Precision beyond nanoseconds is filled with zeros, as the
    // twelve digits of the last row show.
    const std::vector<Case> cases = {
        {1500ms, 2, "1.50s"},        {1500ms, 0, "2s"},           {1250ms, 1, "1.3s"},
        {1234567890ns, 3, "1.235s"}, {999999us, 2, "1000.00ms"},  // the carry stays in the unit, as the debug form does
        {15ns, 1, "15.0ns"},         {1s, 12, "1.000000000000s"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_text(c.d, c.precision), c.out) << c.out;
}

}  // namespace
}  // namespace tavrel::utils
