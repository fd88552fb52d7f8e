/*
 * Turns JSON text, or a value already held by nlohmann, into a Document: a tree of Node values
 * that also carries the first syntax error and, for parsed text, the byte offsets needed to place
 * errors. Readers then walk that tree with a ReadContext, which records the failure they report,
 * so a partly read tree can still yield an earlier type error before the syntax error behind it.
 * Writing goes the other way: values become Nodes, and one writer prints them compactly or
 * indented. Offsets index into Document::text, so the text and the tree have to stay together. A
 * reader returning false must end the whole read, because a later failure would replace the
 * recorded one.
 */
#include "utils/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "utils/text.hpp"

namespace tavrel::utils::json {

namespace {

// Containers are refused when the count down from here reaches zero, so 127 nested arrays or
// objects are accepted and the 128th fails. Parser and from_nlohmann count the same way and must
// stay in step. The limit also bounds the recursion of the code that walks the parsed tree.
constexpr int max_depth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at the front of `s`, or 0 when the first bytes are not
// one. `bad` is then the length of the maximal ill-formed prefix to replace as a whole.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
    // The caller must pass at least one byte, since s[0] is read without a check.
    const auto b0 = static_cast<unsigned char>(s[0]);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t len;
    // Bounds for the second byte only; later bytes use the full 0x80 to 0xBF. The narrowed cases
    // refuse overlong forms (after E0 and F0), UTF-16 surrogates (after ED) and code points past
    // U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Covers stray continuation bytes, C0 and C1, which could only start overlong forms, and
        // F5 upwards. One byte is then the whole ill-formed prefix.
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (k >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        // Grows only after a byte has been accepted. For E2 82 41 the third byte fails with bad at
        // 2, so E2 82 counts as one ill-formed unit and the letter A is looked at again on its
        // own.
        bad = k + 1;
    }
    return len;
}

// Encodes one code point without checking it: the caller must have ruled out surrogates and values
// past U+10FFFF. For U+20AC the third branch gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A decimal number text (JSON or the looser float words' digits) as a double. Out-of-range
// magnitudes become infinity or zero, as the number's own size says.
double text_to_double(std::string_view t) {
    // Expects text whose syntax has already been checked and that has no leading plus, which
    // from_chars does not take. On an out-of-range result from_chars leaves v alone and does not
    // say whether the value was too large or too small, so the rest of the function works that out
    // from the digits.
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    if (r.ec != std::errc::result_out_of_range) return v;
    const bool neg = !t.empty() && t[0] == '-';
    // Decimal exponent of the first significant digit decides over- or underflow.
    long long point = 0;
    // Index of the first nonzero digit, counted without the point; point becomes the number of
    // digits before the point. Together they give the size of the number before its exponent is
    // applied.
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
        // The cap keeps a very long exponent from overflowing the sum; a billion is already far
        // beyond what a double can hold, so the sign of the result is rarely in question.
        for (; k < t.size() && is_digit(t[k]); ++k) exp = std::min<long long>(exp * 10 + (t[k] - '0'), 1'000'000'000LL);
        if (eneg) exp = -exp;
    }
    // With no nonzero digit the value is zero whatever the exponent says, and it keeps its sign.
    if (first < 0) return neg ? -0.0 : 0.0;
    // For "1e400" this is 1 - 0 + 400 = 401, so infinity. For "0.001e-400" it is 1 - 3 - 400 =
    // -402, so zero.
    const long long magnitude = point - first + exp;
    const double m = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return neg ? -m : m;
}

// ---- Parser ----------------------------------------------------------------------------------
// Reads like the record readers it serves: errors are reported at the byte they concern, with the
// reader's fixed texts; on an error the tree keeps all that was read, the path to it `broken`.
//
// Why our own and not nlohmann's: the readers need what nlohmann's parser does not give. Its DOM
// keeps one value per repeated key (the readers must report "duplicate field"), its SAX callbacks
// carry no byte positions in the Debian build (the texts end " at line L column C"), and it stops
// at the first error without the partial tree the readers report from. nlohmann stays the value
// tree for arguments and the writer.

class Parser {
public:
    // Keeps only a view, so the text must outlive the parser; parse() hands in the document's own
    // copy.
    explicit Parser(std::string_view s) : s_(s) {}

    // Exactly one value may stand in the text, with white space around it. When something follows,
    // as in "{} x", the root is complete and not marked broken, so only doc.error shows that the
    // text was refused.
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
        // The offset counts the offending byte as if it had been taken, so it serves directly as a
        // column counted from one. In "[1 2]" the 2 sits at index 3 and is reported at 4. At the
        // end of the text the offset stays at the text's size.
        failed_ = true;
        error_ = {message, std::min(s_.size(), i_ + 1)};
        return false;
    }
    // An error about the bytes taken so far.
    bool fail_here(const char* message) {
        // For callers that have already moved i_ past the offending byte, which gives the same
        // counting as fail_peek. Mixing the two up shifts the reported column by one.
        failed_ = true;
        error_ = {message, i_};
        return false;
    }
    // Marks a container that was entered but not finished. It keeps its type and the children read
    // so far, so that readers can still examine them.
    static bool broken(Node& n) {
        n.broken = true;
        return false;
    }
    // Marks a value that could not be read at all, replacing any type set before. After "[1, tru"
    // the array is broken and holds the number 1 and one invalid node.
    static bool invalid(Node& n) {
        n.type = Type::invalid;
        n.broken = true;
        return false;
    }

