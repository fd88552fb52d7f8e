/*
 * Turns bytes, times, durations and HTTP status codes into text, and reads base64 back into bytes.
 * Base64 input is checked symbol by symbol before OpenSSL sees it, so an error can name the
 * offending byte and its offset. Times are floored to whole seconds before they are split into
 * fields, which keeps instants before 1970 right. Validation and quoting share one strict UTF-8
 * decoder, while utf8_lossy has a loop of its own that replaces bad bytes instead of refusing
 * them. The only data kept between calls are constant tables and a UTF-8 locale made on first use.
 */
#include "utils/text.hpp"

#include <locale.h>
#include <array>
#include <climits>
#include <ctime>
#include <cwchar>
#include <cwctype>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace tavrel::utils {

// ---- base64 ----------------------------------------------------------------------------------

namespace {

// Maps each byte to its 6-bit value, or to -1 when it is no base64 symbol. The "=" and the URL
// alphabet's "-" and "_" stay at -1, so the decoder has to deal with "=" before it looks a byte
// up.
constexpr std::array<std::int8_t, 256> make_base64_values() {
    std::array<std::int8_t, 256> v{};
    for (auto& x : v) x = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return v;
}
constexpr auto kBase64Values = make_base64_values();

// OpenSSL's block functions take int lengths; larger inputs go through in chunks that keep the
// 3-byte (encode) and 4-character (decode) grouping intact.
constexpr std::size_t kEncodeChunk = 3u << 26;
// 4 << 26 is 268435456, which fits an int; it is also what one full encode chunk of 3 << 26 bytes
// grows to.
constexpr std::size_t kDecodeChunk = 4u << 26;

}  // namespace

// The offset counts from the start of the whole input. Only the two symbol errors use byte and
// offset; the length and padding errors concern the text as a whole.
std::string Base64Error::message() const {
    switch (kind) {
        case Kind::InvalidByte: return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
        case Kind::InvalidLength: return "Invalid input length.";
        case Kind::InvalidPadding: return "Invalid padding";
        case Kind::InvalidLastSymbol: return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    }
    return "Invalid base64";
}

// Appends to what `out` already holds. `bytes` must not point into `out`, because the resize may
// move its storage. Each chunk but the last is a multiple of 3 bytes, so "=" can appear only at
// the very end.
void base64_encode_append(std::string_view bytes, std::string& out) {
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kEncodeChunk);
        const std::size_t old = out.size();
        out.resize(old + 4 * ((n + 2) / 3) + 1);  // EVP_EncodeBlock writes a terminating NUL
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + old),
                                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
        // Cuts the NUL off again, so the next chunk starts right behind the last symbol. Four
        // input bytes need 4 * ((4 + 2) / 3) = 8 symbols, so the buffer grows by 9 and shrinks by
        // 1.
        out.resize(old + static_cast<std::size_t>(written));
        bytes.remove_prefix(n);
    }
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    base64_encode_append(bytes, out);
    return out;
}

