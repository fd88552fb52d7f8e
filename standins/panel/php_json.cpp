/*
 * Turns a JSON value into text by one recursive walk that appends to a single output string. The
 * two public functions differ in one flag, which picks both the layout and the slash escaping.
 * Strings and object keys are decoded from UTF-8 one code point at a time and written back as pure
 * ASCII, so the result never holds a raw non-ASCII byte. Nothing is kept between calls.
 */
#include "php_json.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tavrel::standins::panel {
namespace {

// Takes one UTF-16 code unit, so the caller must split larger code points first. The text is six
// characters plus the terminator, which fits the eight-byte buffer.
void append_u(std::string& out, unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xffffu);
    out += buf;
}

// Decodes one UTF-8 sequence at `i`; invalid bytes come out as U+FFFD, one byte at a time (PHP
// would refuse the whole value; a stand-in that answers something readable is more useful).
std::uint32_t next_code_point(const std::string& s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
    // A stray continuation byte has length 0, and a sequence cut off by the end of the string must
    // not be read past it. Stepping one byte keeps the caller's loop moving.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xfffd;
    }
    std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Only the lead byte is consumed here, so a quote after a lone 0xC3 is still seen and
        // escaped on the next call.
        if ((b >> 6) != 0x2) {
            ++i;
            return 0xfffd;
        }
        cp = (cp << 6) | (b & 0x3f);
    }
    i += len;
    return cp;
}

void append_string(std::string& out, const std::string& s, bool escape_slashes) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const std::uint32_t cp = next_code_point(s, i);
        switch (cp) {
            // These cases continue the outer loop, so the range checks below see only characters
            // without a short escape.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '/': out += escape_slashes ? "\\/" : "/"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (cp < 0x20) {
            append_u(out, cp);
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            append_u(out, cp);
        } else {
            const std::uint32_t v = cp - 0x10000;
            append_u(out, 0xd800 + (v >> 10));
            append_u(out, 0xdc00 + (v & 0x3ff));
        }
    }
    out += '"';
}

void append_number(std::string& out, const ojson& v) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // 3.0 becomes 3, while 1.5 falls through to dump(). The finite check and the 1e15 bound
        // keep the cast within the range of long long.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
            out += std::to_string(static_cast<long long>(d));
            return;
        }
    }
    out += v.dump();
}

void write(std::string& out, const ojson& v, bool pretty, int depth) {
    const bool escape_slashes = !pretty;
    auto newline = [&](int d) {
        if (!pretty) return;
        out += '\n';
        out.append(static_cast<std::size_t>(d) * 4, ' ');
    };
    switch (v.type()) {
        case ojson::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                append_string(out, it.key(), escape_slashes);
                out += pretty ? ": " : ":";
                write(out, it.value(), pretty, depth + 1);
            }
            // Puts the closing brace back at the container's own indentation. Empty containers
            // have returned earlier, so they stay on one line even in pretty form.
            newline(depth);
            out += '}';
            return;
        }
        case ojson::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                write(out, e, pretty, depth + 1);
            }
            newline(depth);
            out += ']';
            return;
        }
        case ojson::value_t::string: append_string(out, v.get_ref<const std::string&>(), escape_slashes); return;
        case ojson::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case ojson::value_t::null:
        case ojson::value_t::discarded: out += "null"; return;
        default: append_number(out, v); return;
    }
}

}  // namespace

std::string php_json(const ojson& value) {
    std::string out;
    write(out, value, false, 0);
    return out;
}

std::string php_json_pretty(const ojson& value) {
    std::string out;
    write(out, value, true, 0);
    return out;
}

}  // namespace tavrel::standins::panel
