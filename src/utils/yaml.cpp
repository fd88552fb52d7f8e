/*
 * Reads one YAML document into a tree of Node values and writes such a tree back as text, with
 * libyaml doing the grammar both ways. parse() runs a Composer, which keeps a stack of open
 * collections while libyaml's events arrive and expands aliases and merge keys as it goes. Scalars
 * keep their source text and style, and their type is worked out on demand by the core schema
 * functions, which the accessors, key comparison and needs_quotes() share. emit() hands the tree
 * to a Writer, whose events must reach libyaml in strict nesting order. Failures come back as an
 * Error that can carry a position.
 */
#include "utils/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

namespace tavrel::utils::yaml {

namespace {

// libyaml expands the `!!` shorthand before it reports a tag, so `!!int` arrives here as this
// prefix followed by `int`.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An empty text fails, which is what makes a lone sign no integer: parse_int_text() strips the `+`
// and is left with nothing.
bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_binary_digit(char c) { return c == '0' || c == '1'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked that `c` is a hex digit: whatever is not 0-9 or a-f is taken for an
// upper-case letter. `F` gives 'F' - 'A' + 10 = 15.
int digit_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Expects digits already checked against `base`. The sign is only carried along, so the magnitude
// has the full unsigned 64-bit range whichever sign it has.
IntValue accumulate(std::string_view digits, unsigned base, bool negative) {
    IntValue v{negative, 0, false};
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(digit_value(c));
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. In
        // base 10 with magnitude 1844674407370955161, the digit 5 passes and gives exactly the
        // 64-bit maximum, while the digit 6 lowers the limit to 1844674407370955160 and trips the
        // check.
        if (v.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
            v.overflow = true;
            // Pinned to the maximum, so a caller that looks at the magnitude alone still sees a
            // huge number and not a wrapped small one.
            v.magnitude = std::numeric_limits<std::uint64_t>::max();
            return v;
        }
        v.magnitude = v.magnitude * base + d;
    }
    return v;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float_number(std::string_view s) {
    // One index walks the text through the optional parts in order. The text matches only if the
    // index ends up at its end, so trailing characters, as in `1.5x`, make it fail.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t int_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
        // Digits may be missing on one side of the dot but not on both: `.5` and `1.` pass, `.`
        // does not.
        if (int_digits == 0 && frac_digits == 0) return false;
    } else if (int_digits == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        // An exponent mark needs digits after it, so `1e` and `1e+` stay strings.
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

bool is_inf_word(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return s == ".inf" || s == ".Inf" || s == ".INF";
}

// Unlike infinity, this takes no sign: `-.nan` resolves to a string.
bool is_nan_word(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

// The grammar check comes before strtod because strtod accepts more than YAML does, such as `inf`,
// `nan` and hexadecimal floats, and stops quietly at the first character it cannot use. Plain
// decimal integers also pass: `12` gives 12.0.
std::optional<double> parse_float_text(std::string_view s) {
    if (is_nan_word(s)) return std::numeric_limits<double>::quiet_NaN();
    if (is_inf_word(s))
        return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (!is_core_float_number(s)) return std::nullopt;
    // strtod needs a terminating zero, which a string_view does not promise.
    const std::string copy(s);
    return std::strtod(copy.c_str(), nullptr);
}

// Words that YAML 1.1 readers (mihomo's among them) take as booleans.
bool is_yaml11_bool_word(std::string_view s) {
    static constexpr std::string_view words[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                                 "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
    for (auto w : words)
        if (s == w) return true;
    return false;
}

// No value means the tag says nothing about the type here, and Node::scalar_type() then goes by
// the style and the text.
std::optional<ScalarType> standard_tag_type(std::string_view tag) {
    if (tag == "!") return ScalarType::String;  // the non-specific tag of a quoted scalar
    if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) return std::nullopt;
    const auto name = tag.substr(kTagPrefix.size());
    if (name == "str") return ScalarType::String;
    if (name == "null") return ScalarType::Null;
    if (name == "bool") return ScalarType::Bool;
    if (name == "int") return ScalarType::Int;
    if (name == "float") return ScalarType::Float;
    return std::nullopt;
}

// Keeps error messages short. text[cut] is the first byte left out; while it is a UTF-8
// continuation byte the cut moves back. With a two-byte character at bytes 59 and 60, the cut goes
// from 60 to 59 and the whole character is dropped.
std::string shorten(std::string_view text) {
    constexpr std::size_t kMax = 60;
    if (text.size() <= kMax) return std::string(text);
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // UTF-8 boundary
    return std::string(text.substr(0, cut)) + "...";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors and names

std::string Error::describe() const {
    // Positions count from 1, so 0 stands for "not known", and that part is left out of the
    // message.
    if (line == 0) return message;
    if (column == 0) return message + " at line " + std::to_string(line);
    return message + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Scalar: return "scalar";
        case Kind::Sequence: return "sequence";
        case Kind::Mapping: return "mapping";
    }
    return "node";
}

std::string_view scalar_type_name(ScalarType t) {
    switch (t) {
        case ScalarType::Null: return "null";
        case ScalarType::Bool: return "boolean";
        case ScalarType::Int: return "integer";
        case ScalarType::Float: return "float";
        case ScalarType::String: return "string";
    }
    return "value";
}

// ---------------------------------------------------------------------------------------------
// Core schema

bool is_null_word(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

// Just these six spellings are booleans. `yes`, `on` and the like are strings to this reader,
// though needs_quotes() still quotes them for the sake of others.
std::optional<bool> parse_bool_word(std::string_view t) {
    if (t == "true" || t == "True" || t == "TRUE") return true;
    if (t == "false" || t == "False" || t == "FALSE") return false;
    return std::nullopt;
}

// Returns a value for any well-formed integer, even one that does not fit 64 bits: such a value
// has `overflow` set, and the caller has to look at it. `0x1F` gives 1 * 16 + 15 = 31.
std::optional<IntValue> parse_int_text(std::string_view s) {
    // Prefixed forms take no sign. `-0x1` skips this branch, loses its minus below and then fails
    // the decimal check, so it is a string. A bare `0x` is too short for the branch and fails the
    // same way.
    if (s.size() > 2 && s[0] == '0') {
        const auto body = s.substr(2);
        switch (s[1]) {
            case 'x':
                if (all_of(body, is_hex_digit)) return accumulate(body, 16, false);
                return std::nullopt;
            case 'o':
                if (all_of(body, is_octal_digit)) return accumulate(body, 8, false);
                return std::nullopt;
            case 'b':
                if (all_of(body, is_binary_digit)) return accumulate(body, 2, false);
                return std::nullopt;
            // A leading zero alone does not mean octal: `010` goes on to the decimal path and
            // gives 10.
            default: break;
        }
    }
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (!all_of(s, is_digit)) return std::nullopt;
    return accumulate(s, 10, negative);
}

// The order matters. Integers must be tried before floats, because the float grammar also accepts
// `12`. Whatever fits none of the forms is a string, so this cannot fail.
ScalarType resolve_plain(std::string_view text) {
    if (is_null_word(text)) return ScalarType::Null;
    if (parse_bool_word(text)) return ScalarType::Bool;
    if (parse_int_text(text)) return ScalarType::Int;
    if (parse_float_text(text)) return ScalarType::Float;
    return ScalarType::String;
}

// Decides for text built by code, whose style is Any, whether writing it bare would change its
// meaning. It leans towards quoting: a needless pair of quotes does no harm, while a missing one
// turns a string into another type or breaks the document.
bool needs_quotes(std::string_view s) {
    if (s.empty()) return true;  // an empty plain value reads as null
    if (resolve_plain(s) != ScalarType::String) return true;
    // What older (YAML 1.1) readers take for booleans, numbers, timestamps or merge keys.
    if (is_yaml11_bool_word(s) || s == "<<" || s == "=") return true;
    {
        std::string_view t = s;
        if (t[0] == '-' || t[0] == '+') t.remove_prefix(1);
        if (!t.empty() && t[0] == '.') t.remove_prefix(1);
        if (!t.empty() && is_digit(t[0])) return true;
    }
    // Is it a valid plain scalar that reads back as this very text?
    const char first = s.front();
    const char last = s.back();
    if (first == ' ' || first == '\t' || last == ' ' || last == '\t') return true;
    // Characters that have, or may have, a meaning of their own at the start of a value: list and
    // key marks, flow brackets, comments, anchors, aliases, tags, block scalars, quotes,
    // directives and the two reserved signs.
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) return true;
    // `key:` would read as a mapping key without a value.
    if (last == ':') return true;
    if (s.find(": ") != std::string_view::npos || s.find(":\t") != std::string_view::npos) return true;
    // A `#` after white space starts a comment, and the rest of the text would be lost. `a#b` is
    // harmless.
    if (s.find(" #") != std::string_view::npos || s.find("\t#") != std::string_view::npos) return true;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;  // line breaks, tabs and other controls
        // U+FEFF (byte order mark) and U+0085/U+2028/U+2029 (line breaks in YAML)
        if (c == 0xEF && s.substr(i, 3) == "\xEF\xBB\xBF") return true;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
        if (c == 0xE2 && (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9")) return true;
    }
    if (s == "---" || s == "...") return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Node

Node Node::null() { return Node(); }

// Style Any makes scalar_type() answer String whatever the text looks like, so string("123") is
// never mistaken for a number; the writer adds the quotes that keep it so.
Node Node::string(std::string text) { return scalar(std::move(text), ScalarStyle::Any); }

// The style is part of the meaning: only Plain text without a standard tag is resolved by the core
// schema, and any other style makes it a string.
Node Node::scalar(std::string text, ScalarStyle style, std::string tag) {
    Node n;
    n.kind_ = Kind::Scalar;
    n.text_ = std::move(text);
    n.style_ = style;
    n.tag_ = std::move(tag);
    return n;
}

Node Node::integer(std::int64_t v) { return plain(std::to_string(v)); }
Node Node::uinteger(std::uint64_t v) { return plain(std::to_string(v)); }
Node Node::boolean(bool v) { return plain(v ? "true" : "false"); }

Node Node::sequence() {
    Node n;
    n.kind_ = Kind::Sequence;
    return n;
}

Node Node::mapping() {
    Node n;
    n.kind_ = Kind::Mapping;
    return n;
}

Node& Node::add(std::string key, Node value) { return add(string(std::move(key)), std::move(value)); }

// Adds without looking for an equal key, so duplicates are possible; set() is the call that
// replaces. A null node turns into a mapping on its first entry. The returned reference lasts
// until the entries change again, since the vector may move its elements.
Node& Node::add(Node key, Node value) {
    if (kind_ == Kind::Null) kind_ = Kind::Mapping;
    entries_.push_back(Entry{std::move(key), std::move(value)});
    return entries_.back().value;
}

// Replaces the value in place, which keeps the key's position and its own node. With duplicate
// keys only the first one changes, because find() stops there.
Node& Node::set(std::string_view key, Node value) {
    if (Node* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    return add(std::string(key), std::move(value));
}

// Takes out every entry with this key text, duplicates included, and returns how many there were.
std::size_t Node::remove(std::string_view key) {
    const auto before = entries_.size();
    std::erase_if(entries_, [&](const Entry& e) { return e.key.is_scalar() && e.key.text_ == key; });
    return before - entries_.size();
}

// A null node becomes a sequence on the first item. As with add(), a later insertion can make the
// returned reference invalid.
Node& Node::push_back(Node value) {
    if (kind_ == Kind::Null) kind_ = Kind::Sequence;
    items_.push_back(std::move(value));
    return items_.back();
}

const std::vector<Entry>& Node::entries() const { return entries_; }
std::vector<Entry>& Node::entries() { return entries_; }

// Counts direct children only. Null nodes and scalars give 0, whatever the length of their text.
std::size_t Node::size() const {
    if (kind_ == Kind::Sequence) return items_.size();
    if (kind_ == Kind::Mapping) return entries_.size();
    return 0;
}

// A standard tag wins over style and text: `!!str 12` is a string and `!!int "12"` an integer. The
// tag is not checked against the text, so the accessors parse the text again and can still fail.
// Collections have no scalar type and give no value, while scalars always give one.
std::optional<ScalarType> Node::scalar_type() const {
    if (kind_ == Kind::Null) return ScalarType::Null;
    if (kind_ != Kind::Scalar) return std::nullopt;
    if (!tag_.empty())
        if (auto t = standard_tag_type(tag_)) return t;  // other tags are looked through
    if (style_ == ScalarStyle::Plain) return resolve_plain(text_);
    return ScalarType::String;  // quoted, block, or a text built by code
}

bool Node::is_null() const { return scalar_type() == ScalarType::Null; }

// True for a value left out in the source, as in `key:` with nothing after it. Together with
// is_explicit_null() it lets a caller tell that case from a written `null` or `~`.
bool Node::is_empty_plain() const {
    return kind_ == Kind::Scalar && style_ == ScalarStyle::Plain && tag_.empty() && text_.empty();
}

bool Node::is_explicit_null() const { return is_null() && !is_empty_plain(); }

// Compares key texts, not values: looking for "1" finds both `1` and `"1"` but not `0x1`. The
// first match wins, and on anything but a mapping the answer is null.
const Node* Node::find(std::string_view key) const {
    if (kind_ != Kind::Mapping) return nullptr;
    for (const auto& e : entries_)
        if (e.key.kind_ == Kind::Scalar && e.key.text_ == key) return &e.value;
    return nullptr;
}

// The cast is sound because this overload is called on a node that is not const.
Node* Node::find(std::string_view key) { return const_cast<Node*>(static_cast<const Node*>(this)->find(key)); }

// Lets a caller detect duplicates in a tree where they were allowed; find() would show just the
// first.
std::size_t Node::count(std::string_view key) const {
    if (kind_ != Kind::Mapping) return 0;
    std::size_t n = 0;
    for (const auto& e : entries_)
        if (e.key.kind_ == Kind::Scalar && e.key.text_ == key) ++n;
    return n;
}

Error Node::type_error(std::string_view expected) const {
    std::string found;
    if (kind_ == Kind::Scalar) {
        // A scalar always has a type, so the dereference needs no check inside this branch.
        const auto t = *scalar_type();
        if (t == ScalarType::Null)
            found = text_.empty() ? "an empty value" : "null `" + shorten(text_) + "`";
        else
            found = std::string(scalar_type_name(t)) + " `" + shorten(text_) + "`";
    } else {
        found = std::string(kind_name(kind_));
    }
    return Error{"invalid type: expected " + std::string(expected) + ", found " + found, mark_.line, mark_.column};
}

// Meant for a node whose text is an integer: the text goes into the message as it was written, not
// as a parsed number.
Error Node::range_error(std::string_view type_name) const {
    return Error{"invalid value: integer `" + shorten(text_) + "` is out of range for " + std::string(type_name),
                 mark_.line, mark_.column};
}

// Takes a scalar of any type and returns its source text, so `0x10` stays `0x10`. as_string() is
// the strict one: it refuses numbers, booleans and nulls that were not quoted.
YamlResult<std::string> Node::scalar_text() const {
    if (kind_ != Kind::Scalar) return fail(type_error("a scalar"));
    return text_;
}

YamlResult<std::string> Node::as_string() const {
    if (scalar_type() != ScalarType::String) return fail(type_error("a string"));
    return text_;
}

// The text is parsed again because a `!!bool` tag can sit on a word that is no boolean; that ends
// in the same error.
YamlResult<bool> Node::as_bool() const {
    if (scalar_type() == ScalarType::Bool)
        if (auto b = parse_bool_word(text_)) return *b;
    return fail(type_error("a boolean"));
}

// Integers are welcome where a float is wanted. Decimal text goes through the float parser at
// once, and the second attempt serves the prefixed forms: `0x10` fails as a float and comes out as
// 16.0.
YamlResult<double> Node::as_double() const {
    const auto t = scalar_type();
    if (t == ScalarType::Float || t == ScalarType::Int) {
        if (auto f = parse_float_text(text_)) return *f;
        if (auto i = parse_int_text(text_)) {
            const double m = static_cast<double>(i->magnitude);
            return i->negative ? -m : m;
        }
    }
    return fail(type_error("a float"));
}

// An integer beyond 64 bits succeeds here with `overflow` set. Range checks are left to the
// caller, which has range_error() for the message.
YamlResult<IntValue> Node::int_value() const {
    if (scalar_type() == ScalarType::Int)
        if (auto i = parse_int_text(text_)) return *i;
    return fail(type_error("an integer"));
}

// Compares how the trees are written: style, tag and spelling count, source positions do not. `1`
// and `0x1` differ here but are the same for equal_values().
bool Node::operator==(const Node& o) const {
    return kind_ == o.kind_ && style_ == o.style_ && text_ == o.text_ && tag_ == o.tag_ && items_ == o.items_ &&
           entries_ == o.entries_;
}

// Words the node for "invalid type" messages. Unlike type_error(), it puts the scalar's whole text
// into the message without shortening it.
std::string describe_found(const Node& n) {
    switch (n.kind()) {
        case Kind::Null: return "null";
        case Kind::Sequence: return "sequence";
        case Kind::Mapping: return "map";
        case Kind::Scalar: break;
    }
    switch (n.scalar_type().value_or(ScalarType::String)) {
        case ScalarType::Null: return "null";
        case ScalarType::Bool: return fmt::format("boolean `{}`", n.text());
        case ScalarType::Int: return fmt::format("integer `{}`", n.text());
        case ScalarType::Float: return fmt::format("floating point `{}`", n.text());
        case ScalarType::String: break;
    }
    return fmt::format("string \"{}\"", n.text());
}

Error error_at(const Node& n, std::string message) { return Error{std::move(message), n.mark().line, n.mark().column}; }

Error invalid_type(const Node& n, std::string_view expected) {
    return error_at(n, fmt::format("invalid type: {}, expected {}", describe_found(n), expected));
}

// Compares by meaning, so quoting style and number spelling do not matter: `16` equals `0x10`. The
// type does matter, so `1` differs from both `"1"` and `1.0`. Entries of a mapping are compared in
// order, so the same pairs in another order are not equal.
bool equal_values(const Node& a, const Node& b) {
    const bool a_coll = a.is_sequence() || a.is_mapping();
    const bool b_coll = b.is_sequence() || b.is_mapping();
    if (a_coll || b_coll) {
        if (a.kind() != b.kind() || a.size() != b.size()) return false;
        if (a.is_sequence()) {
            for (std::size_t i = 0; i < a.items().size(); ++i)
                if (!equal_values(a.items()[i], b.items()[i])) return false;
            return true;
        }
        for (std::size_t i = 0; i < a.entries().size(); ++i) {
            const auto& x = a.entries()[i];
            const auto& y = b.entries()[i];
            if (!equal_values(x.key, y.key) || !equal_values(x.value, y.value)) return false;
        }
        return true;
    }
    // Neither node is a collection from here on, so both types hold a value and can be
    // dereferenced below.
    const auto ta = a.scalar_type();
    const auto tb = b.scalar_type();
    if (ta != tb) return false;
    switch (*ta) {
        case ScalarType::Null: return true;
        case ScalarType::Bool: return parse_bool_word(a.text()) == parse_bool_word(b.text());
        case ScalarType::Int: {
            auto x = parse_int_text(a.text());
            auto y = parse_int_text(b.text());
            if (!x || !y) return a.text() == b.text();
            // Both overflowed magnitudes are pinned to the same maximum, so comparing them would
            // make different huge numbers equal. The text decides instead.
            if (x->overflow || y->overflow) return a.text() == b.text();
            // Makes `-0` equal to `0`, since the sign flag would otherwise tell them apart.
            if (x->magnitude == 0 && y->magnitude == 0) return true;
            return x->negative == y->negative && x->magnitude == y->magnitude;
        }
        case ScalarType::Float: {
            auto x = parse_float_text(a.text());
            auto y = parse_float_text(b.text());
            if (!x || !y) return a.text() == b.text();
            // NaN is unequal to itself under ==, which would make a document differ from its own
            // copy.
            if (std::isnan(*x) && std::isnan(*y)) return true;
            return *x == *y;
        }
        case ScalarType::String: return a.text() == b.text();
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Owns the libyaml parser for the length of one run. `ok` guards the destructor against deleting a
// parser that was not initialised, and copying is off because two owners would free the same
// buffers.
struct ParserHandle {
    yaml_parser_t parser;
    bool ok;
    ParserHandle() { ok = yaml_parser_initialize(&parser) != 0; }
    ~ParserHandle() {
        if (ok) yaml_parser_delete(&parser);
    }
    ParserHandle(const ParserHandle&) = delete;
    ParserHandle& operator=(const ParserHandle&) = delete;
};

// Frees one libyaml event. `live` is set once the parser has filled the event, so a failed parse
// call leaves nothing to delete, and the early returns in Composer::run() do not leak.
struct EventHandle {
    yaml_event_t event{};
    bool live = false;
    ~EventHandle() {
        if (live) yaml_event_delete(&event);
    }
};

// libyaml counts lines and columns from 0, marks here count from 1.
Mark mark_of(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

ScalarStyle style_of(yaml_scalar_style_t s) {
    switch (s) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
        case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
        case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
        default: return ScalarStyle::Plain;
    }
}

// libyaml gives a null pointer for a tag or anchor that is not there; it becomes an empty string,
// which the rest of the code reads as "none".
std::string c_text(const yaml_char_t* p) { return p ? std::string(reinterpret_cast<const char*>(p)) : std::string(); }

// Two keys are the same key when they mean the same value: `1` and `0x1` collide, `1` and "1"
// do not.
std::string key_identity(const Node& k) {
    // The first letter keeps types apart: plain `1` and `0x1` both give "i1", quoted "1" gives
    // "s1", and no string can collide with "~", because strings start with "s".
    const auto t = k.scalar_type().value_or(ScalarType::String);
    switch (t) {
        case ScalarType::Null: return "~";
        case ScalarType::Bool: {
            auto b = parse_bool_word(k.text());
            return b ? (*b ? "b1" : "b0") : "b" + k.text();
        }
        case ScalarType::Int: {
            auto i = parse_int_text(k.text());
            // Overflowed integers share one pinned magnitude, so their text has to tell them
            // apart.
            if (!i || i->overflow) return "i" + k.text();
            // Drops the sign of zero, so `-0` and `0` count as the same key.
            if (i->magnitude == 0) return "i0";
            return std::string("i") + (i->negative ? "-" : "") + std::to_string(i->magnitude);
        }
        case ScalarType::Float: return "f" + k.text();
        case ScalarType::String: return "s" + k.text();
    }
    return "s" + k.text();
}

// A finished node on its way to its parent. The two sizes travel with it so that limits on aliases
// can be checked without walking the subtree again.
struct Built {
    Node node;
    std::size_t count = 1;   // nodes in the subtree, keys included
    std::size_t height = 0;  // 0 for a scalar, 1 + the highest child for a collection
};

// Anchors point into children buffers, which survive only moves.
static_assert(std::is_nothrow_move_constructible_v<Node> && std::is_nothrow_move_constructible_v<Entry>);

// What an alias needs to rebuild a node. The pointers refer to a buffer owned by a node in the
// tree under construction or in retired_, so an Anchor is usable only while the Composer is still
// reading.
struct Anchor {
    Node shell;  // a scalar whole; a collection without its children
    const Node* items = nullptr;
    const Entry* entries = nullptr;
    std::size_t size = 0;
    std::size_t count = 0;
    std::size_t height = 0;

    // Makes a full copy with its own children, so the expanded alias and the anchored node can
    // change independently later on. For a scalar both pointers are null and the shell is the
    // whole result.
    Node materialize() const {
        Node n = shell;
        if (items) n.items().assign(items, items + size);
        if (entries) n.entries().assign(entries, entries + size);
        return n;
    }
};

// A collection that has started but not ended. Count and height start at 1 for the collection
// itself and grow in Composer::attach() with each child.
struct Frame {
    Node node;
    std::string anchor;
    std::size_t count = 1;
    std::size_t height = 1;
    // Mapping state.
    bool have_key = false;
    // Holds the key between its event and that of its value; meaningful only while have_key is
    // true.
    Node key;
    // Identities of the explicit keys, from key_identity(). Besides finding duplicates, it tells
    // apply_merges() which merged entries must give way.
    std::unordered_set<std::string> seen;
    struct Merge {
        std::size_t at;       // position among the explicit entries
        std::size_t retired;  // the merged value in Composer::retired_
    };
    std::vector<Merge> merges;
};

// Builds the tree from events without recursion. open() pushes a frame, close() pops it, and every
// finished node, whether scalar, alias or collection, goes through attach() into the frame on top
// or, with no frame open, into root_. One object serves one run, as its state is not reset.
class Composer {
public:
    explicit Composer(const ParseOptions& o) : opt_(o) {}

    // `text` must stay alive during the call, since libyaml reads from it directly. The loop ends
    // at the stream end or at the first error.
    YamlResult<Node> run(std::string_view text) {
        ParserHandle h;
        if (!h.ok) return fail(Error{"cannot initialise the YAML parser"});
        yaml_parser_set_input_string(&h.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        for (;;) {
            // Declared inside the loop so that each event is freed before the next one is read.
            EventHandle ev;
            if (!yaml_parser_parse(&h.parser, &ev.event)) return fail(parser_error(h.parser, text));
            ev.live = true;
            const auto& e = ev.event;
            switch (e.type) {
                case YAML_STREAM_START_EVENT:
                case YAML_DOCUMENT_END_EVENT:
                case YAML_NO_EVENT: break;
                case YAML_STREAM_END_EVENT:
                    // Text with nothing but white space or comments gets here without a document
                    // start. With allow_empty it counts as a null node.
                    if (documents_ == 0) {
                        if (opt_.allow_empty) return Node();
                        return fail(Error{"the text holds no YAML document", 0, 0});
                    }
                    return std::move(root_);
                case YAML_DOCUMENT_START_EVENT:
                    // A second document is refused when it starts, so the first is not returned as
                    // if it were everything.
                    if (++documents_ > 1)
                        return fail(Error{"expected a single YAML document, found a second one",
                                          mark_of(e.start_mark).line, mark_of(e.start_mark).column});
                    anchors_.clear();
                    break;
                case YAML_SCALAR_EVENT: {
                    // The value is taken by length because a double-quoted scalar may hold a zero
                    // byte, at which c_text() would stop.
                    Node n = Node::scalar(
                        std::string(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length),
                        style_of(e.data.scalar.style), c_text(e.data.scalar.tag));
                    n.set_mark(mark_of(e.start_mark));
                    if (auto err = attach(Built{std::move(n), 1, 0}, c_text(e.data.scalar.anchor))) return fail(*err);
                    break;
                }
                case YAML_ALIAS_EVENT:
                    if (auto err = alias(c_text(e.data.alias.anchor), mark_of(e.start_mark))) return fail(*err);
                    break;
                case YAML_SEQUENCE_START_EVENT:
                    if (auto err = open(Node::sequence(), c_text(e.data.sequence_start.tag),
                                        c_text(e.data.sequence_start.anchor), mark_of(e.start_mark)))
                        return fail(*err);
                    break;
                case YAML_MAPPING_START_EVENT:
                    if (auto err = open(Node::mapping(), c_text(e.data.mapping_start.tag),
                                        c_text(e.data.mapping_start.anchor), mark_of(e.start_mark)))
                        return fail(*err);
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    if (auto err = close()) return fail(*err);
                    break;
            }
        }
    }

private:
    // Copies libyaml's message into the Error, as the parser and its strings are gone once run()
    // returns.
    static Error parser_error(const yaml_parser_t& p, std::string_view text) {
        Error err;
        if (p.error == YAML_MEMORY_ERROR) {
            err.message = "out of memory while reading YAML";
            return err;
        }
        std::string msg;
        // The context says what was being read and the problem says what went wrong; joined, they
        // read like "while parsing a block mapping: did not find expected key".
        if (p.context) msg = std::string(p.context) + ": ";
        msg += p.problem ? p.problem : "invalid YAML";
        if (p.error == YAML_READER_ERROR) {
            // The decoding stage knows only a byte offset.
            const auto upto = text.substr(0, std::min<std::size_t>(p.problem_offset, text.size()));
            err.message = std::move(msg);
            err.line = 1 + static_cast<std::size_t>(std::count(upto.begin(), upto.end(), '\n'));
            return err;
        }
        err.message = std::move(msg);
        err.line = p.problem_mark.line + 1;
        err.column = p.problem_mark.column + 1;
        return err;
    }

    std::optional<Error> open(Node n, std::string tag, std::string anchor, Mark m) {
        // Checked before the push, so with max_depth 2 the third nested collection is refused. The
        // limit also bounds the recursion of functions that walk a parsed tree, such as
        // equal_values() and Writer::node().
        if (stack_.size() + 1 > opt_.max_depth)
            return Error{"nesting is deeper than " + std::to_string(opt_.max_depth) + " levels", m.line, m.column};
        n.set_mark(m);
        n.set_tag(std::move(tag));
        Frame f;
        f.node = std::move(n);
        f.anchor = std::move(anchor);
        stack_.push_back(std::move(f));
        return std::nullopt;
    }

    // Merges are applied before attach(), because attach() may record an anchor that points at the
    // entries, and merging replaces their buffer. An alias to this mapping therefore sees the
    // merged entries.
    std::optional<Error> close() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.node.is_mapping() && !f.merges.empty()) apply_merges(f);
        return attach(Built{std::move(f.node), f.count, f.height}, f.anchor);
    }

    // Entries of the merged mappings go where the `<<` key stood; explicit keys of the mapping win,
    // and among merged mappings the first to name a key wins. The merged values are copied, not
    // moved: anchors may point into them.
    void apply_merges(Frame& f) {
        auto& entries = f.node.entries();
        std::vector<Entry> out;
        // Keys already taken from a merged mapping. Kept apart from f.seen so that explicit keys
        // win even when they come after the `<<`, all of them being known by now.
        std::unordered_set<std::string> merged;
        std::size_t next_merge = 0;
        auto take = [&](const Node& src) {
            for (const auto& e : src.entries()) {
                auto id = key_identity(e.key);
                // With `<<: {a: 1, b: 2}` followed by `b: 3`, `b` is in f.seen and is skipped, so
                // the result is `a: 1, b: 3`.
                if (f.seen.count(id) || !merged.insert(id).second) continue;
                out.push_back(e);
            }
        };
        auto flush_merges_at = [&](std::size_t pos) {
            // Merges were recorded in source order, so their positions never go down and a single
            // running index is enough. Several `<<` keys in a row share a position, hence the
            // loop.
            while (next_merge < f.merges.size() && f.merges[next_merge].at == pos) {
                const Node& value = retired_[f.merges[next_merge].retired];
                if (value.is_mapping()) {
                    take(value);
                } else {
                    for (const auto& item : value.items()) take(item);
                }
                ++next_merge;
            }
        };
        for (std::size_t i = 0; i < entries.size(); ++i) {
            flush_merges_at(i);
            out.push_back(std::move(entries[i]));
        }
        // Handles a `<<` that came after the last explicit entry, or one in a mapping that has no
        // other entries.
        flush_merges_at(entries.size());
        entries = std::move(out);
    }

    // An anchor is recorded once its node is complete, so an alias inside the very collection it
    // names is unknown here, and a tree cannot contain itself.
    std::optional<Error> alias(const std::string& name, Mark m) {
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return Error{"unknown anchor `" + shorten(name) + "`", m.line, m.column};
        const Anchor& a = it->second;
        // Written as a subtraction so the sum cannot overflow; alias_nodes_ never exceeds the
        // limit, so the difference cannot go below zero. With a limit of 10, an anchor of 4 nodes
        // can be used twice, and the third use fails because 4 is more than the 2 left.
        if (a.count > opt_.max_alias_nodes - alias_nodes_)
            return Error{"aliases expand to more than " + std::to_string(opt_.max_alias_nodes) + " nodes", m.line,
                         m.column};
        // An expanded alias brings its own levels: with 3 collections open, an anchor of height 2
        // reaches depth 5. open() never sees those levels, so they are checked here.
        if (stack_.size() + a.height > opt_.max_depth)
            return Error{"nesting is deeper than " + std::to_string(opt_.max_depth) + " levels", m.line, m.column};
        // Nodes count again at each use. As the copy also adds to its parent's count, anchors
        // built from other aliases are charged at their expanded size, which stops nested aliases
        // from growing exponentially.
        alias_nodes_ += a.count;
        return attach(Built{a.materialize(), a.count, a.height}, {});
    }

    // Anchors cost nothing until an alias uses them: a finished collection is only ever moved,
    // never changed or dropped, while the parse lasts (merged values are kept aside, see
    // retired_), so its children's buffer stays where it is and an anchor can point at it.
    void remember(const std::string& name, const Built& b) {
        if (name.empty()) return;
        Anchor a;
        // Kept even when the node itself is not, because alias() checks the count before it calls
        // materialize().
        a.count = b.count;
        a.height = b.height;
        if (b.count > opt_.max_alias_nodes) {
            // Any alias to it would exceed the budget: keep only its size.
        } else if (b.node.is_sequence()) {
            a.shell = Node::sequence();
            a.items = b.node.items().data();
            a.size = b.node.items().size();
        } else if (b.node.is_mapping()) {
            a.shell = Node::mapping();
            a.entries = b.node.entries().data();
            a.size = b.node.entries().size();
        } else {
            a.shell = b.node;
        }
        if (a.items || a.entries) {
            a.shell.set_tag(b.node.tag());
            a.shell.set_mark(b.node.mark());
        }
        // Overwrites an earlier anchor of the same name, so an alias means the latest one before
        // it, as YAML requires.
        anchors_[name] = std::move(a);
    }

    std::optional<Error> attach(Built b, const std::string& anchor) {
        // Must come before the moves below, which empty b.node. The recorded pointers stay right
        // because moving a vector hands over its buffer.
        remember(anchor, b);
        if (stack_.empty()) {
            root_ = std::move(b.node);
            return std::nullopt;
        }
        Frame& f = stack_.back();
        // Covers keys, values and merged values alike. After a merge the count can therefore be
        // higher than the number of nodes left in the mapping, but not lower.
        f.count += b.count;
        f.height = std::max(f.height, b.height + 1);
        if (f.node.is_sequence()) {
            f.node.items().push_back(std::move(b.node));
            return std::nullopt;
        }
        // In a mapping, nodes arrive as key, value, key, value; have_key tells which of the two
        // this one is.
        if (!f.have_key) {
            if (!b.node.is_scalar()) {
                const Mark m = b.node.mark();
                return Error{"a mapping key must be a scalar, found a " + std::string(kind_name(b.node.kind())), m.line,
                             m.column};
            }
            f.key = std::move(b.node);
            f.have_key = true;
            return std::nullopt;
        }
        f.have_key = false;
        // Only a bare `<<` merges. A quoted or tagged one is an ordinary key.
        if (opt_.merge_keys && f.key.style() == ScalarStyle::Plain && f.key.tag().empty() && f.key.text() == "<<") {
            bool ok = b.node.is_mapping();
            if (b.node.is_sequence()) {
                ok = true;
                for (const auto& item : b.node.items()) {
                    if (!item.is_mapping()) {
                        const Mark m = item.mark();
                        return Error{"a merge key `<<` takes a mapping or a list of mappings", m.line, m.column};
                    }
                }
            }
            if (!ok) {
                const Mark m = b.node.mark();
                return Error{"a merge key `<<` takes a mapping or a list of mappings", m.line, m.column};
            }
            // The index into retired_ is its size before the push below, so these two lines must
            // keep their order. The `<<` is not put into f.seen, so a mapping may have more than
            // one.
            f.merges.push_back(Frame::Merge{f.node.entries().size(), retired_.size()});
            retired_.push_back(std::move(b.node));
            return std::nullopt;
        }
        // The insertion stands first so that it runs even when duplicates are allowed, since
        // apply_merges() relies on the full set. If allowed, both entries stay in the mapping.
        if (!f.seen.insert(key_identity(f.key)).second && opt_.duplicates == DuplicateKeys::Error) {
            const Mark m = f.key.mark();
            return Error{"duplicate key `" + shorten(f.key.text()) + "`", m.line, m.column};
        }
        f.node.entries().push_back(Entry{std::move(f.key), std::move(b.node)});
        return std::nullopt;
    }

    // A reference, so the options must outlive the Composer; parse() keeps both for a single call.
    const ParseOptions& opt_;
    std::vector<Frame> stack_;
    std::map<std::string, Anchor, std::less<>> anchors_;
    // Values of merge keys: copied from, and kept until the end so anchors into them stay valid.
    std::vector<Node> retired_;
    // Nodes made by aliases so far, over the whole text. Stays at or below max_alias_nodes, which
    // the subtraction in alias() depends on.
    std::size_t alias_nodes_ = 0;
    std::size_t documents_ = 0;
    Node root_;
};

}  // namespace

YamlResult<Node> parse(std::string_view text, const ParseOptions& options) {
    Composer c(options);
    return c.run(text);
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// The writing twin of ParserHandle. libyaml holds the address of `out` while it writes, so the
// handle has to stay where it is.
struct EmitterHandle {
    yaml_emitter_t emitter;
    bool ok;
    std::string out;
    EmitterHandle() { ok = yaml_emitter_initialize(&emitter) != 0; }
    ~EmitterHandle() {
        if (ok) yaml_emitter_delete(&emitter);
    }
    EmitterHandle(const EmitterHandle&) = delete;
    EmitterHandle& operator=(const EmitterHandle&) = delete;
};

// Called by libyaml whenever it empties its buffer; `data` is the string given to
// yaml_emitter_set_output(). Returning 1 reports success.
int write_handler(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
}

// The cast drops const only to fit libyaml's signatures: the event initialisers copy the text and
// do not change it.
yaml_char_t* ytext(const std::string& s) { return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.c_str())); }

// Walks a tree and sends it as events. Its functions return false on failure, with the reason in
// error_ if it came from node(), and the caller must then stop. Anchors are not written, so what
// was an alias in the source comes out in full.
class Writer {
public:
    explicit Writer(EmitterHandle& h) : h_(h) {}

    // libyaml takes over the event, even when it fails, so no event is deleted here.
    bool emit(yaml_event_t& ev) { return yaml_emitter_emit(&h_.emitter, &ev) != 0; }

    // false with `error_` set on failure.
    bool node(const Node& n) {
        yaml_event_t ev;
        switch (n.kind()) {
            case Kind::Null: {
                static const std::string null_text = "null";
                if (!yaml_scalar_event_initialize(&ev, nullptr, nullptr, ytext(null_text), 4, 1, 0,
                                                  YAML_PLAIN_SCALAR_STYLE))
                    return event_failed(n);
                return emit(ev) || emitter_failed();
            }
            case Kind::Scalar: return scalar(n);
            case Kind::Sequence: {
                // With no tag the implicit flag must be set, or libyaml rejects the event; with a
                // tag it is cleared so that the tag gets written.
                yaml_char_t* tag = n.tag().empty() ? nullptr : ytext(n.tag());
                if (!yaml_sequence_start_event_initialize(&ev, nullptr, tag, tag == nullptr, YAML_BLOCK_SEQUENCE_STYLE))
                    return event_failed(n);
                if (!emit(ev)) return emitter_failed();
                for (const auto& item : n.items())
                    if (!node(item)) return false;
                yaml_sequence_end_event_initialize(&ev);
                return emit(ev) || emitter_failed();
            }
            case Kind::Mapping: {
                yaml_char_t* tag = n.tag().empty() ? nullptr : ytext(n.tag());
                if (!yaml_mapping_start_event_initialize(&ev, nullptr, tag, tag == nullptr, YAML_BLOCK_MAPPING_STYLE))
                    return event_failed(n);
                if (!emit(ev)) return emitter_failed();
                for (const auto& e : n.entries()) {
                    // The same rule as in Composer::attach(), needed here too because a tree built
                    // by code can have any node as a key. A null node is allowed and is written as
                    // `null`.
                    if (!e.key.is_scalar() && e.key.kind() != Kind::Null) {
                        error_ = Error{"a mapping key must be a scalar", e.key.mark().line, e.key.mark().column};
                        return false;
                    }
                    if (!node(e.key) || !node(e.value)) return false;
                }
                yaml_mapping_end_event_initialize(&ev);
                return emit(ev) || emitter_failed();
            }
        }
        return false;
    }

    Error error_;

private:
    // Picks a style that reads back as the same value. The two flags tell libyaml when the tag may
    // be left out: the first for plain style, the second for the others. Clearing the first
    // without giving a tag keeps libyaml from writing the text bare.
    bool scalar(const Node& n) {
        yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
        int plain_implicit = 1;
        int quoted_implicit = 1;
        switch (n.style()) {
            case ScalarStyle::Plain:
                // Read as plain, written as plain: the reader resolves it as before. Should the
                // emitter find it cannot be written plain, it quotes it.
                break;
            case ScalarStyle::Any:
                if (needs_quotes(n.text())) {
                    style = YAML_ANY_SCALAR_STYLE;
                    plain_implicit = 0;  // libyaml then picks single, or double quotes if it must
                }
                break;
            case ScalarStyle::SingleQuoted:
                style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
                plain_implicit = 0;
                break;
            case ScalarStyle::DoubleQuoted:
                style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
                plain_implicit = 0;
                break;
            case ScalarStyle::Literal:
                style = YAML_LITERAL_SCALAR_STYLE;
                plain_implicit = 0;
                break;
            case ScalarStyle::Folded:
                style = YAML_FOLDED_SCALAR_STYLE;
                plain_implicit = 0;
                break;
        }
        yaml_char_t* tag = nullptr;
        if (n.tag() == "!") {
            // The non-specific tag only says "a string": quoting says the same, and libyaml
            // could only write it in the verbatim form.
            if (style == YAML_PLAIN_SCALAR_STYLE || style == YAML_ANY_SCALAR_STYLE) {
                style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
                plain_implicit = 0;
            }
        } else if (!n.tag().empty()) {
            // Both flags are cleared so that the tag is written whatever style libyaml ends up
            // with.
            tag = ytext(n.tag());
            plain_implicit = 0;
            quoted_implicit = 0;
        }
        yaml_event_t ev;
        if (!yaml_scalar_event_initialize(&ev, nullptr, tag, ytext(n.text()), static_cast<int>(n.text().size()),
                                          plain_implicit, quoted_implicit, style))
            return event_failed(n);
        return emit(ev) || emitter_failed();
    }

    bool event_failed(const Node& n) {
        // libyaml refuses a scalar or tag that is not valid UTF-8. The text itself stays out of
        // the message: it may be a password.
        error_ = Error{
            std::string("cannot write a ") + (n.kind() == Kind::Scalar ? "text" : "tag") + " that is not valid UTF-8",
            n.mark().line, n.mark().column};
        return false;
    }

    // Returns false so it can stand after `||`: `emit(ev) || emitter_failed()` is true on success
    // and otherwise records the reason. libyaml's own message is copied, as it goes away with the
    // emitter.
    bool emitter_failed() {
        const auto& em = h_.emitter;
        if (em.error == YAML_MEMORY_ERROR)
            error_ = Error{"out of memory while writing YAML"};
        else
            error_ = Error{em.problem ? em.problem : "the YAML writer failed"};
        return false;
    }

    EmitterHandle& h_;
};

}  // namespace

// Sends the events in the order libyaml demands: stream start, document start, the tree, document
// end, stream end. Any failure drops the partial output, and the caller gets only the error.
YamlResult<std::string> emit(const Node& document) {
    EmitterHandle h;
    if (!h.ok) return fail(Error{"cannot initialise the YAML writer"});
    yaml_emitter_set_output(&h.emitter, write_handler, &h.out);
    yaml_emitter_set_encoding(&h.emitter, YAML_UTF8_ENCODING);
    // Lets characters outside ASCII through as they are; otherwise libyaml would write them as
    // escapes in double quotes.
    yaml_emitter_set_unicode(&h.emitter, 1);
    yaml_emitter_set_indent(&h.emitter, 2);
    yaml_emitter_set_width(&h.emitter, -1);  // never fold long lines
    yaml_emitter_set_break(&h.emitter, YAML_LN_BREAK);

    Writer w(h);
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    if (!w.emit(ev)) return fail(Error{"the YAML writer failed to start"});
    // An empty root would leave no document at all; "---" keeps one.
    const bool empty_root = document.is_scalar() && document.text().empty();
    // The last argument is the implicit flag: 1 leaves out the `---` line, 0 writes it.
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, empty_root ? 0 : 1);
    if (!w.emit(ev)) return fail(Error{"the YAML writer failed to start a document"});
    // The tree is the one step with a detailed reason, such as a bad key with its position, so
    // error_ is passed on here.
    if (!w.node(document)) return fail(std::move(w.error_));
    yaml_document_end_event_initialize(&ev, 1);
    if (!w.emit(ev)) return fail(Error{"the YAML writer failed to end the document"});
    yaml_stream_end_event_initialize(&ev);
    if (!w.emit(ev)) return fail(Error{"the YAML writer failed to end the stream"});
    // Output sits in libyaml's buffer until it is flushed, so h.out may be taken only after this.
    if (!yaml_emitter_flush(&h.emitter)) return fail(Error{"the YAML writer failed to flush"});
    return std::move(h.out);
}

}  // namespace tavrel::utils::yaml