// Strict decoding: padding is required, whitespace is refused and unused bits must be zero, so
// each byte string has exactly one accepted spelling. Symbol errors are found first, then length,
// padding and last symbol. "QQ==" gives "A"; "QQ" fails with InvalidPadding, "QQ=A" with
// InvalidByte at offset 2 and "QR==" with InvalidLastSymbol at offset 1. Empty text decodes to an
// empty string.
Result<std::string, Base64Error> base64_decode(std::string_view text) {
    using Kind = Base64Error::Kind;
    const std::size_t n = text.size();
    std::size_t pad_start = n;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // Remembers only the first "="; from here on, anything but another "=" is an error.
            if (pad_start == n) pad_start = i;
            continue;
        }
        // This test comes before the one for misplaced padding, so "Q=*" reports the "*" at offset
        // 2 and not the "=" at offset 1.
        if (kBase64Values[c] < 0) return fail(Base64Error{Kind::InvalidByte, i, c});
        // Data after padding: the "=" is what is out of place.
        if (pad_start != n) return fail(Base64Error{Kind::InvalidByte, pad_start, '='});
    }
    const std::size_t data_len = pad_start;
    const std::size_t pad = n - pad_start;
    // One symbol left over carries 6 bits, less than a byte, so no amount of padding could
    // complete it.
    if (data_len % 4 == 1) return fail(Base64Error{Kind::InvalidLength});
    // With n a multiple of 4 and at most two "=", the padding is exactly what data_len needs.
    if (pad > 2 || n % 4 != 0) return fail(Base64Error{Kind::InvalidPadding});
    if (data_len % 4 != 0) {
        const std::size_t last = data_len - 1;
        const auto c = static_cast<unsigned char>(text[last]);
        // Two leftover symbols hold 12 bits for one byte, leaving 4 unused; three hold 18 bits for
        // two bytes, leaving 2. In "QR==" the R is 17, and 17 & 0x0f is 1, so it is refused.
        const int unused_mask = (data_len % 4 == 2) ? 0x0f : 0x03;
        if (kBase64Values[c] & unused_mask) return fail(Base64Error{Kind::InvalidLastSymbol, last, c});
    }

    std::string out;
    // Sized for full groups, padding included, because EVP_DecodeBlock writes 3 bytes for every 4
    // symbols; the surplus is cut at the end.
    out.resize(n / 4 * 3);
    std::size_t produced = 0;
    for (std::size_t pos = 0; pos < n; pos += kDecodeChunk) {
        const std::size_t len = std::min(n - pos, kDecodeChunk);
        const int written =
            EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + produced),
                            reinterpret_cast<const unsigned char*>(text.data() + pos), static_cast<int>(len));
        // OpenSSL only reports that a chunk failed, not where, so the error names the first byte
        // of that chunk.
        if (written < 0) return fail(Base64Error{Kind::InvalidByte, pos, static_cast<std::uint8_t>(text[pos])});
        produced += static_cast<std::size_t>(written);
    }
    // EVP_DecodeBlock counts the zero bytes that stand for padding.
    out.resize(produced - pad);
    return out;
}

// ---- time stamps and dates -------------------------------------------------------------------

namespace {

struct CivilTime {
    int year;
    unsigned month, day, hour, minute, second;
    std::uint32_t nanos;
};

// Flooring, unlike truncating towards zero, keeps the fraction from going negative before 1970: a
// quarter second before the epoch becomes second -1 plus 750000000 ns, shown as 23:59:59.75 on
// 1969-12-31.
CivilTime to_civil_utc(SystemTime t) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(t);
    const auto nanos = duration_cast<nanoseconds>(t - secs).count();
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    return CivilTime{int(ymd.year()),
                     unsigned(ymd.month()),
                     unsigned(ymd.day()),
                     static_cast<unsigned>(hms.hours().count()),
                     static_cast<unsigned>(hms.minutes().count()),
                     static_cast<unsigned>(hms.seconds().count()),
                     static_cast<std::uint32_t>(nanos)};
}

// Expects `digits` to be 0, 3, 6 or 9; other values print no fraction. The integer division cuts
// instead of rounding, so 999999999 ns with 3 digits is ".999" and the seconds need no carry.
std::string rfc3339_with(const CivilTime& c, int digits) {
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    switch (digits) {
        case 3: fmt::format_to(std::back_inserter(out), ".{:03}", c.nanos / 1000000); break;
        case 6: fmt::format_to(std::back_inserter(out), ".{:06}", c.nanos / 1000); break;
        case 9: fmt::format_to(std::back_inserter(out), ".{:09}", c.nanos); break;
        default: break;
    }
    out.push_back('Z');
    return out;
}