    // Reads one value of any kind and leaves i_ just behind it. The node must be a fresh one: the
    // branch for false does not write the boolean, and end is set only on success.
    bool value(Node& n) {
        skip_ws();
        n.begin = i_;
        // The comma operator records the error first and then marks the node; the result is the
        // false from invalid. The container readers below use the same form with broken.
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
                // The minus sign is taken here, so number() starts behind it and steps back one
                // byte to include it in the text it converts.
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
        // Arrays and objects have returned before this point, so only scalars get here. A
        // half-read scalar loses the type its branch has just set, which keeps readers from using
        // its value.
        if (!ok) return invalid(n);
        n.end = i_;
        return true;
    }

    // Matches the rest of a literal whose first letter is already taken. A wrong letter is taken
    // before the error is raised: "nxll" is reported at offset 2, the x. Text that ends early,
    // such as "nul", gets the end-of-input message instead.
    bool ident(const char* rest) {
        for (const char* c = rest; *c; ++c) {
            if (i_ == s_.size()) return fail_here("EOF while parsing a value");
            if (s_[i_++] != *c) return fail_here("expected ident");
        }
        return true;
    }

    // Checks the JSON number grammar by hand and converts only afterwards, because from_chars
    // alone would accept forms that JSON forbids. Integers keep their exact 64-bit value where
    // they fit; what does not fit is read as a double.
    bool number(Node& n, bool positive) {
        const std::size_t start = positive ? i_ : i_ - 1;
        if (i_ == s_.size()) return fail_here("EOF while parsing a value");
        const char c = s_[i_++];
        if (c == '0') {
            // JSON allows no leading zeros: "01" fails at its second digit, while "0" and "0.5" go
            // on.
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
            // At least one digit must follow the point. "1." at the end of the text counts as cut
            // short, "1.x" as a wrong character.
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
            // The sign is left out so that the magnitude can be read as unsigned, which covers
            // values up to 18446744073709551615. A longer run of digits makes from_chars fail, and
            // the number falls through to floating point.
            const std::string_view digits = positive ? text : text.substr(1);
            std::uint64_t magnitude = 0;
            const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            if (r.ec == std::errc{}) {
                if (positive) {
                    // A number without a minus gets the unsigned type even when it is small, so a
                    // parsed Type::integer is below zero. Readers have to accept both types for
                    // one and the same field.
                    n.type = Type::unsigned_integer;
                    n.u = magnitude;
                    return true;
                }
                // -0 and magnitudes past the signed range read as floating point.
                if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
                    n.type = Type::integer;
                    // Subtracting in unsigned arithmetic avoids overflow at the lowest value: a
                    // magnitude of 2^63 wraps to the bit pattern of -9223372036854775808, which
                    // has no positive signed counterpart.
                    n.i = static_cast<std::int64_t>(0 - magnitude);
                    return true;
                }
            }
        }
        const double v = text_to_double(text);
        // Too large a number is an error ("1e400"), while one too small for a double ("1e-400") is
        // accepted as zero.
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
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else {
                ok = false;
                d = 0;
            }
            out = out * 16 + static_cast<std::uint32_t>(d);
        }
        // The four bytes are taken whether or not they were hex digits, so the error points behind
        // the whole group and not at the first wrong character.
        i_ += 4;
        return ok ? true : fail_here("invalid escape");
    }

    bool unicode_escape(std::string& out) {
        std::uint32_t n = 0;
        if (!hex4(n)) return false;
        if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        // Anything that is not a high surrogate is a complete character by now, because low ones
        // were refused above.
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
        // Each half supplies ten bits. For D83D DE00 the parts are 0x3D and 0x200, which join to
        // 0xF600; adding 0x10000 gives U+1F600.
        append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
    }

    // After the opening quote; leaves i_ after the closing one.
    bool string(std::string& out) {
        // Ill-formed UTF-8 does not stop the scan; it is remembered and reported only once the
        // closing quote is found. An unfinished string or a bad escape later in the same string is
        // therefore reported in its place.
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
            // Raw control characters, line breaks and tabs included, must be escaped inside a JSON
            // string. The byte is taken first so that the offset counts it.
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
                // Skips the whole ill-formed prefix so that the scan resumes at a byte that may
                // start a new character or be the closing quote. Nothing is appended, as the
                // string is going to be refused anyway.
                i_ += bad;
                continue;
            }
            out.append(s_.substr(i_, len));
            i_ += len;
        }
    }

    // Sets the type before the depth check, so a container that is too deep still appears in the
    // tree with its kind, but broken and without children. The bracket is not yet taken at that
    // point, so the error is about the bracket itself.
    bool enter(Node& n, Type type) {
        n.type = type;
        if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded"), broken(n);
        ++i_;
        return true;
    }

    // Reads elements until the closing bracket. The depth taken in enter() is given back only on
    // success; after a failure the parse is over and the count no longer matters.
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
                // Looked for here so that "[1,]" gets its own message. If the text ends after the
                // comma, value() reports the end of input.
                if (i_ < s_.size() && s_[i_] == ']') return fail_peek("trailing comma"), broken(n);
            }
            first = false;
            // The element joins the tree before it is read, so a failed one stays visible as the
            // last item.
            n.items.emplace_back();
            if (!value(n.items.back())) return broken(n);
        }
        ++remaining_depth_;
        n.end = i_;
        return true;
    }

    // Members are kept in text order, repeated keys included, since read_fields has to see a
    // repetition to report it.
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
            // Read into a local first: a key that fails leaves no member behind, only a broken
            // object.
            std::string key;
            if (!string(key)) return broken(n);
            Member& m = n.members.emplace_back();
            m.key = std::move(key);
            m.key_end = i_;
            // A provisional start that value() overwrites. It gives the member a position when the
            // colon or the rest of the text is missing.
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

