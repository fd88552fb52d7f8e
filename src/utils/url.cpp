/*
 * Turns raw URL text into a normalised Url value, writes such a value back as text, and derives
 * the reduced form used in log lines. parse_url cleans the input and feeds it to a state machine
 * that works byte by byte and percent-encodes each part with the set that belongs to it. Host text
 * goes to parse_host, which chooses between a bracketed IPv6 literal, an opaque host, a dotted
 * IPv4 number and a domain name. Path segments are gathered in a list, so that dot segments can
 * remove earlier ones, and are joined after the last step. Url::href adds only separators, because
 * the stored parts are already encoded. Every failure is returned as a UrlError, without a partly
 * filled Url.
 */
#include "utils/url.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <idn2.h>

#include "utils/text.hpp"

namespace tavrel::utils {
namespace {

// Stands for "past the end" in the int-valued readers below. They widen each byte through unsigned
// char, so a byte such as 0xFF reads as 255 and can't be mistaken for -1.
constexpr int kEof = -1;

// ---- percent-encode sets ---------------------------------------------------------------------

bool c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// The sets build on c0_set, which holds the control bytes and everything above 0x7E. A multi-byte
// UTF-8 character is therefore encoded byte by byte: "é" becomes "%C3%A9". No set contains "%", so
// sequences that are already encoded pass through and are not encoded twice.
bool fragment_set(unsigned char c) { return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool query_set(unsigned char c) { return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// The widest set. It covers the characters that separate credentials from each other and from the
// host, so a ":" inside a password is stored as "%3A" and href can write its own ":" and "@"
// without ambiguity. The range from "[" to "^" also takes in the backslash and "]".
bool userinfo_set(unsigned char c) {
    return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

void encode_into(std::string& out, unsigned char c, bool (*set)(unsigned char)) {
    if (set(c)) {
        out += fmt::format("%{:02X}", c);
    } else {
        out += static_cast<char>(c);
    }
}

std::string encode_all(std::string_view in, bool (*set)(unsigned char)) {
    std::string out;
    for (char c : in) encode_into(out, static_cast<unsigned char>(c), set);
    return out;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex accepts. Setting bit 0x20 folds upper case to lower case, so "B"
// becomes "b" and gives 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// Decodes only a "%" followed by two hex digits; any other "%" is copied as it is, as in "a%zz" or
// a "%4" at the end. The result can hold arbitrary bytes, including NUL and invalid UTF-8, so
// callers must check or repair it.
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// ---- hosts -----------------------------------------------------------------------------------

bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// Domains are checked after percent-decoding, so a "%" found here is one that did not start a
// valid sequence. Opaque hosts are not decoded and use forbidden_host, which lets "%" through.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Takes the text between the brackets and returns the shortest form with its brackets. The pieces
// are filled from the left; `piece` is the next slot to write and `compress` is the slot just
// after a "::", or -1 when there was none.
Result<std::string, UrlError> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
    // A leading colon is valid only as part of "::". The compression takes up one slot itself,
    // which stays zero, so it always stands for at least one piece.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail(UrlError::InvalidIpv6);
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return fail(UrlError::InvalidIpv6);
        if (at(p) == ':') {
            // A second "::" would leave the number of zeros on each side undecided.
            if (compress != -1) return fail(UrlError::InvalidIpv6);
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return fail(UrlError::InvalidIpv6);
            // The digits just read as hexadecimal belong to a decimal IPv4 part, so the pointer
            // goes back and they are read again.
            p -= static_cast<std::size_t>(length);
            // The IPv4 tail fills two 16-bit pieces, so the last slot it can start in is 6.
            if (piece > 6) return fail(UrlError::InvalidIpv6);
            int seen = 0;
            while (at(p) != kEof) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) {
                        ++p;
                    } else {
                        return fail(UrlError::InvalidIpv6);
                    }
                }
                if (!is_digit(at(p))) return fail(UrlError::InvalidIpv6);
                while (is_digit(at(p))) {
                    const int n = at(p) - '0';
                    if (v4 == -1) {
                        v4 = n;
                    } else if (v4 == 0) {
                        // A digit after a leading zero is refused, so "01" can't be taken for
                        // either octal or decimal.
                        return fail(UrlError::InvalidIpv6);
                    } else {
                        v4 = v4 * 10 + n;
                    }
                    if (v4 > 255) return fail(UrlError::InvalidIpv6);
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return fail(UrlError::InvalidIpv6);
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon must be followed by another piece or by the second colon of "::", so
            // "1:" fails here.
            if (at(p) == kEof) return fail(UrlError::InvalidIpv6);
        } else if (at(p) != kEof) {
            return fail(UrlError::InvalidIpv6);
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces read after the "::" to the right end, last one first, and leaves zeros in
    // the gap. For "1::8", slot 0 holds 1, slot 2 holds 8, compress is 2 and piece is 3, so one
    // swap puts the 8 into slot 7. Without a "::", all eight pieces must have been given.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail(UrlError::InvalidIpv6);
    }

    // The first longest run of two or more zero pieces is written as "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // A piece before the run has already written its own ":", so one more completes the
            // "::". At position 0 nothing precedes the run and both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// One part of a dotted IPv4 text: decimal, octal with a leading 0, hexadecimal with 0x. Values
// beyond 2^32 are capped there (they fail the range checks either way).
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
    if (in.empty()) return std::nullopt;
    int radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        radix = 16;
        in.remove_prefix(2);
    } else if (in.size() >= 2 && in[0] == '0') {
        radix = 8;
        in.remove_prefix(1);
    }
    // Only a bare "0x" can be empty here, since the octal branch leaves at least one digit. It
    // counts as zero.
    if (in.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : in) {
        int d = -1;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        if (radix == 10 && is_digit(c)) d = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        if (d < 0) return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // Capping after each digit keeps the next multiplication far below the 64-bit limit,
        // however long the text is, while the value stays too large for every range check in
        // parse_ipv4.
        if (v > (std::uint64_t{1} << 32)) v = (std::uint64_t{1} << 32) + 1;
    }
    return v;
}

// Returns at least one part, so callers may use back() without a check; an empty text gives one
// empty part and "a..b" gives an empty middle one. The parts are views into `s`, which must
// outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            break;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
    return ipv4_number(last).has_value();
}

Result<std::string, UrlError> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(UrlError::InvalidIpv4);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return fail(UrlError::InvalidIpv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail(UrlError::InvalidIpv4);
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail(UrlError::InvalidIpv4);
    std::uint64_t v = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// UTS 46 processing (non-transitional, no STD3 rules, no length checks) label by label: ASCII
// labels only fold case; the others go through libidn2. The full-width and ideographic dots are
// label separators too.
Result<std::string, UrlError> domain_to_ascii(std::string_view domain) {
    std::string mapped;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const std::string_view rest = domain.substr(i);
        if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") || rest.starts_with("\xEF\xBD\xA1")) {
            mapped += '.';
            // Each of these dots is three bytes long; the loop's own increment skips the third.
            i += 2;
        } else {
            mapped += domain[i];
        }
    }
    std::string out;
    bool first = true;
    for (std::string_view label : split_dots(mapped)) {
        if (!first) out += '.';
        first = false;
        const bool ascii =
            std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        std::string lowered = ascii ? ascii_lower(label) : std::string(label);
        if (ascii && !lowered.starts_with("xn--")) {
            out += lowered;
            continue;
        }
        if (ascii) {
            // An A-label must decode to a valid U-label.
            char* unicode = nullptr;
            // The label is decoded and then encoded again, and both directions must agree. A label
            // that decodes to nothing or to itself, or whose re-encoding differs from the
            // lower-cased input, is refused, so one name can't have two accepted spellings. Text
            // returned by libidn2 is copied into a std::string before idn2_free releases it.
            if (idn2_to_unicode_8z8z(lowered.c_str(), &unicode, 0) != IDN2_OK) return fail(UrlError::IdnaError);
            std::string u(unicode);
            idn2_free(unicode);
            if (u.empty() || u == lowered) return fail(UrlError::IdnaError);
            uint8_t* back = nullptr;
            if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(u.c_str()), &back, IDN2_NONTRANSITIONAL) != IDN2_OK) {
                return fail(UrlError::IdnaError);
            }
            const std::string again(reinterpret_cast<char*>(back));
            idn2_free(back);
            if (again != lowered) return fail(UrlError::IdnaError);
            out += lowered;
            continue;
        }
        uint8_t* result = nullptr;
        const std::string z(label);
        if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(z.c_str()), &result, IDN2_NONTRANSITIONAL) != IDN2_OK) {
            return fail(UrlError::IdnaError);
        }
        out += reinterpret_cast<char*>(result);
        idn2_free(result);
    }
    // An empty domain ends up here. A lone "." does not, because its separator has been written.
    if (out.empty()) return fail(UrlError::IdnaError);
    return out;
}

