// The one JSON writing form: compact or two-space pretty, invalid UTF-8 replaced, never an error.
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "utils/json_internal.hpp"

namespace tavrel::utils::json {

using namespace internal;

namespace {

void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t bad = 0;
            const std::size_t len = utf8_sequence(s.substr(i), bad);
            if (len == 0) {
                out += "\xEF\xBF\xBD";
                // bad is at least 1, so the loop always moves on. A sequence cut short gives one
                // replacement character for all its bytes accepted so far, not one for each byte.
                i += bad;
            } else {
                out.append(s.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

void newline_indent(std::string& out, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// level is the depth of the line on which v starts; the caller has already written that line's
// indent. Children go one level deeper, and the closing bracket returns to level.
void write_node(std::string& out, const Node& v, bool pretty, int level) {
    switch (v.type) {
        case Type::null:
        case Type::invalid: out += "null"; return;
        case Type::boolean: out += v.boolean ? "true" : "false"; return;
        case Type::integer: out += std::to_string(v.i); return;
        case Type::unsigned_integer: out += std::to_string(v.u); return;
        // The check comes first because format_double answers with words such as NaN and inf,
        // which are not valid JSON.
        case Type::floating: out += std::isfinite(v.f) ? format_double(v.f) : "null"; return;
        case Type::string: write_string(out, v.string); return;
        case Type::array:
            out.push_back('[');
            for (std::size_t k = 0; k < v.items.size(); ++k) {
                if (k > 0) out.push_back(',');
                if (pretty) newline_indent(out, level + 1);
                write_node(out, v.items[k], pretty, level + 1);
            }
            // Skipped for an empty array, so that it stays [] in the pretty form too.
            if (pretty && !v.items.empty()) newline_indent(out, level);
            out.push_back(']');
            return;
        case Type::object:
            out.push_back('{');
            for (std::size_t k = 0; k < v.members.size(); ++k) {
                if (k > 0) out.push_back(',');
                if (pretty) newline_indent(out, level + 1);
                write_string(out, v.members[k].key);
                out += pretty ? ": " : ":";
                write_node(out, v.members[k].value, pretty, level + 1);
            }
            if (pretty && !v.members.empty()) newline_indent(out, level);
            out.push_back('}');
            return;
    }
}

template <class J>
std::string dump_json(const J& v, bool pretty) {
    Node n;
    // Unlimited conversion ignores the 0 and cannot fail, so the result is not looked at. Member
    // order is the iteration order of J: sorted for json, insertion order for ordered_json.
    from_nlohmann(v, n, 0, false);
    std::string out;
    write_node(out, n, pretty, 0);
    return out;
}

}  // namespace

// Takes the shortest digits that read back as the same double from to_chars, then places the point
// itself. Finite results carry a point or an exponent, so they still read as floating numbers: 3
// gives 3.0.
std::string format_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    // signbit also catches negative zero, which a comparison with 0 would miss; it comes out as
    // -0.0.
    if (std::signbit(v)) {
        out.push_back('-');
        v = -v;
    }
    if (v == 0) return out + "0.0";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = sci.find('e');
    std::string digits(1, sci[0]);
    // The e sits at index 1 in 5e+00, where there is no fraction, and at index 3 in 1.5e+00, where
    // the digit at index 2 is taken.
    if (e > 2) digits.append(sci.substr(2, e - 2));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string_view exp_text = sci.substr(e + 1);
    const bool exp_neg = exp_text[0] == '-';
    // from_chars does not accept a leading plus, so the sign is taken off and applied afterwards.
    if (exp_text[0] == '-' || exp_text[0] == '+') exp_text.remove_prefix(1);
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    if (exp_neg) exp = -exp;

    // Plain decimals while the digits stay within 17 places of the point, else d.ddde±x.
    const int length = static_cast<int>(digits.size());
    const int kk = exp + 1;  // 10^(kk-1) <= v < 10^kk
    const int k = kk - length;
    // Whole numbers: 1200 has digits 12 and exp 3, so kk is 4 and k is 2, giving 12, two zeros and
    // .0. 1e16 has kk 17 and goes to the exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string dump(const Node& v) {
    std::string out;
    write_node(out, v, false, 0);
    return out;
}
std::string dump_pretty(const Node& v) {
    std::string out;
    write_node(out, v, true, 0);
    return out;
}
std::string dump(const nlohmann::json& v) { return dump_json(v, false); }
std::string dump_pretty(const nlohmann::json& v) { return dump_json(v, true); }
std::string dump(const nlohmann::ordered_json& v) { return dump_json(v, false); }
std::string dump_pretty(const nlohmann::ordered_json& v) { return dump_json(v, true); }

}  // namespace tavrel::utils::json
