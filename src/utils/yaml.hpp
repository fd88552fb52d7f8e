#pragma once
// YAML reading and writing on libyaml's event API.
//
// The tree keeps what a typed reader needs to apply exact rules: every scalar keeps its text as
// written (after unescaping), its style and its tag, so `key:`, `key: ~`, `key: null` and
// `key: "null"` stay distinguishable, and a quoted "7890" stays text. Plain scalars resolve
// under the YAML 1.2 core schema (plus the 0b integer form). Mappings keep their key order.
//
// Input from outside (subscriptions, panel data) is hostile: aliases are followed with a budget
// on the nodes they may add and nesting depth is bounded, so an alias bomb is refused before it
// is built.
//
// The writer keeps quoted scalars quoted and quotes every text whose plain form would read back
// as something else, so parse(emit(x)) gives back the same values and types.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/result.hpp"

namespace tavrel::utils::yaml {

// A failure of the reader, a typed getter or the writer. `line`/`column` are 1-based; 0 means
// unknown.
struct Error {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // The message followed by " at line L, column C" when the position is known.
    std::string describe() const;
    bool operator==(const Error&) const = default;
};
using ParseError = Error;

template <class T>
using YamlResult = Result<T, Error>;

// `to_app_error(const Error&)`, the E5001 form of an error, is declared in error.hpp: the reader
// itself knows nothing of the application's errors.

struct Mark {
    std::size_t line = 0;    // 1-based, 0 = unknown (built nodes)
    std::size_t column = 0;  // 1-based, 0 = unknown
    bool operator==(const Mark&) const = default;
};

enum class Kind : std::uint8_t { Null, Scalar, Sequence, Mapping };

enum class ScalarStyle : std::uint8_t {
    Any,  // built by code: the writer picks plain when that reads back the same, else quotes
    Plain,
    SingleQuoted,
    DoubleQuoted,
    Literal,
    Folded,
};

// What a scalar means: plain scalars by the core schema, quoted/block scalars are always strings,
// a standard tag (!!str, !!int, ...) decides for itself, other tags are looked through.
enum class ScalarType : std::uint8_t { Null, Bool, Int, Float, String };

std::string_view kind_name(Kind k);
std::string_view scalar_type_name(ScalarType t);

// Core-schema resolution of a plain scalar's text.
ScalarType resolve_plain(std::string_view text);
bool is_null_word(std::string_view text);                    // "", "~", "null", "Null", "NULL"
std::optional<bool> parse_bool_word(std::string_view text);  // true/True/TRUE/false/False/FALSE

// An integer as written: a magnitude and a sign, so every width can be checked without overflow.
struct IntValue {
    bool negative = false;
    std::uint64_t magnitude = 0;
    bool overflow = false;  // the magnitude does not fit 64 bits
};
// Decimal with optional sign, 0o, 0x, 0b. nullopt when the text is no core-schema integer.
std::optional<IntValue> parse_int_text(std::string_view text);

struct Entry;

class Node {
public:
    Node() = default;  // Kind::Null

    // ---- builders ----
    static Node null();
    static Node string(std::string text);  // auto-quoted when its plain form would read otherwise
    static Node scalar(std::string text, ScalarStyle style, std::string tag = {});
    static Node plain(std::string text) { return scalar(std::move(text), ScalarStyle::Plain); }
    static Node integer(std::int64_t v);
    static Node uinteger(std::uint64_t v);
    static Node boolean(bool v);
    static Node sequence();
    static Node mapping();

    // Mapping: appends (no duplicate check). Returns the added value.
    Node& add(std::string key, Node value);
    Node& add(Node key, Node value);
    // Mapping: replaces the value of the first entry with this key, or appends.
    Node& set(std::string_view key, Node value);
    // Mapping: removes every entry with this key; returns how many were removed.
    std::size_t remove(std::string_view key);
    // Sequence: appends.
    Node& push_back(Node value);

    // ---- shape ----
    // A record reader tells the cases apart as: key absent (find() == nullptr), key followed by
    // nothing (is_empty_plain()), written-out null (is_explicit_null()), anything else.
    Kind kind() const { return kind_; }
    bool is_scalar() const { return kind_ == Kind::Scalar; }
    bool is_sequence() const { return kind_ == Kind::Sequence; }
    bool is_mapping() const { return kind_ == Kind::Mapping; }

    // A scalar's text as written (empty for other kinds), style, tag ("" when none; full form,
    // e.g. "tag:yaml.org,2002:str" or "!custom").
    const std::string& text() const { return text_; }
    ScalarStyle style() const { return style_; }
    const std::string& tag() const { return tag_; }
    Mark mark() const { return mark_; }
    void set_mark(Mark m) { mark_ = m; }
    void set_tag(std::string tag) { tag_ = std::move(tag); }

    // Meaning of a scalar (Kind::Null counts as ScalarType::Null; collections have none).
    std::optional<ScalarType> scalar_type() const;

    // The value is null: Kind::Null, or a scalar that resolves to null (empty plain, ~, null...).
    bool is_null() const;
    // The key was followed by nothing: an empty plain untagged scalar.
    bool is_empty_plain() const;
    // A written-out null: ~ / null / Null / NULL (plain) or !!null, not the empty value.
    bool is_explicit_null() const;

    // ---- collections ----
    const std::vector<Node>& items() const { return items_; }
    std::vector<Node>& items() { return items_; }
    const std::vector<Entry>& entries() const;
    std::vector<Entry>& entries();
    std::size_t size() const;  // items or entries; 0 for scalars

    // Mapping lookup by key text (any scalar style). nullptr when absent or not a mapping.
    const Node* find(std::string_view key) const;
    Node* find(std::string_view key);
    std::size_t count(std::string_view key) const;