// `opaque` is set for schemes that are not special. Such a host keeps its case and is only
// percent-encoded, and it may be empty. Otherwise the text is treated as a domain, which may turn
// out to be an IPv4 address.
Result<std::string, UrlError> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail(UrlError::InvalidIpv6);
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (opaque) {
        for (char c : input) {
            if (forbidden_host(static_cast<unsigned char>(c))) return fail(UrlError::InvalidDomainChar);
        }
        return encode_all(input, c0_set);
    }
    // Decoding can produce bytes that are not valid UTF-8, so they are replaced before the IDNA
    // step sees them.
    const std::string domain = utf8_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii.ok()) return ascii;
    // This check has to follow decoding and mapping: "a%2Fb" contains no slash until it is
    // decoded, and only then can the "/" be refused.
    for (char c : ascii.value()) {
        if (forbidden_domain(static_cast<unsigned char>(c))) return fail(UrlError::InvalidDomainChar);
    }
    // Tested on the mapped name, since ideographic dots have become "." by now and can turn a text
    // into a dotted number.
    if (ends_in_number(ascii.value())) return parse_ipv4(ascii.value());
    return ascii;
}

// ---- the parser ------------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
// Also accepts the percent-encoded spellings. The path state can compare its encoded buffer
// directly, because the path set leaves "%2e" unchanged.
bool is_double_dot(std::string_view s) {
    const std::string l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The usual way through is Scheme, Authority, Host, Port if there is a ":", PathStart, Path,
// Query, Fragment. The "file" scheme has its own branch up to PathStart or Path, and a scheme
// whose ":" is not followed by "/" goes to OpaquePath unless it is special.
enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

}  // namespace

