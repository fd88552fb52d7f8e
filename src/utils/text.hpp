#pragma once
// Small text codecs and formats shared by the whole native half: strict base64, RFC 3339 time
// stamps, calendar dates, HTTP reason phrases, the quoted debug form of a text and the short
// human form of a duration.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace tavrel::utils {

// ---- base64 (standard alphabet, "=" padding) -------------------------------------------------

struct Base64Error {
    enum class Kind : std::uint8_t {
        InvalidByte,        // a character outside the alphabet, or "=" before the end
        InvalidLength,      // one lone character in the last group can never be valid
        InvalidPadding,     // missing, surplus or misplaced "=" at the end
        InvalidLastSymbol,  // the last character carries bits that no encoder would set
    };
    Kind kind;
    std::size_t offset = 0;  // position of the offending character (InvalidByte, InvalidLastSymbol)
    std::uint8_t byte = 0;   // the offending character itself

    // "Invalid symbol 33, offset 4.", "Invalid input length.", "Invalid padding",
    // "Invalid last symbol 66, offset 3."
    std::string message() const;
    bool operator==(const Base64Error&) const = default;
};

std::string base64_encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out` (lets hot paths reuse one buffer).
void base64_encode_append(std::string_view bytes, std::string& out);
// Strict: the length is a multiple of 4, padding is exactly what the length needs, no whitespace,
// and unused bits of the last character are zero. Anything else is an error; nothing is guessed.
Result<std::string, Base64Error> base64_decode(std::string_view text);

// ---- time stamps and dates -------------------------------------------------------------------

using SystemTime = std::chrono::system_clock::time_point;

// "2025-01-31T08:05:09.123456Z": UTC, always "Z", exactly `fractional_digits` digits after the
// seconds (0, 3, 6 or 9; other values are rounded up to the next of these, 9 at most). Digits are
// truncated, not rounded, so a stamp never reads later than the instant it stands for.
std::string format_rfc3339(SystemTime t, int fractional_digits);
// Only as many fractional digits as the instant needs: none, 3, 6 or 9.
std::string format_rfc3339_auto(SystemTime t);

// strftime-style formatting of the calendar time in UTC or in the process's time zone (TZ is read
// again on every call, so a changed TZ takes effect at once).
std::string format_utc(SystemTime t, const char* pattern);
std::string format_local(SystemTime t, const char* pattern);
// "%Y-%m-%d" of the UTC and of the local calendar date.
std::string utc_date_text(SystemTime t);
std::string local_date_text(SystemTime t);

// ---- HTTP ------------------------------------------------------------------------------------

// The registered reason phrase of a status code ("Not Found" for 404), or nothing for an
// unregistered code.
std::optional<std::string_view> http_reason_phrase(int status);

// ---- quoted forms ----------------------------------------------------------------------------

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);
// `text` with every invalid UTF-8 sequence replaced by U+FFFD, as a browser would read it.
std::string utf8_lossy(std::string_view text);

// The debug form of a text: in double quotes, with \" \\ \n \r \t \0 escaped, other control,
// format, separator, private-use, unassigned and combining characters written as \u{hex}, and
// every other character as it is. Bytes that are not valid UTF-8 are written as \xHH. File paths
// in log lines use this form.
std::string debug_quote(std::string_view text);

// How much of an outside value an error text quotes: enough to recognise it, never the whole of a
// hostile megabyte.
inline constexpr std::size_t kMaxQuotedBytes = 200;

// `text` when it has at most `max_bytes` bytes; else its first bytes up to that many (never
// cutting a UTF-8 character) followed by "... (N bytes)".
std::string clip_text(std::string_view text, std::size_t max_bytes = kMaxQuotedBytes);

// ---- durations -------------------------------------------------------------------------------

// The short form of a duration: "1.5s", "100ms", "250µs", "15ns", "1.000000001s". The unit is
// the largest one in which the value is at least 1; the fraction keeps only the digits it needs.
// With `precision`, exactly that many fractional digits, rounded half up ("1.50s" for 2).
// A negative duration gets a leading "-".
std::string duration_text(std::chrono::nanoseconds d, std::optional<int> precision = std::nullopt);

}  // namespace tavrel::utils
