// The JSON text parser behind `parse`: our own small tokenizer (below, why).
#include <algorithm>
#include <charconv>
#include <cmath>

#include "utils/json_internal.hpp"
#include "utils/utf8.hpp"

namespace tavrel::utils::json {

using namespace internal;

namespace {

// Reads like the record readers it serves: errors are reported at the byte they concern, with the
// reader's fixed texts; on an error the tree keeps all that was read, the path to it `broken`.
//
// Why our own and not nlohmann's (Debian 12 ships 3.11.2; tried with its SAX interface over a
// byte-counting input iterator):
// - its SAX callbacks carry no byte positions; the count of bytes its lexer has read by a callback
//   is the token's end for strings and literals but one past it for numbers (its look-ahead), so
//   the " at line L column C" of the record errors could only be had by guessing per token kind;
// - its syntax errors have texts of their own ("unexpected ']'; expected '[', '{', or a literal"
//   where the readers answer "trailing comma"; "ill-formed UTF-8 byte" at the first bad byte where
//   they answer "invalid unicode code point" after the closing quote), which the page and the
//   caches compare; mapping them back would need a second tokenizer of the text anyway;
// - its DOM keeps one value per repeated key (the readers must report "duplicate field"), and it
//   stops at the first error without the partial tree the readers report from.
// nlohmann stays the value tree for arguments and for writing.

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    void run(Document& doc) {
        if (value(doc.root)) {
            skip_ws();
            if (i_ < s_.size()) fail_peek("trailing characters");
        }
        if (failed_) doc.error = std::move(error_);
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    int remaining_depth_ = max_depth;
    bool failed_ = false;
    SyntaxError error_;

    void skip_ws() {
        while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    }
    // An error about the byte not yet taken.
    bool fail_peek(const char* message) {
        failed_ = true;
        error_ = {message, std::min(s_.size(), i_ + 1)};
        return false;
    }
    // An error about the bytes taken so far.
    bool fail_here(const char* message) {
        failed_ = true;
        error_ = {message, i_};
        return false;
    }
    static bool broken(Node& n) {
        n.broken = true;
        return false;
    }
    static bool invalid(Node& n) {
        n.type = Type::invalid;
        n.broken = true;
        return false;
    }

    bool value(Node& n) {
        skip_ws();
        n.begin = i_;
        if (i_ == s_.size()) return fail_peek("EOF while parsing a value"), invalid(n);
        bool ok = true;
        switch (s_[i_]) {
            case 'n':
                ++i_;
                ok = ident("ull");
                n.type = Type::null;
                break;
            case 't':
                ++i_;
                ok = ident("rue");
                n.type = Type::boolean;
                n.boolean = true;
                break;
            case 'f':
                ++i_;
                ok = ident("alse");
                n.type = Type::boolean;
                break;
            case '-':
                ++i_;
                ok = number(n, false);
                break;
            case '"':
                ++i_;
                ok = string(n.string);
                n.type = Type::string;
                break;
            case '[': return array(n);
            case '{': return object(n);
            default:
                if (is_digit(s_[i_])) {
                    ok = number(n, true);
                    break;
                }
                return fail_peek("expected value"), invalid(n);
        }
        if (!ok) return invalid(n);
        n.end = i_;
        return true;
    }

    bool ident(const char* rest) {
        for (const char* c = rest; *c; ++c) {
            if (i_ == s_.size()) return fail_here("EOF while parsing a value");
            if (s_[i_++] != *c) return fail_here("expected ident");
        }
        return true;
    }

    bool number(Node& n, bool positive) {
        const std::size_t start = positive ? i_ : i_ - 1;
        if (i_ == s_.size()) return fail_here("EOF while parsing a value");
        const char c = s_[i_++];
        if (c == '0') {
            if (i_ < s_.size() && is_digit(s_[i_])) return fail_peek("invalid number");
        } else if (c >= '1' && c <= '9') {
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        } else {
            return fail_here("invalid number");
        }
        bool is_float = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            is_float = true;
            const std::size_t digits = i_;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
            if (i_ == digits) return fail_peek(i_ < s_.size() ? "invalid number" : "EOF while parsing a value");
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            is_float = true;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ == s_.size()) return fail_here("EOF while parsing a value");
            if (!is_digit(s_[i_++])) return fail_here("invalid number");
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        const std::string_view text = s_.substr(start, i_ - start);
        if (!is_float) {
            const std::string_view digits = positive ? text : text.substr(1);
            std::uint64_t magnitude = 0;
            const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            if (r.ec == std::errc{}) {
                if (positive) {
                    n.type = Type::unsigned_integer;
                    n.u = magnitude;
                    return true;
                }
                // -0 and magnitudes past the signed range read as floating point.
                if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
                    n.type = Type::integer;
                    n.i = static_cast<std::int64_t>(0 - magnitude);
                    return true;
                }
            }
        }
        const double v = text_to_double(text);
        if (std::isinf(v)) return fail_here("number out of range");
        n.type = Type::floating;
        n.f = v;
        return true;
    }