// ---- nlohmann values -> tree -------------------------------------------------------------------

template <class J>
bool from_nlohmann(const J& j, Node& out, int remaining, bool limited) {
    using V = typename J::value_t;
    // Scalars replace the whole node, containers are filled in place. The depth budget is passed
    // by value, so siblings each start with what their parent had left. Callers that pass limited
    // as false can give any budget, since it is not looked at. Offsets are not set, because there
    // is no text they could point into.
    switch (j.type()) {
        case V::null:
        case V::discarded: out.type = Type::null; return true;
        case V::boolean: out = Node::of_bool(j.template get<bool>()); return true;
        case V::number_integer: out = Node::of_i64(j.template get<std::int64_t>()); return true;
        case V::number_unsigned: out = Node::of_u64(j.template get<std::uint64_t>()); return true;
        case V::number_float: out = Node::of_f64(j.template get<double>()); return true;
        case V::string: out = Node::of_string(j.template get_ref<const std::string&>()); return true;
        case V::binary: {
            // JSON has no binary type, so the bytes become an array of numbers from 0 to 255.
            out = Node::array();
            for (const auto b : j.get_binary()) out.items.push_back(Node::of_u64(b));
            return true;
        }
        case V::array:
        case V::object: {
            out.type = j.is_array() ? Type::array : Type::object;
            if (limited && --remaining == 0) {
                // Each level on the way back up is marked broken as well, just as the parser does,
                // so a look at the root is enough to tell that something below it is incomplete.
                out.broken = true;
                return false;
            }
            if (j.is_array()) {
                out.items.reserve(j.size());
                for (const auto& e : j) {
                    if (!from_nlohmann(e, out.items.emplace_back(), remaining, limited)) {
                        out.broken = true;
                        return false;
                    }
                }
            } else {
                out.members.reserve(j.size());
                // Members come in the container's own order: sorted by key for nlohmann::json, in
                // order of insertion for ordered_json.
                for (auto it = j.begin(); it != j.end(); ++it) {
                    Member& m = out.members.emplace_back();
                    m.key = it.key();
                    if (!from_nlohmann(it.value(), m.value, remaining, limited)) {
                        out.broken = true;
                        return false;
                    }
                }
            }
            return true;
        }
    }
    return true;
}

// The document has neither text nor positions, so errors found in it are reported without line and
// column.
template <class J>
Document document_of(const J& v) {
    Document doc;
    if (!from_nlohmann(v, doc.root, max_depth, true)) doc.error = SyntaxError{"recursion limit exceeded", no_offset};
    return doc;
}

// Invalid nodes turn into null here, so callers that must not accept a half-read tree have to
// check it first, as RawKind::read does.
template <class J>
void to_nlohmann_impl(const Node& v, J& out) {
    switch (v.type) {
        case Type::null:
        case Type::invalid: out = nullptr; return;
        case Type::boolean: out = v.boolean; return;
        case Type::integer: out = v.i; return;
        case Type::unsigned_integer: out = v.u; return;
        case Type::floating:
            // JSON has no notation for infinity or NaN, so both become null, matching what
            // write_node prints.
            if (std::isfinite(v.f)) out = v.f;
            else out = nullptr;
            return;
        case Type::string: out = v.string; return;
        case Type::array:
            out = J::array();
            for (const Node& e : v.items) {
                J item;
                to_nlohmann_impl(e, item);
                out.push_back(std::move(item));
            }
            return;
        case Type::object:
            out = J::object();
            for (const Member& m : v.members) {
                J item;
                to_nlohmann_impl(m.value, item);
                // Assignment by key makes the last of several equal keys win, whereas Node::find
                // returns the first.
                out[m.key] = std::move(item);
            }
            return;
    }
}

// ---- Writer ----------------------------------------------------------------------------------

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