    // ---- typed getters: clear errors naming the expected type and carrying the position ----
    // Any scalar's text, whatever it resolves to (the empty value gives ""); collections and
    // Kind::Null fail.
    YamlResult<std::string> scalar_text() const;
    // Only a scalar that resolves to a string (a plain 123 or true fails).
    YamlResult<std::string> as_string() const;
    // Only an untagged plain true/True/TRUE/false/False/FALSE (or !!bool).
    YamlResult<bool> as_bool() const;
    YamlResult<double> as_double() const;
    // Integer of any width: the value must resolve to an integer and fit T.
    template <class T>
    YamlResult<T> as_int() const;

    // Structural equality: kinds, texts, styles, tags, children (positions ignored).
    bool operator==(const Node& o) const;

private:
    YamlResult<IntValue> int_value() const;
    Error type_error(std::string_view expected) const;
    Error range_error(std::string_view type_name) const;

    Kind kind_ = Kind::Null;
    ScalarStyle style_ = ScalarStyle::Any;
    Mark mark_;
    std::string text_;
    std::string tag_;
    std::vector<Node> items_;
    std::vector<Entry> entries_;
};

struct Entry {
    Node key;
    Node value;
    bool operator==(const Entry& o) const { return key == o.key && value == o.value; }
};

// Equality of meaning: null == null in every spelling, ints by value, bools by value, strings
// by text, whatever the style; mappings entry by entry in order. What a round trip must keep.
bool equal_values(const Node& a, const Node& b);

// What a value is, in the words of the typed record readers' messages: "null", "sequence",
// "map", "boolean `true`", "integer `7`", "floating point `1.5`", "string \"x\"".
std::string describe_found(const Node& n);
// An error carrying the node's position.
Error error_at(const Node& n, std::string message);
// "invalid type: <what was found>, expected <expected>" at the node.
Error invalid_type(const Node& n, std::string_view expected);

// Reads every item of a sequence with `read` (a function from a Node to a YamlResult<T>); the
// first item that fails fails the whole list. A value that is not a sequence is a type error.
template <class Read>
auto read_sequence(const Node& n, Read read) -> YamlResult<std::vector<std::decay_t<decltype(read(n).value())>>> {
    using T = std::decay_t<decltype(read(n).value())>;
    if (!n.is_sequence()) return fail(invalid_type(n, "a sequence"));
    std::vector<T> out;
    out.reserve(n.items().size());
    for (const auto& item : n.items()) {
        auto value = read(item);
        if (!value.ok()) return fail(std::move(value).error());
        out.push_back(std::move(value).value());
    }
    return out;
}

// Name of an integer type for messages ("u16", "i32", ...).
template <class T>
constexpr std::string_view int_type_name() {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1)
            return "i8";
        else if constexpr (sizeof(T) == 2)
            return "i16";
        else if constexpr (sizeof(T) == 4)
            return "i32";
        else
            return "i64";
    } else {
        if constexpr (sizeof(T) == 1)
            return "u8";
        else if constexpr (sizeof(T) == 2)
            return "u16";
        else if constexpr (sizeof(T) == 4)
            return "u32";
        else
            return "u64";
    }
}

template <class T>
YamlResult<T> Node::as_int() const {
    auto v = int_value();
    if (!v.ok()) {
        Error e = v.error();
        e.message = type_error(int_type_name<T>()).message;
        return fail(std::move(e));
    }
    const IntValue& i = v.value();
    if (i.overflow) return fail(range_error(int_type_name<T>()));
    if (i.negative) {
        if constexpr (std::is_unsigned_v<T>) {
            if (i.magnitude != 0) return fail(range_error(int_type_name<T>()));
            return T{0};
        } else {
            const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
            if (i.magnitude > limit) return fail(range_error(int_type_name<T>()));
            if (i.magnitude == limit) return std::numeric_limits<T>::min();
            return static_cast<T>(-static_cast<std::int64_t>(i.magnitude));
        }
    }
    if (i.magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail(range_error(int_type_name<T>()));
    return static_cast<T>(i.magnitude);
}

// ---- reading ----

enum class DuplicateKeys : std::uint8_t {
    Error,  // a key repeated in one mapping fails the parse: "duplicate key `k`" at its line
    Keep,   // both entries are kept in order; the record reader decides (find() gives the first)
};

struct ParseOptions {
    DuplicateKeys duplicates = DuplicateKeys::Error;
    // Collections nested deeper than this fail the parse.
    std::size_t max_depth = 128;
    // Nodes that aliases may add by copying anchored subtrees, in total. Anchors themselves cost
    // nothing until used, so a large anchored subtree that is never aliased is fine.
    std::size_t max_alias_nodes = 100'000;
    // `<<` keys merge the mapping(s) they name, explicit keys winning; off: kept as a plain key.
    bool merge_keys = true;
    // A text with no document at all (empty, only comments): false fails the parse, true gives
    // a Kind::Null node.
    bool allow_empty = false;
};

// Exactly one document. A second document fails; a document holding nothing ("---") gives an
// empty plain scalar. Errors carry libyaml's description and the 1-based line.
YamlResult<Node> parse(std::string_view text, const ParseOptions& options = {});

// ---- writing ----

// Block style, two-space indentation, UTF-8, keys in order, no document markers (but "---" for
// an empty root); ends with a newline. Scalars read from a text keep their style and tag;
// Node::string texts are quoted when needed. Empty collections are written as [] and {}.
// Fails on text that is not valid UTF-8.
YamlResult<std::string> emit(const Node& document);

// True when `text` written as a plain scalar would not read back as the same string (it would
// resolve as null/bool/number in this or a YAML 1.1 reader, or is not a valid plain scalar).
bool needs_quotes(std::string_view text);

}  // namespace tavrel::utils::yaml