    bool hex4(std::uint32_t& out) {
        if (i_ + 4 > s_.size()) {
            i_ = s_.size();
            return fail_here("EOF while parsing a string");
        }
        out = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_ + k];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else {
                ok = false;
                d = 0;
            }
            out = out * 16 + static_cast<std::uint32_t>(d);
        }
        i_ += 4;
        return ok ? true : fail_here("invalid escape");
    }

    bool unicode_escape(std::string& out) {
        std::uint32_t n = 0;
        if (!hex4(n)) return false;
        if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(out, n);
            return true;
        }
        for (const char expected : {'\\', 'u'}) {
            if (i_ == s_.size()) return fail_here("EOF while parsing a string");
            if (s_[i_++] != expected) return fail_here("unexpected end of hex escape");
        }
        std::uint32_t n2 = 0;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
    }

    // After the opening quote; leaves i_ after the closing one.
    bool string(std::string& out) {
        bool bad_utf8 = false;
        while (true) {
            if (i_ == s_.size()) return fail_here("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return bad_utf8 ? fail_here("invalid unicode code point") : true;
            }
            if (c == '\\') {
                ++i_;
                if (i_ == s_.size()) return fail_here("EOF while parsing a string");
                const char e = s_[i_++];
                switch (e) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case '/': out.push_back('/'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    case 'u':
                        if (!unicode_escape(out)) return false;
                        break;
                    default: return fail_here("invalid escape");
                }
                continue;
            }
            if (c < 0x20) {
                ++i_;
                return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                ++i_;
                continue;
            }
            std::size_t bad = 0;
            const std::size_t len = utf8_sequence(s_.substr(i_), bad);
            if (len == 0) {
                bad_utf8 = true;
                i_ += bad;
                continue;
            }
            out.append(s_.substr(i_, len));
            i_ += len;
        }
    }

    bool enter(Node& n, Type type) {
        n.type = type;
        if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded"), broken(n);
        ++i_;
        return true;
    }

    bool array(Node& n) {
        if (!enter(n, Type::array)) return false;
        bool first = true;
        while (true) {
            skip_ws();
            if (i_ == s_.size()) return fail_peek("EOF while parsing a list"), broken(n);
            if (s_[i_] == ']') {
                ++i_;
                break;
            }
            if (!first) {
                if (s_[i_] != ',') return fail_peek("expected `,` or `]`"), broken(n);
                ++i_;
                skip_ws();
                if (i_ < s_.size() && s_[i_] == ']') return fail_peek("trailing comma"), broken(n);
            }
            first = false;
            n.items.emplace_back();
            if (!value(n.items.back())) return broken(n);
        }
        ++remaining_depth_;
        n.end = i_;
        return true;
    }

    bool object(Node& n) {
        if (!enter(n, Type::object)) return false;
        bool first = true;
        while (true) {
            skip_ws();
            if (i_ == s_.size()) return fail_peek("EOF while parsing an object"), broken(n);
            if (s_[i_] == '}') {
                ++i_;
                break;
            }
            if (!first) {
                if (s_[i_] != ',') return fail_peek("expected `,` or `}`"), broken(n);
                ++i_;
                skip_ws();
                if (i_ == s_.size()) return fail_peek("EOF while parsing a value"), broken(n);
                if (s_[i_] == '}') return fail_peek("trailing comma"), broken(n);
            }
            first = false;
            if (s_[i_] != '"') return fail_peek("key must be a string"), broken(n);
            ++i_;
            std::string key;
            if (!string(key)) return broken(n);
            Member& m = n.members.emplace_back();
            m.key = std::move(key);
            m.key_end = i_;
            m.value.begin = i_;
            skip_ws();
            if (i_ == s_.size()) return fail_peek("EOF while parsing an object"), invalid(m.value), broken(n);
            if (s_[i_] != ':') return fail_peek("expected `:`"), invalid(m.value), broken(n);
            ++i_;
            if (!value(m.value)) return broken(n);
        }
        ++remaining_depth_;
        n.end = i_;
        return true;
    }
};

}  // namespace

// ---- Document ----------------------------------------------------------------------------------

Position Document::position(std::size_t index) const {
    index = std::min(index, text.size());
    Position p;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < index; ++k) {
        if (text[k] == '\n') {
            ++p.line;
            line_start = k + 1;
        }
    }
    p.column = index - line_start;
    return p;
}

std::string Document::with_position(const std::string& message, std::size_t at) const {
    if (!has_positions || at == no_offset) return message;
    const Position p = position(at);
    return message + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

Document parse(std::string_view text) {
    Document doc;
    doc.text.assign(text);
    doc.has_positions = true;
    Parser(doc.text).run(doc);
    return doc;
}

}  // namespace tavrel::utils::json