// The views refer to string literals and stay valid for the whole run. The last return covers a
// value outside the enumerators.
std::string_view url_error_text(UrlError e) {
    switch (e) {
        case UrlError::RelativeWithoutBase: return "relative URL without a base";
        case UrlError::EmptyHost: return "empty host";
        case UrlError::IdnaError: return "invalid international domain name";
        case UrlError::InvalidPort: return "invalid port number";
        case UrlError::InvalidIpv4: return "invalid IPv4 address";
        case UrlError::InvalidIpv6: return "invalid IPv6 address";
        case UrlError::InvalidDomainChar: return "invalid domain character";
        case UrlError::Overflow: return "URLs more than 4 GB are not supported";
    }
    return "invalid URL";
}

// Compares exactly, so the scheme must already be in lower case, as parse_url stores it. For
// special schemes a backslash counts as a slash, hosts are processed as domains, and the path is
// never empty.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += '@';
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // Without a host, a path that starts with "//" would be read back as an authority.
        // "a:/..//b" parses to the path "//b" and is written as "a:/.//b", which parses to the
        // same path again.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Works on a copy and resets the optionals rather than emptying them, so no stray "?" or "#" is
// written; with both credentials empty, href leaves out the "@" as well.
std::string Url::redacted() const {
    Url copy = *this;
    copy.username.clear();
    copy.password.clear();
    copy.query.reset();
    copy.fragment.reset();
    return copy.href();
}