// level is the depth of the line on which the value starts; children are indented one step further
// and the closing bracket returns to level.
void write_node(std::string& out, const Node& v, bool pretty, int level) {
    switch (v.type) {
        case Type::null:
        case Type::invalid: out += "null"; return;
        case Type::boolean: out += v.boolean ? "true" : "false"; return;
        case Type::integer: out += std::to_string(v.i); return;
        case Type::unsigned_integer: out += std::to_string(v.u); return;
        // The check has to come before format_double, which would print words such as NaN that are
        // not JSON.
        case Type::floating: out += std::isfinite(v.f) ? format_double(v.f) : "null"; return;
        case Type::string: write_string(out, v.string); return;
        case Type::array:
            out.push_back('[');
            for (std::size_t k = 0; k < v.items.size(); ++k) {
                if (k > 0) out.push_back(',');
                if (pretty) newline_indent(out, level + 1);
                write_node(out, v.items[k], pretty, level + 1);
            }
            // Skipped for an empty array, which therefore prints as [] on one line in the indented
            // form too.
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

// Goes through a Node instead of nlohmann's own dump so that numbers and ill-formed strings come
// out the same for both kinds of value. There is no depth limit on this way, so the result of
// from_nlohmann needs no check.
template <class J>
std::string dump_json(const J& v, bool pretty) {
    Node n;
    from_nlohmann(v, n, 0, false);
    std::string out;
    write_node(out, n, pretty, 0);
    return out;
}

// ---- Lenient text rules ----------------------------------------------------------------------

// An optional sign and one or more digits, within the signed 64-bit range.
std::optional<std::int64_t> decimal_i64(std::string_view t) {
    // from_chars takes a minus but no plus, so one plus is removed by hand. The second test is
    // needed because "+-5" would otherwise be read as -5.
    if (!t.empty() && t[0] == '+') {
        t.remove_prefix(1);
        if (!t.empty() && t[0] == '-') return std::nullopt;
    }
    std::int64_t v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // Refuses empty text, values outside the range and anything left over: "12 " and "12.5" give
    // no value, while "007" gives 7.
    if (r.ec != std::errc{} || r.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

// Folds ASCII capitals in a only, so b must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        char c = a[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[k]) return false;
    }
    return true;
}

// An optional sign, then digits with an optional fraction and exponent, or inf, infinity, nan in
// any letter case; nothing around it.
std::optional<double> float_text(std::string_view t) {
    // The sign is set aside first so that the words and the digits share one check. A second sign
    // then fails as a non-digit.
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    if (iequals(t, "inf") || iequals(t, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals(t, "nan")) return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    std::size_t k = 0;
    // Counts digits on both sides of the point together, which lets "5." and ".5" through but
    // refuses "." alone.
    std::size_t digits = 0;
    while (k < t.size() && is_digit(t[k])) ++k, ++digits;
    if (k < t.size() && t[k] == '.') {
        ++k;
        while (k < t.size() && is_digit(t[k])) ++k, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
        ++k;
        if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
        const std::size_t exp_start = k;
        while (k < t.size() && is_digit(t[k])) ++k;
        // An exponent mark needs digits behind it, so "1e" and "1e+" are refused.
        if (k == exp_start) return std::nullopt;
    }
    if (k != t.size()) return std::nullopt;
    // Puts the minus back and writes ".5" as "0.5" before converting. Unlike a JSON number, a text
    // that is too large is no error here: "1e400" gives infinity.
    std::string normal;
    if (neg) normal.push_back('-');
    if (t[0] == '.') normal.push_back('0');
    normal.append(t);
    return text_to_double(normal);
}

}  // namespace

// ---- Node --------------------------------------------------------------------------------------

Node Node::of_bool(bool v) {
    Node n;
    n.type = Type::boolean;
    n.boolean = v;
    return n;
}
// Positive values keep the signed type here, although the parser would give them the unsigned one.
// Code that looks at integers must handle both.
Node Node::of_i64(std::int64_t v) {
    Node n;
    n.type = Type::integer;
    n.i = v;
    return n;
}
Node Node::of_u64(std::uint64_t v) {
    Node n;
    n.type = Type::unsigned_integer;
    n.u = v;
    return n;
}
Node Node::of_f64(double v) {
    Node n;
    n.type = Type::floating;
    n.f = v;
    return n;
}
Node Node::of_string(std::string v) {
    Node n;
    n.type = Type::string;
    n.string = std::move(v);
    return n;
}
Node Node::array() {
    Node n;
    n.type = Type::array;
    return n;
}
Node Node::object() {
    Node n;
    n.type = Type::object;
    return n;
}

// Gives the value only if it fits: 9223372036854775808 yields nothing, and neither does a floating
// number, even a whole one such as 3.0.
std::optional<std::int64_t> Node::as_i64() const {
    if (type == Type::integer) return i;
    if (type == Type::unsigned_integer && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(u);
    return std::nullopt;
}

// Searches in order and returns the first of several equal keys, or nullptr if there is none. The
// pointer goes into this node's members, so adding a member may invalidate it.
const Node* Node::find(std::string_view key) const {
    for (const Member& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

// Does not look at the node's type; start from Node::array(), since the writer ignores items in a
// node of another type. The returned reference may be invalidated by the next push.
Node& Node::push(Node v) {
    items.push_back(std::move(v));
    return items.back();
}

// Does not look for an existing key: adding one twice keeps and prints both. The returned
// reference may be invalidated by the next add.
Node& Node::add(std::string key, Node v) {
    Member& m = members.emplace_back();
    m.key = std::move(key);
    m.value = std::move(v);
    return m.value;
}

// ---- Document ----------------------------------------------------------------------------------

Position Document::position(std::size_t index) const {
    // Counts line breaks before the offset, then the bytes since the last one. In "ab\ncd" offset
    // 5 is one line further down, with the line starting at 3 and column 2. Columns count bytes,
    // not characters.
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
    // Documents made from nlohmann values have no text to count in, and some errors have no place;
    // both give the bare message.
    if (!has_positions || at == no_offset) return message;
    const Position p = position(at);
    return message + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

Document parse(std::string_view text) {
    Document doc;
    // The copy comes first because the parser must view the document's own text: that is the text
    // the stored offsets are later resolved against. A syntax error is not signalled by the return
    // value but left in doc.error.
    doc.text.assign(text);
    doc.has_positions = true;
    Parser(doc.text).run(doc);
    return doc;
}

Document document_from(const nlohmann::json& v) { return document_of(v); }
Document document_from(const nlohmann::ordered_json& v) { return document_of(v); }

// ---- Reading -----------------------------------------------------------------------------------

std::string describe(const Node& v) {
    // Scalars are shown with their value, containers by kind only, so a message does not spell out
    // a whole subtree.
    switch (v.type) {
        case Type::null: return "null";
        case Type::boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
        case Type::integer: return "integer `" + std::to_string(v.i) + "`";
        case Type::unsigned_integer: return "integer `" + std::to_string(v.u) + "`";
        case Type::floating: return "floating point `" + format_double(v.f) + "`";
        case Type::string: return "string " + utils::debug_quote(utils::clip_text(v.string));
        case Type::array: return "sequence";
        case Type::object: return "map";
        case Type::invalid: break;
    }
    return "value";
}

// Returns false so that a reader can record the error and leave in one statement. A second call
// overwrites the first.
bool ReadContext::fail(std::string message, std::size_t at) {
    failed_ = true;
    message_ = std::move(message);
    at_ = at;
    return false;
}

// Called when a reader meets a node that is broken or invalid: what went wrong there is the
// document's own error, not a fault of type. If the document has none recorded, the end of its
// text is reported.
bool ReadContext::syntax_error() {
    if (doc_->error) return fail(doc_->error->message, doc_->error->at);
    return fail("EOF while parsing a value", doc_->text.size());
}

bool ReadContext::invalid_type(const Node& found, std::string_view expected) {
    // An unreadable value has no type to complain about, so the syntax error that caused it is
    // reported instead.
    if (found.type == Type::invalid) return syntax_error();
    // A container is named before it is entered; a scalar after it has been read.
    const bool container = found.type == Type::array || found.type == Type::object;
    return fail("invalid type: " + describe(found) + ", expected " + std::string(expected),
                container ? found.begin : found.end);
}

// For a value of the right kind that is out of range. It is a scalar, so the offset lies behind
// it.
bool ReadContext::invalid_value(const Node& found, std::string_view expected) {
    return fail("invalid value: " + describe(found) + ", expected " + std::string(expected), found.end);
}

// For readers that take a value without going through its children themselves. Looking at the top
// node is enough, since a failure deeper down marks each container above it as broken.
bool ReadContext::require_whole(const Node& n) {
    if (n.broken || n.type == Type::invalid) return syntax_error();
    return true;
}

// The offset is turned into line and column only here, so the document must still be alive and
// unchanged when the text is asked for.
std::string ReadContext::error_text() const { return doc_->with_position(message_, at_); }

// The output is written only on success. An invalid node also ends in invalid_type, which then
// reports the syntax error.
bool StringKind::read(const Node& n, std::string& out, ReadContext& ctx) const {
    if (n.type != Type::string) return ctx.invalid_type(n, "a string");
    out = n.string;
    return true;
}
void StringKind::write(const std::string& v, Node& out) const { out = Node::of_string(v); }

bool BoolKind::read(const Node& n, bool& out, ReadContext& ctx) const {
    if (n.type != Type::boolean) return ctx.invalid_type(n, "a boolean");
    out = n.boolean;
    return true;
}
void BoolKind::write(bool v, Node& out) const { out = Node::of_bool(v); }

// Integers are accepted for a floating field; beyond 2^53 they may be rounded to the nearest
// double.
bool F64Kind::read(const Node& n, double& out, ReadContext& ctx) const {
    switch (n.type) {
        case Type::floating: out = n.f; return true;
        case Type::integer: out = static_cast<double>(n.i); return true;
        case Type::unsigned_integer: out = static_cast<double>(n.u); return true;
        default: return ctx.invalid_type(n, "f64");
    }
}
void F64Kind::write(double v, Node& out) const { out = Node::of_f64(v); }

// Writes only the output that matches the node's type, so the caller has to set both beforehand or
// look at the type. The lower limit is not applied to unsigned values and is therefore expected to
// be zero or below. Floating numbers are refused as a wrong type, even whole ones.
bool detail::read_integer(const Node& n, std::int64_t min, std::uint64_t max, std::string_view name,
                          std::int64_t& out_signed, std::uint64_t& out_unsigned, ReadContext& ctx) {
    if (n.type == Type::unsigned_integer) {
        if (n.u > max) return ctx.invalid_value(n, name);
        out_unsigned = n.u;
        return true;
    }
    if (n.type == Type::integer) {
        // The comparison with max is made only for positive values, because a negative one would
        // turn into a huge unsigned number in the cast.
        if (n.i < min || (n.i > 0 && static_cast<std::uint64_t>(n.i) > max)) return ctx.invalid_value(n, name);
        out_signed = n.i;
        return true;
    }
    return ctx.invalid_type(n, name);
}

bool RawKind::read(const Node& n, nlohmann::json& out, ReadContext& ctx) const {
    // Needed before the conversion, which would silently turn an unreadable part into null.
    if (!ctx.require_whole(n)) return false;
    to_nlohmann_impl(n, out);
    return true;
}
void RawKind::write(const nlohmann::json& v, Node& out) const { from_nlohmann(v, out, 0, false); }

bool NodeKind::read(const Node& n, Node& out, ReadContext& ctx) const {
    if (!ctx.require_whole(n)) return false;
    // Copies the subtree together with its offsets, which still refer to the text of the document
    // it came from.
    out = n;
    return true;
}

// ---- Lenient kinds -----------------------------------------------------------------------------

std::int64_t lenient_i64_of(const Node& n) { return lenient_opt_i64_of(n).value_or(0); }

// Text counts only if it is a whole decimal integer in full. Floating numbers, booleans, null and
// containers give no value.
std::optional<std::int64_t> lenient_opt_i64_of(const Node& n) {
    if (n.type == Type::string) return decimal_i64(n.string);
    return n.as_i64();
}

// Text follows the looser rules of float_text, so "inf" or ".5" is accepted here although neither
// is a JSON number.
std::optional<double> lenient_opt_f64_of(const Node& n) {
    switch (n.type) {
        case Type::floating: return n.f;
        case Type::integer: return static_cast<double>(n.i);
        case Type::unsigned_integer: return static_cast<double>(n.u);
        case Type::string: return float_text(n.string);
        default: return std::nullopt;
    }
}

// Numbers and text follow different rules: the number 2 is true, the text "2" is false. Null,
// containers and floating numbers, 1.0 included, are false.
bool lenient_bool_of(const Node& n) {
    switch (n.type) {
        case Type::boolean: return n.boolean;
        case Type::integer:
        case Type::unsigned_integer: return n.as_i64().value_or(0) != 0;
        case Type::string: {
            // Only ASCII letters lower-case into these words, so ASCII folding is full folding here.
            const std::string_view s = n.string;
            return s == "1" || iequals(s, "yes") || iequals(s, "true");
        }
        default: return false;
    }
}

// Fails only for a value that was not read completely. A value of an unsuitable kind becomes 0 and
// is no error.
bool LenientI64::read(const Node& n, std::int64_t& out, ReadContext& ctx) const {
    if (!ctx.require_whole(n)) return false;
    out = lenient_i64_of(n);
    return true;
}
bool LenientOptI64::read(const Node& n, value_type& out, ReadContext& ctx) const {
    if (!ctx.require_whole(n)) return false;
    out = lenient_opt_i64_of(n);
    return true;
}
bool LenientOptF64::read(const Node& n, value_type& out, ReadContext& ctx) const {
    if (!ctx.require_whole(n)) return false;
    out = lenient_opt_f64_of(n);
    return true;
}
bool LenientBool::read(const Node& n, bool& out, ReadContext& ctx) const {
    if (!ctx.require_whole(n)) return false;
    out = lenient_bool_of(n);
    return true;
}

bool LenientOptI64List::read(const Node& n, value_type& out, ReadContext& ctx) const {
    if (!ctx.require_whole(n)) return false;
    // Anything but an array, and an empty array too, means no list at all.
    if (n.type != Type::array || n.items.empty()) {
        out.reset();
        return true;
    }
    std::vector<std::int64_t> list;
    for (const Node& e : n.items) {
        // Unsuitable elements are left out without an error: [1, "2", "x", null] gives 1 and 2. If
        // none is usable, the result is an empty list, which is not the same as no list.
        if (e.type != Type::string && !e.is_integer()) continue;
        if (auto v = lenient_opt_i64_of(e)) list.push_back(*v);
    }
    out = std::move(list);
    return true;
}
// An empty list is written as [], which read() above takes back as no list.
void LenientOptI64List::write(const value_type& v, Node& out) const {
    if (!v) {
        out = Node{};
        return;
    }
    out = Node::array();
    for (const auto e : *v) out.items.push_back(Node::of_i64(e));
}

// Same rules as for the integer list, except that only strings are kept: a number is dropped, not
// turned into text.
bool LenientOptStringList::read(const Node& n, value_type& out, ReadContext& ctx) const {
    if (!ctx.require_whole(n)) return false;
    if (n.type != Type::array || n.items.empty()) {
        out.reset();
        return true;
    }
    std::vector<std::string> list;
    for (const Node& e : n.items)
        if (e.type == Type::string) list.push_back(e.string);
    out = std::move(list);
    return true;
}
void LenientOptStringList::write(const value_type& v, Node& out) const {
    if (!v) {
        out = Node{};
        return;
    }
    out = Node::array();
    for (const auto& e : *v) out.items.push_back(Node::of_string(e));
}

// ---- Records -----------------------------------------------------------------------------------

namespace detail {

// Prepares the wording for error messages once per record type, for example "struct Name with 1
// element" or "struct Name with 3 elements".
RecordInfo make_record_info(std::string_view name, std::vector<FieldInfo> fields) {
    RecordInfo info;
    info.description = "struct " + std::string(name);
    info.array_description = info.description + " with " + std::to_string(fields.size()) + " element" +
                             (fields.size() == 1 ? "" : "s");
    // Has to come after the description above, which still needs the number of fields.
    info.fields = std::move(fields);
    return info;
}

namespace {

std::size_t skip_ws_at(const std::string& text, std::size_t p) {
    while (p < text.size() && is_ws(text[p])) ++p;
    return p;
}

// Where a repeated key is reported: after the key and the white space behind it, and after the
// closing brace should one follow.
std::size_t duplicate_at(const ReadContext& ctx, const Member& m) {
    // In {"a":1,"a":2} the second key ends at offset 10, which is what gets reported. Values from
    // nlohmann have no key offsets and get no position.
    if (!ctx.has_positions() || m.key_end == no_offset) return no_offset;
    const std::string& text = ctx.document().text;
    std::size_t p = skip_ws_at(text, m.key_end);
    if (p < text.size() && text[p] == '}') ++p;
    return p;
}

// A record read from an array takes as many elements as it has fields; what follows in the text
// must be the closing bracket.
bool end_of_fixed_array(const Node& n, std::size_t count, ReadContext& ctx) {
    // The caller makes sure that at least count elements exist. The last one taken may itself be
    // cut short, and then its end cannot be used to continue from.
    if (count > 0 && n.items[count - 1].broken) return ctx.syntax_error();
    const std::string& text = ctx.document().text;
    // Goes back to the text because the tree already holds elements beyond the fixed count, while
    // the error belongs right behind the last one wanted. With no fields the search starts behind
    // the opening bracket.
    std::size_t p = skip_ws_at(text, count == 0 ? n.begin + 1 : n.items[count - 1].end);
    if (p >= text.size()) return ctx.fail("EOF while parsing a list", text.size());
    if (text[p] == ']') return n.broken ? ctx.syntax_error() : true;
    if (text[p] == ',') {
        p = skip_ws_at(text, p + 1);
        // With one field, "[1,]" ends here at offset 4, while "[1,2]" goes on to the error below,
        // also at offset 4 but about the 2.
        if (p < text.size() && text[p] == ']') return ctx.fail("trailing comma", p + 1);
    }
    return ctx.fail("trailing characters", std::min(text.size(), p + 1));
}

}  // namespace

// Fills a record from an object by key or from an array by position. Whatever is not an object is
// treated as an array, so callers must rule out scalars first. record must point to the type that
// info was made for, as the field readers receive it untyped. After a failure some of its fields
// may already be set.
bool read_fields(const RecordInfo& info, const Node& n, void* record, ReadContext& ctx) {
    const auto& fields = info.fields;
    if (n.type == Type::object) {
        std::vector<bool> seen(fields.size(), false);
        for (const Member& m : n.members) {
            std::size_t idx = 0;
            while (idx < fields.size() && fields[idx].key != m.key) ++idx;
            if (idx == fields.size()) {
                // Unknown keys are ignored, but their value must still have been read completely.
                if (!ctx.require_whole(m.value)) return false;
                continue;
            }
            // Checked before the value is looked at, so a repeated key is reported even if its
            // value is unreadable.
            if (seen[idx]) return ctx.fail("duplicate field `" + fields[idx].key + "`", duplicate_at(ctx, m));
            seen[idx] = true;
            if (m.value.type == Type::invalid) return ctx.syntax_error();
            if (!fields[idx].read(m.value, record, ctx)) return false;
        }
        // Comes after the members, so an error in a member read earlier wins over a syntax error
        // further on, and before the check for missing fields, since an object cut short may only
        // seem to lack them.
        if (n.broken) return ctx.syntax_error();
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (!seen[k] && fields[k].presence == Presence::required)
                return ctx.fail("missing field `" + fields[k].key + "`", n.end);
        }
        return true;
    }

    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k < n.items.size()) {
            if (n.items[k].type == Type::invalid) return ctx.syntax_error();
            if (!fields[k].read(n.items[k], record, ctx)) return false;
            continue;
        }
        if (n.broken) return ctx.syntax_error();
        // Stricter than the object form: there only required fields must be present, here every
        // field that is not defaulted needs an element. k is the number of elements found.
        if (fields[k].presence != Presence::defaulted)
            return ctx.fail("invalid length " + std::to_string(k) + ", expected " + info.array_description, n.end);
    }
    if (n.items.size() > fields.size() || n.broken) {
        // Without text there is nothing to look at behind the last element, so the number of
        // elements is reported instead.
        if (!ctx.has_positions()) {
            if (n.broken) return ctx.syntax_error();
            return ctx.fail("invalid length " + std::to_string(n.items.size()) + ", expected fewer elements in array");
        }
        return end_of_fixed_array(n, fields.size(), ctx);
    }
    return true;
}

// Writes one member per field in the order of info.fields, which makes the output order stable.
// Whatever out held before is discarded.
void write_fields(const RecordInfo& info, const void* record, Node& out) {
    out = Node::object();
    out.members.reserve(info.fields.size());
    for (const FieldInfo& f : info.fields) {
        Member& m = out.members.emplace_back();
        m.key = f.key;
        f.write(record, m.value);
    }
}

}  // namespace detail

// ---- Writing -----------------------------------------------------------------------------------

std::string format_double(double v) {
    // Gives the shortest digits that read back as the same double, laid out so that the text is
    // recognisable as floating point. The words for NaN and infinity are for messages; write_node
    // filters those values out before calling.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    // signbit also catches negative zero, which a comparison with zero would miss; it prints as
    // "-0.0".
    if (std::signbit(v)) {
        out.push_back('-');
        v = -v;
    }
    if (v == 0) return out + "0.0";
    char buf[64];
    // Without a precision to_chars picks the shortest exact form, which fits the buffer easily.
    // 150 comes out as "1.5e+02", from which the digits "15" and the exponent 2 are taken.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = sci.find('e');
    std::string digits(1, sci[0]);
    if (e > 2) digits.append(sci.substr(2, e - 2));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string_view exp_text = sci.substr(e + 1);
    const bool exp_neg = exp_text[0] == '-';
    // from_chars does not accept a plus sign, so the sign is removed and applied afterwards.
    if (exp_text[0] == '-' || exp_text[0] == '+') exp_text.remove_prefix(1);
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    if (exp_neg) exp = -exp;

    // Plain decimals while the digits stay within 17 places of the point, else d.ddde±x.
    const int length = static_cast<int>(digits.size());
    const int kk = exp + 1;  // 10^(kk-1) <= v < 10^kk
    // Number of zeros to add behind the digits; negative if the point falls inside or before them.
    // For 150 kk is 3 and k is 1, giving "150.0".
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        // Keeps a whole number recognisable as floating point, so that parsing the output does not
        // turn it into an integer.
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls between the digits: 1.5 has kk 1, so one digit goes before it.
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // For 0.001 kk is -2, which puts two zeros between the point and the digit. 0.00001 is
        // still written this way, 0.000001 becomes "1e-6".
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // For very large or small values: 1e16 has kk 17 and prints as "1e16". A single digit gets
        // no point, and a positive exponent no plus sign.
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

void to_nlohmann(const Node& v, nlohmann::ordered_json& out) { to_nlohmann_impl(v, out); }
void to_nlohmann(const Node& v, nlohmann::json& out) { to_nlohmann_impl(v, out); }

// ---- Command arguments -------------------------------------------------------------------------

std::string describe_unexpected(const nlohmann::json& v) {
    // Containers are named straight away, which avoids copying a large value into a tree just to
    // print its kind.
    if (v.is_array()) return "sequence";
    if (v.is_object()) return "map";
    Node n;
    from_nlohmann(v, n, 0, false);
    return describe(n);
}

// The argument readers differ only in the type they hand to read_value, so which values pass and
// how errors read is decided there and not here.
Result<std::string, std::string> arg_string(const nlohmann::json& v) { return read_value<std::string>(v); }
Result<bool, std::string> arg_bool(const nlohmann::json& v) { return read_value<bool>(v); }
Result<std::int32_t, std::string> arg_i32(const nlohmann::json& v) { return read_value<std::int32_t>(v); }
Result<std::uint16_t, std::string> arg_u16(const nlohmann::json& v) { return read_value<std::uint16_t>(v); }
Result<std::uint32_t, std::string> arg_u32(const nlohmann::json& v) { return read_value<std::uint32_t>(v); }
Result<std::uint64_t, std::string> arg_u64(const nlohmann::json& v) { return read_value<std::uint64_t>(v); }
Result<std::vector<std::string>, std::string> arg_string_list(const nlohmann::json& v) {
    return read_value<std::vector<std::string>>(v);
}

}  // namespace tavrel::utils::json
