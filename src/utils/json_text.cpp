// The text rules the JSON reader and writer share: UTF-8 sequences, decimal number text, and the
// looser number and word forms the lenient kinds accept.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "utils/json_internal.hpp"

namespace tavrel::utils::json::internal {

// Returns the length of the valid sequence at the start of s, or 0 with bad set to how many bytes
// to skip. s must not be empty, since s[0] is read first. For E2 82 41 the second byte fits and
// the third does not, so bad is 2 and the 41 is read again as a character of its own.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise
        // allow overlong forms, ED surrogates, and F4 values above U+10FFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (k >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        bad = k + 1;
    }
    return len;
}

double text_to_double(std::string_view t) {
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    // On a range error from_chars leaves v unchanged and does not tell too large from too small,
    // so the rest works that out from the text.
    if (r.ec != std::errc::result_out_of_range) return v;
    const bool neg = !t.empty() && t[0] == '-';
    // Decimal exponent of the first significant digit decides over- or underflow.
    long long point = 0;
    long long first = -1;
    long long idx = 0;
    bool seen_point = false;
    std::size_t k = neg ? 1 : 0;
    for (; k < t.size() && (is_digit(t[k]) || t[k] == '.'); ++k) {
        if (t[k] == '.') {
            seen_point = true;
            continue;
        }
        if (first < 0 && t[k] != '0') first = idx;
        ++idx;
        if (!seen_point) ++point;
    }
    long long exp = 0;
    if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
        ++k;
        bool eneg = false;
        if (k < t.size() && (t[k] == '+' || t[k] == '-')) eneg = t[k++] == '-';
        // The cap keeps a very long exponent from overflowing the integer and is still far outside
        // the range of a double.
        for (; k < t.size() && is_digit(t[k]); ++k) exp = std::min<long long>(exp * 10 + (t[k] - '0'), 1'000'000'000LL);
        if (eneg) exp = -exp;
    }
    if (first < 0) return neg ? -0.0 : 0.0;
    // For 1e400 this is 1 - 0 + 400 = 401, giving infinity; for 0.001e-400 it is 1 - 3 - 400 =
    // -402, giving zero. The sign is kept either way.
    const long long magnitude = point - first + exp;
    const double m = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return neg ? -m : m;
}

std::optional<std::int64_t> decimal_i64(std::string_view t) {
    if (!t.empty() && t[0] == '+') {
        t.remove_prefix(1);
        // from_chars takes a minus but no plus, so the plus is removed here, and "+-5" has to be
        // refused before it would pass as -5.
        if (!t.empty() && t[0] == '-') return std::nullopt;
    }
    std::int64_t v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc{} || r.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

// Only a is folded to lower case, so b must already be lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        char c = a[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[k]) return false;
    }
    return true;
}

std::optional<double> float_text(std::string_view t) {
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    if (iequals(t, "inf") || iequals(t, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals(t, "nan"))
        return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    std::size_t k = 0;
    std::size_t digits = 0;
    while (k < t.size() && is_digit(t[k])) ++k, ++digits;
    if (k < t.size() && t[k] == '.') {
        ++k;
        while (k < t.size() && is_digit(t[k])) ++k, ++digits;
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." does not.
    // It also makes t[0] below valid.
    if (digits == 0) return std::nullopt;
    if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
        ++k;
        if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
        const std::size_t exp_start = k;
        while (k < t.size() && is_digit(t[k])) ++k;
        if (k == exp_start) return std::nullopt;
    }
    if (k != t.size()) return std::nullopt;
    std::string normal;
    if (neg) normal.push_back('-');
    // "-.5" is handed on as "-0.5"; a leading plus has already been dropped.
    if (t[0] == '.') normal.push_back('0');
    normal.append(t);
    return text_to_double(normal);
}

}  // namespace tavrel::utils::json::internal