Result<Url, UrlError> parse_url(std::string_view raw) {
    if (raw.size() > std::numeric_limits<std::uint32_t>::max()) return fail(UrlError::Overflow);
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(raw.size());
    for (char c : raw) {
        // Tabs and line breaks are dropped everywhere, even inside the scheme or host. The UTF-8
        // repair comes afterwards, so the machine only ever sees well-formed text.
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    }
    const std::string s = utf8_lossy(cleaned);

    Url url;
    std::vector<std::string> segments;
    std::string buffer;
    bool at_seen = false, inside_brackets = false, password_seen = false;
    State state = State::SchemeStart;
    auto at = [&](std::size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };
    auto remaining_starts = [&](std::size_t i, char c) { return i + 1 < s.size() && s[i + 1] == c; };

    auto shorten = [&] {
        if (url.scheme == "file" && segments.size() == 1 && is_normalized_drive_letter(segments[0])) return;
        if (!segments.empty()) segments.pop_back();
    };

    // Each round handles one position, and the end of the input is a position too. A state that
    // wants the next state to see the same character steps back with --p, which the loop's ++p
    // undoes. The pointer can't wrap below zero, since the states that step back run only after a
    // scheme and its ":" were consumed.
    for (std::size_t p = 0;; ++p) {
        const int c = at(p);
        const bool special = url.special();
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer += lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    return fail(UrlError::RelativeWithoutBase);
                }
                break;
            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = buffer;
                    buffer.clear();
                    if (url.scheme == "file") {
                        // Asks url.special() afresh: the local `special` was computed before this
                        // step stored the scheme.
                        state = State::File;
                    } else if (url.special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts(p, '/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url.opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    return fail(UrlError::RelativeWithoutBase);
                }
                break;
            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining_starts(p, '/')) {
                    ++p;
                } else {
                    --p;
                }
                state = State::SpecialAuthorityIgnoreSlashes;
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::Authority:
                if (c == '@') {
                    // An earlier "@" turned out to belong to the credentials, so it is put back in
                    // encoded form. In "a@b@h" the user name is first "a" and then grows to
                    // "a%40b".
                    if (at_seen) buffer = "%40" + buffer;
                    at_seen = true;
                    for (char b : buffer) {
                        if (b == ':' && !password_seen) {
                            password_seen = true;
                            continue;
                        }
                        encode_into(password_seen ? url.password : url.username, static_cast<unsigned char>(b),
                                    userinfo_set);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_seen && buffer.empty()) return fail(UrlError::EmptyHost);
                    p -= buffer.size() + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Host:
                // Inside brackets a colon is part of an IPv6 address and does not start the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail(UrlError::EmptyHost);
                    auto host = parse_host(buffer, !special);
                    if (!host.ok()) return fail(host.error());
                    url.host = std::move(host).value();
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) return fail(UrlError::EmptyHost);
                    auto host = parse_host(buffer, !special);
                    if (!host.ok()) return fail(host.error());
                    url.host = std::move(host).value();
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    // A ":" without digits is allowed and leaves the port unset.
                    if (!buffer.empty()) {
                        std::uint64_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint64_t>(d - '0');
                            // Checked after every digit, so a long run of digits can't overflow;
                            // leading zeros do no harm.
                            if (port > 65535) return fail(UrlError::InvalidPort);
                        }
                        if (default_port(url.scheme) == port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return fail(UrlError::InvalidPort);
                }
                break;
            case State::File:
                url.host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_drive_letter(buffer)) {
                        state = State::Path;  // the buffer becomes the first path segment
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host.ok()) return fail(host.error());
                        url.host = host.value() == "localhost" ? std::string() : std::move(host).value();
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;
            case State::Path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    if (is_double_dot(buffer)) {
                        shorten();
                        // A dot segment at the end leaves a trailing slash: "/a/b/.." drops "b"
                        // and adds an empty segment, giving "/a/". When a slash follows, the next
                        // segment takes that place.
                        if (!slash) segments.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        segments.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        if (url.scheme == "file" && segments.empty() && is_drive_letter(buffer)) buffer[1] = ':';
                        segments.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        // The optional must be set before its state runs, because Query and
                        // Fragment dereference it without a check.
                        url.query = "";
                        state = State::Query;
                    }
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    encode_into(buffer, static_cast<unsigned char>(c), path_set);
                }
                break;
            case State::OpaquePath:
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Goes straight into url.path, with no segments and no dot handling. Only
                    // control and non-ASCII bytes are encoded, so inner spaces and quotes stay.
                    encode_into(url.path, static_cast<unsigned char>(c), c0_set);
                }
                break;
            case State::Query:
                // The raw query is collected first and encoded as a whole once its end is known.
                // Special schemes also encode the apostrophe.
                if (c == kEof || c == '#') {
                    *url.query += encode_all(buffer, special ? special_query_set : query_set);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Fragment:
                if (c != kEof) encode_into(*url.fragment, static_cast<unsigned char>(c), fragment_set);
                break;
        }
        // The machine stops once a step leaves the pointer on the end of the input.
        if (p == s.size()) break;
    }
    // An opaque path is already complete. Otherwise each segment brings its own leading "/", so no
    // segments at all means an empty path.
    if (!url.opaque_path) {
        url.path.clear();
        for (const auto& seg : segments) url.path += "/" + seg;
    }
    return url;
}

std::string url_for_log(std::string_view input) {
    if (auto url = parse_url(input); url.ok()) return url.value().redacted();
    const auto cut = input.find_first_of("?#");
    return std::string(input.substr(0, cut));
}

}  // namespace tavrel::utils