// Floors as to_civil_utc does, so both ways of formatting agree on the second, also before 1970.
std::time_t to_time_t_floor(SystemTime t) {
    return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// Doubles the buffer from 64 up to 4096 bytes until strftime fits. A result that does not fit in
// 4096 bytes comes back empty, as does a null or empty pattern.
std::string strftime_text(const std::tm& tm, const char* pattern) {
    if (pattern == nullptr || *pattern == '\0') return {};
    std::string buf(64, '\0');
    for (;;) {
        const std::size_t n = std::strftime(buf.data(), buf.size(), pattern, &tm);
        // 0 is either an empty result or a buffer that is too small; past 4 KiB it is the former.
        if (n > 0 || buf.size() >= 4096) {
            // Drops the terminating NUL and the unused rest; strftime's count leaves the NUL out.
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

// Rounds the requested digits up to the next of 0, 3, 6 or 9: 1 gives 3, 4 gives 6, and 7 or more
// gives 9. Zero and negative requests leave the fraction out.
std::string format_rfc3339(SystemTime t, int fractional_digits) {
    int digits = 9;
    if (fractional_digits <= 0)
        digits = 0;
    else if (fractional_digits <= 3)
        digits = 3;
    else if (fractional_digits <= 6)
        digits = 6;
    return rfc3339_with(to_civil_utc(t), digits);
}

// Picks the shortest of the same four widths that loses nothing: 250000000 ns prints ".250", 1000
// ns prints ".000001" and 1500 ns needs all nine digits.
std::string format_rfc3339_auto(SystemTime t) {
    const CivilTime c = to_civil_utc(t);
    int digits = 9;
    if (c.nanos == 0)
        digits = 0;
    else if (c.nanos % 1000000 == 0)
        digits = 3;
    else if (c.nanos % 1000 == 0)
        digits = 6;
    return rfc3339_with(c, digits);
}

// Gives an empty string when gmtime_r cannot represent the time, for example when the year
// overflows its int.
std::string format_utc(SystemTime t, const char* pattern) {
    const std::time_t tt = to_time_t_floor(t);
    std::tm tm{};
    if (gmtime_r(&tt, &tm) == nullptr) return {};
    return strftime_text(tm, pattern);
}

std::string format_local(SystemTime t, const char* pattern) {
    // localtime_r need not look at TZ again; tzset makes a changed TZ count.
    tzset();
    const std::time_t tt = to_time_t_floor(t);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) return {};
    return strftime_text(tm, pattern);
}

// The two dates can differ for one instant: at 23:30 UTC it is already the next day two hours
// further east.
std::string utc_date_text(SystemTime t) { return format_utc(t, "%Y-%m-%d"); }
std::string local_date_text(SystemTime t) { return format_local(t, "%Y-%m-%d"); }

// ---- HTTP ------------------------------------------------------------------------------------

std::optional<std::string_view> http_reason_phrase(int status) {
    // The views point at string literals, so they stay valid for the whole run. Codes without an
    // entry, such as 306, give nullopt and leave the fallback to the caller.
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

// ---- quoted forms ----------------------------------------------------------------------------

namespace {

// Both ends belong to the range; a single character has first equal to last.
struct Range {
    char32_t first, last;
};

// Characters that are assigned yet not shown as themselves: separators other than the space,
// format characters and private use. Unassigned characters and combining marks are found through
// the C library's Unicode tables below.
constexpr Range kHidden[] = {
    {0x00A0, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD},  {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    {0xF0000, 0x10FFFF},
};

bool in_ranges(char32_t c) {
    for (const auto& r : kHidden) {
        // Stopping early relies on kHidden being sorted and free of overlaps, so a new range must
        // go in at its place. U+00B0 passes the first two ranges and stops at 0x0600.
        if (c < r.first) return false;
        if (c <= r.last) return true;
    }
    return false;
}

// Hangul vowels and trailing consonants have no width of their own but are letters, not marks.
bool is_hangul_jamo_part(char32_t c) { return (c >= 0x1160 && c <= 0x11FF) || (c >= 0xD7B0 && c <= 0xD7FF); }

// Made once, on first use, and kept for the life of the process. A failed newlocale is remembered
// too: callers get a null locale each time and have to check for it.
locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

// Decides whether debug_quote copies a character or escapes it. The cheap tests come first:
// control characters are refused and printable ASCII is accepted without touching any locale.
bool is_shown_as_is(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
    if (c < 0x7F) return true;
    if (in_ranges(c)) return false;
    if ((c & 0xFFFE) == 0xFFFE) return false;  // the two noncharacters at the end of every plane
    locale_t loc = utf8_locale();
    // Without the C.UTF-8 locale there are no tables to ask, so whatever passed the tests above is
    // shown, combining marks included.
    if (loc == static_cast<locale_t>(nullptr)) return true;
    // iswprint and wcwidth read the calling thread's current locale. uselocale switches this
    // thread only, and the previous locale must be put back before every return below this line.
    const locale_t previous = uselocale(loc);
    const auto wc = static_cast<wchar_t>(c);
    const bool printable = std::iswprint(static_cast<wint_t>(wc)) != 0;
    // Zero width marks a combining character, which would attach itself to the quote or letter
    // before it; the Hangul parts are exempt.
    const bool combining = printable && ::wcwidth(wc) == 0 && !is_hangul_jamo_part(c);
    uselocale(previous);
    return printable && !combining;
}

// Decodes one UTF-8 sequence at the front of `s`; 0 bytes used means the first byte is not the
// start of a valid sequence (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decode_utf8(std::string_view s, char32_t& out) {
    // `s` must not be empty. `out` is written only on success.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    // The lead byte gives the length, the first payload bits and the smallest value that needs
    // this length. E2 82 AC starts with 2, grows to 0x82 and ends as 0x20AC, which is above the
    // minimum of 0x800.
    std::size_t len;
    char32_t c;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        c = b0 & 0x07;
        min = 0x10000;
    } else
        return 0;
    // A sequence cut off by the end of the text counts as invalid, so a text split in the middle
    // of a character fails here.
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // The lead byte masks let C0, C1 and F5 to F7 through; they are caught here. C0 80 decodes to
    // 0, below the minimum of 0x80, and F5 leads to values above 0x10FFFF.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    out = c;
    return len;
}

}  // namespace

// Stops at the first bad sequence. Empty text is valid, and so is a NUL character.
bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        char32_t c = 0;
        const std::size_t len = decode_utf8(text, c);
        if (len == 0) return false;
        text.remove_prefix(len);
    }
    return true;
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        char32_t c = 0;
        const std::size_t len = decode_utf8(text, c);
        if (len == 0) {
            fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned char>(text[0]));
            // Moves on by a single byte, so a valid character right after a bad byte is still
            // recognised.
            text.remove_prefix(1);
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (is_shown_as_is(c)) {
                    out.append(text.substr(0, len));
                } else {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                }
        }
        text.remove_prefix(len);
    }
    out.push_back('"');
    return out;
}

// ---- durations -------------------------------------------------------------------------------

namespace {

// `integer`.`fraction` where the fraction is `fraction` / (`divisor` * 10); digits beyond the
// precision round half up into the digits kept (carrying into the integer when all are 9).
std::string decimal_text(std::uint64_t integer, std::uint32_t fraction, std::uint32_t divisor,
                         std::optional<int> precision, std::string_view unit) {
    // Filled with zeros so that a precision beyond the digits produced pads the number: 1.5 s at
    // precision 3 reads "1.500s".
    std::array<char, 9> buf;
    buf.fill('0');
    std::size_t pos = 0;
    const std::size_t limit = precision ? std::min<std::size_t>(static_cast<std::size_t>(*precision), 9) : 9;
    // Takes one digit per round from the left and stops as soon as the rest is zero, so without a
    // precision there are no trailing zeros. `divisor` ends as the weight of the first digit that
    // was not taken.
    while (fraction > 0 && pos < limit && divisor > 0) {
        buf[pos] = static_cast<char>('0' + fraction / divisor);
        fraction %= divisor;
        divisor /= 10;
        ++pos;
    }
    // Half of the last kept place is five times that next weight. For 1999 ns at precision 2, the
    // digits are 99 with 9 left over; 9 >= 5 carries through both, giving "2.00µs".
    if (fraction > 0 && fraction >= divisor * 5) {
        bool carry = true;
        std::size_t i = pos;
        while (carry && i > 0) {
            --i;
            if (buf[i] < '9') {
                ++buf[i];
                carry = false;
            } else {
                buf[i] = '0';
            }
        }
        // Still set when every kept digit was a 9, or when none was kept: 1500 ns at precision 0
        // becomes "2µs".
        if (carry) ++integer;
    }
    // `buf` holds nine digits, so a larger precision gets its remaining zeros appended separately.
    const std::size_t shown = precision ? static_cast<std::size_t>(*precision) : pos;
    std::string out = fmt::format("{}", integer);
    if (shown > 0) {
        out.push_back('.');
        out.append(buf.data(), std::min<std::size_t>(shown, 9));
        if (shown > 9) out.append(shown - 9, '0');
    }
    out.append(unit);
    return out;
}

}  // namespace

// Uses the largest unit whose whole part is not zero, so 1500000 ns reads "1.5ms" and zero reads
// "0ns". Without a precision all significant digits are shown; a negative precision counts as 0.
std::string duration_text(std::chrono::nanoseconds d, std::optional<int> precision) {
    if (precision && *precision < 0) precision = 0;
    std::string sign;
    std::uint64_t total;
    const auto count = d.count();
    if (count < 0) {
        sign = "-";
        total = static_cast<std::uint64_t>(-(count + 1)) + 1;  // safe for the most negative value
    } else {
        total = static_cast<std::uint64_t>(count);
    }
    const std::uint64_t secs = total / 1000000000u;
    const auto nanos = static_cast<std::uint32_t>(total % 1000000000u);
    // Each call passes the weight of the first decimal digit, a tenth of the unit: 100000000 ns
    // for seconds. The unit is settled before rounding, so 999999 ns at precision 0 reads
    // "1000µs".
    if (secs > 0) return sign + decimal_text(secs, nanos, 100000000u, precision, "s");
    if (nanos >= 1000000u) return sign + decimal_text(nanos / 1000000u, nanos % 1000000u, 100000u, precision, "ms");
    if (nanos >= 1000u) return sign + decimal_text(nanos / 1000u, nanos % 1000u, 100u, precision, "µs");
    return sign + decimal_text(nanos, 0, 1, precision, "ns");
}

// `max_bytes` limits the kept part only; the note with the full size comes on top. "aé" is 3
// bytes, and with a limit of 2 the cut falls inside the é and moves back to 1, giving "a... (3
// bytes)".
std::string clip_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t cut = max_bytes;
    // Back off continuation bytes so the kept part ends on a character boundary.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Copies valid sequences unchanged and puts U+FFFD in place of each byte that does not belong to
// one. Input that is already valid comes back as it was.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b = static_cast<unsigned char>(in[i]);
        // Stays 0 for bytes that cannot start a sequence: stray continuation bytes, C0, C1 and
        // anything above F4.
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        }
        // The length test comes first, so the loop does not read past the end when the input stops
        // in the middle of a character.
        bool ok = len != 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cb = static_cast<unsigned char>(in[i + k]);
            if ((cb & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cb & 0x3F);
        }
        // Two-byte forms need no test, since starting at C2 already rules out overlong ones. E0 80
        // 80 has the right shape but yields 0, so it is refused here.
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
            ok = false;
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only the lead byte is used up, so a broken sequence can give several marks: E2 82
            // followed by "A" becomes two U+FFFD and then the "A". The replacement takes three
            // bytes, so the output can outgrow the reserved size.
            ++i;
        }
    }
    return out;
}

}  // namespace tavrel::utils
