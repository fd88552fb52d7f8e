#pragma once
// Strict JSON reading and the one JSON writing form of the native half.
//
// Reading. JSON text is parsed into a `Node` tree that keeps member order, repeated keys and the
// byte offsets of every value, so the record readers can report a repeated key, a missing field, a
// wrong kind or an out-of-range number with the fixed error texts the page and the caches compare
// ("missing field `k`", "invalid type: integer `5`, expected a string", ...), and, for text,
// " at line L column C" after them. nlohmann values (command arguments, parsed panel replies) are
// read by the same rules, without positions.
//
// Records. A record type declares itself once as a field table:
//
//     struct Plan {
//         std::int64_t id = 0;
//         std::string name;
//         std::optional<double> price;
//         static const json::Record<Plan>& json_record();
//     };
//     const json::Record<Plan>& Plan::json_record() {
//         static const json::Record<Plan> r{"Plan", {
//             json::field("id", &Plan::id, json::lenient_i64, json::required),
//             json::field("name", &Plan::name),
//             json::field("price", &Plan::price, json::lenient_opt_f64),
//         }};
//         return r;
//     }
//
// and is then read with `read_text<Plan>(text)`, `read_value<Plan>(nlohmann_value)` and written
// with `write_text(plan)`. The kind of a field is deduced from the member's type (text, bool,
// integers by width, double, std::optional, std::vector, std::map<std::string, T>, an object in
// insertion order as std::vector<std::pair<std::string, T>>, nested records, nlohmann::json,
// nlohmann::ordered_json, Node) or given explicitly (the lenient readers, or a kind of your own: any type
// with `value_type`, `read(const Node&, value_type&, ReadContext&) const` and
// `write(const value_type&, Node&) const`).
//
// When a key is missing, a field behaves by its presence:
//   required  - object form: "missing field `k`"; array form: "invalid length i, expected ...".
//   optional  - object form: keeps the default; array form: "invalid length" (std::optional's
//               default: a patch record that must be given whole as an array).
//   defaulted - both forms keep the default (the lenient kinds' default).
// The default is the member's value in the record's default instance (default construction, or
// the factory handed to `Record`), so a record can compute its defaults at each read.
//
// Writing. Compact JSON in field order, absent -> null (left out instead for a field declared
// `json::field(...).omitted_when_null()`), doubles in the shortest form that reads
// back the same with a fraction or an exponent (1.0, 0.1, 1e300), non-finite -> null, strings
// escaping only '"', '\\' and controls below 0x20, every other character as its UTF-8 bytes
// (invalid UTF-8 replaced by U+FFFD, never an error); and a two-space pretty form for files.
//
// Where it lives: json_tree.cpp (nodes, nlohmann values both ways), json_parse.cpp (the text
// parser, and why it is our own), json_read.cpp (the record reader, its kinds and fixed texts, the
// command argument readers), json_write.cpp (the writer), json_text.cpp (the number and UTF-8 text
// rules they share); json_internal.hpp holds what they share among themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/result.hpp"

namespace tavrel::utils::json {

// ---- The tree --------------------------------------------------------------------------------

inline constexpr std::size_t no_offset = static_cast<std::size_t>(-1);

enum class Type : std::uint8_t {
    null,
    boolean,
    integer,           // a signed integer (`i`); text gives this type only to negative integers
    unsigned_integer,  // a non-negative integer (`u`)
    floating,          // a number written with a fraction or an exponent (5.0 and 1e3 too), and -0
    string,
    array,
    object,
    invalid,  // a value the text breaks off in; reading it gives the text's syntax error
};

struct Member;

struct Node {
    Type type = Type::null;
    bool boolean = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0.0;
    std::string string;
    std::vector<Node> items;      // array elements
    std::vector<Member> members;  // object members in text order, repeated keys kept

    // Byte offsets in the parsed text: the first byte and one past the last. no_offset when the
    // node was not parsed from text.
    std::size_t begin = no_offset;
    std::size_t end = no_offset;
    // The text's syntax error lies inside this value (or right behind its last element).
    bool broken = false;

    static Node null_value() { return Node{}; }
    static Node of_bool(bool v);
    static Node of_i64(std::int64_t v);
    static Node of_u64(std::uint64_t v);
    static Node of_f64(double v);
    static Node of_string(std::string v);
    static Node array();
    static Node object();

    bool is_null() const { return type == Type::null; }
    bool is_integer() const { return type == Type::integer || type == Type::unsigned_integer; }
    // The integer value when it is an integer within the signed 64-bit range.
    std::optional<std::int64_t> as_i64() const;
    // The first member named `key`, or null.
    const Node* find(std::string_view key) const;

    Node& push(Node v);                  // appends to an array
    Node& add(std::string key, Node v);  // appends a member to an object
};

struct Member {
    std::string key;
    std::size_t key_end = no_offset;  // one past the key's closing quote
    Node value;
};

struct SyntaxError {
    std::string message;
    std::size_t at = no_offset;  // index whose line/column is reported
};

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// One parsed text: its tree, the first syntax error (the tree then holds everything read before
// it, its path marked `broken`), and the text itself for positions.
struct Document {
    Node root;
    std::optional<SyntaxError> error;
    std::string text;
    bool has_positions = false;

    Position position(std::size_t index) const;
    // `message` followed by " at line L column C" when this document has positions.
    std::string with_position(const std::string& message, std::size_t at) const;
};

// Parses one JSON value with nothing but space, tab, LF and CR around it. Never throws; nesting
// deeper than 127 containers is "recursion limit exceeded".
Document parse(std::string_view text);

// The same tree for an nlohmann value (no positions; objects in nlohmann's key order). Values
// nested deeper than the text limit read as "recursion limit exceeded".
Document document_from(const nlohmann::json& v);
Document document_from(const nlohmann::ordered_json& v);

// ---- Reading ---------------------------------------------------------------------------------

// How a reader names a value it did not expect ("integer `5`", "string \"x\"", "map", ...).
std::string describe(const Node& v);

// State of one read: the document read from and the first error.
class ReadContext {
public:
    explicit ReadContext(const Document& doc) : doc_(&doc) {}

    bool has_positions() const { return doc_->has_positions; }
    const Document& document() const { return *doc_; }

    // Reads `n` with `kind`, turning a broken scalar into the text's syntax error.
    template <class K, class T>
    bool read(const K& kind, const Node& n, T& out) {
        if (n.type == Type::invalid) return syntax_error();
        return kind.read(n, out, *this);
    }

    // Each of these records the error and returns false.
    bool syntax_error();
    bool invalid_type(const Node& found, std::string_view expected);
    bool invalid_value(const Node& found, std::string_view expected);
    bool fail(std::string message, std::size_t at = no_offset);
    // For readers that take a value whole: false with the syntax error when it is broken.
    bool require_whole(const Node& n);

    bool failed() const { return failed_; }
    const std::string& message() const { return message_; }
    // The message, with " at line L column C" when reading text.
    std::string error_text() const;

private:
    const Document* doc_;
    bool failed_ = false;
    std::string message_;
    std::size_t at_ = no_offset;
};

enum class Presence : std::uint8_t { required, optional, defaulted };
inline constexpr Presence required = Presence::required;
inline constexpr Presence optional = Presence::optional;
inline constexpr Presence defaulted = Presence::defaulted;

// -- Strict kinds

struct StringKind {
    using value_type = std::string;
    bool read(const Node& n, std::string& out, ReadContext& ctx) const;
    void write(const std::string& v, Node& out) const;
};

struct BoolKind {
    using value_type = bool;
    bool read(const Node& n, bool& out, ReadContext& ctx) const;
    void write(bool v, Node& out) const;
};

struct F64Kind {
    using value_type = double;
    bool read(const Node& n, double& out, ReadContext& ctx) const;
    void write(double v, Node& out) const;
};

namespace detail {
// Range-checks an integer node against [min, max]; `name` is the expectation ("u16").
bool read_integer(const Node& n, std::int64_t min, std::uint64_t max, std::string_view name, std::int64_t& out_signed,
                  std::uint64_t& out_unsigned, ReadContext& ctx);
}  // namespace detail

template <class T>
struct IntKind {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    using value_type = T;
    static constexpr std::string_view name() {
        constexpr bool s = std::is_signed_v<T>;
        switch (sizeof(T)) {
            case 1: return s ? "i8" : "u8";
            case 2: return s ? "i16" : "u16";
            case 4: return s ? "i32" : "u32";
            default: return s ? "i64" : "u64";
        }
    }
    bool read(const Node& n, T& out, ReadContext& ctx) const {
        std::int64_t sv = 0;
        std::uint64_t uv = 0;
        if (!detail::read_integer(n, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                  static_cast<std::uint64_t>(std::numeric_limits<T>::max()), name(), sv, uv, ctx))
            return false;
        out = n.type == Type::unsigned_integer ? static_cast<T>(uv) : static_cast<T>(sv);
        return true;
    }
    void write(T v, Node& out) const {
        if constexpr (std::is_signed_v<T>)
            out = Node::of_i64(v);
        else
            out = Node::of_u64(v);
    }
};

// Any JSON value, kept whole as an nlohmann value.
struct RawKind {
    using value_type = nlohmann::json;
    bool read(const Node& n, nlohmann::json& out, ReadContext& ctx) const;
    void write(const nlohmann::json& v, Node& out) const;
};

// Any JSON value, kept whole with its members in their own order (values passed on as they came).
struct OrderedRawKind {
    using value_type = nlohmann::ordered_json;
    bool read(const Node& n, nlohmann::ordered_json& out, ReadContext& ctx) const;
    void write(const nlohmann::ordered_json& v, Node& out) const;
};

// Any JSON value, kept whole as a tree (positions kept when read from text).
struct NodeKind {
    using value_type = Node;
    bool read(const Node& n, Node& out, ReadContext& ctx) const;
    void write(const Node& v, Node& out) const { out = v; }
};

// null -> absent, anything else by the inner kind.
template <class K>
struct OptionalKind {
    using value_type = std::optional<typename K::value_type>;
    static constexpr Presence presence = Presence::optional;
    K inner{};
    bool read(const Node& n, value_type& out, ReadContext& ctx) const {
        if (n.type == Type::null) {
            out.reset();
            return true;
        }
        typename K::value_type v{};
        if (!ctx.read(inner, n, v)) return false;
        out = std::move(v);
        return true;
    }
    void write(const value_type& v, Node& out) const {
        if (v)
            inner.write(*v, out);
        else
            out = Node{};
    }
};

// A JSON array, every element by the inner kind ("a sequence").
template <class K>
struct ListKind {
    using value_type = std::vector<typename K::value_type>;
    K inner{};
    bool read(const Node& n, value_type& out, ReadContext& ctx) const {
        if (n.type != Type::array) return ctx.invalid_type(n, "a sequence");
        value_type result;
        result.reserve(n.items.size());
        for (const Node& item : n.items) {
            typename K::value_type v{};
            if (!ctx.read(inner, item, v)) return false;
            result.push_back(std::move(v));
        }
        if (n.broken) return ctx.syntax_error();
        out = std::move(result);
        return true;
    }
    void write(const value_type& v, Node& out) const {
        out = Node::array();
        out.items.reserve(v.size());
        for (const auto& e : v) {
            Node item;
            inner.write(e, item);
            out.items.push_back(std::move(item));
        }
    }
};

namespace detail {
// How an object kind keeps a member it reads: a map by key, an entry list in first-seen order.
template <class V>
void put_member(std::map<std::string, V>& out, const std::string& key, V value) {
    out.insert_or_assign(key, std::move(value));
}
template <class V>
void put_member(std::vector<std::pair<std::string, V>>& out, const std::string& key, V value) {
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
    if (same != out.end())
        same->second = std::move(value);
    else
        out.emplace_back(key, std::move(value));
}
}  // namespace detail

// A JSON object with any keys ("a map"), each value by the inner kind, held in `Container`.
template <class K, class Container>
struct ObjectKind {
    using value_type = Container;
    K inner{};
    bool read(const Node& n, value_type& out, ReadContext& ctx) const {
        if (n.type != Type::object) return ctx.invalid_type(n, "a map");
        value_type result;
        for (const Member& m : n.members) {
            typename K::value_type v{};
            if (!ctx.read(inner, m.value, v)) return false;
            detail::put_member(result, m.key, std::move(v));
        }
        if (n.broken) return ctx.syntax_error();
        out = std::move(result);
        return true;
    }
    void write(const value_type& v, Node& out) const {
        out = Node::object();
        for (const auto& [k, e] : v) {
            Node item;
            inner.write(e, item);
            out.add(k, std::move(item));
        }
    }
};

// A repeated key keeps its last value.
template <class K>
using MapKind = ObjectKind<K, std::map<std::string, typename K::value_type>>;

// The keys keep the order they were added in (a tally in first-seen order); a repeated key keeps
// its first place and its last value.
template <class K>
using EntriesKind = ObjectKind<K, std::vector<std::pair<std::string, typename K::value_type>>>;

// -- Lenient kinds, for the loosely typed panel replies. They take any well-formed value and never
// fail on one; a missing key keeps the default (0, false, absent).

struct LenientI64 {
    using value_type = std::int64_t;
    static constexpr Presence presence = Presence::defaulted;
    bool read(const Node& n, std::int64_t& out, ReadContext& ctx) const;
    void write(std::int64_t v, Node& out) const { out = Node::of_i64(v); }
};
struct LenientOptI64 {
    using value_type = std::optional<std::int64_t>;
    static constexpr Presence presence = Presence::defaulted;
    bool read(const Node& n, value_type& out, ReadContext& ctx) const;
    void write(const value_type& v, Node& out) const { out = v ? Node::of_i64(*v) : Node{}; }
};
struct LenientOptF64 {
    using value_type = std::optional<double>;
    static constexpr Presence presence = Presence::defaulted;
    bool read(const Node& n, value_type& out, ReadContext& ctx) const;
    void write(const value_type& v, Node& out) const { out = v ? Node::of_f64(*v) : Node{}; }
};
struct LenientBool {
    using value_type = bool;
    static constexpr Presence presence = Presence::defaulted;
    bool read(const Node& n, bool& out, ReadContext& ctx) const;
    void write(bool v, Node& out) const { out = Node::of_bool(v); }
};
struct LenientOptI64List {
    using value_type = std::optional<std::vector<std::int64_t>>;
    static constexpr Presence presence = Presence::defaulted;
    bool read(const Node& n, value_type& out, ReadContext& ctx) const;
    void write(const value_type& v, Node& out) const;
};
struct LenientOptStringList {
    using value_type = std::optional<std::vector<std::string>>;
    static constexpr Presence presence = Presence::defaulted;
    bool read(const Node& n, value_type& out, ReadContext& ctx) const;
    void write(const value_type& v, Node& out) const;
};

inline constexpr LenientI64 lenient_i64{};
inline constexpr LenientOptI64 lenient_opt_i64{};
inline constexpr LenientOptF64 lenient_opt_f64{};
inline constexpr LenientBool lenient_bool{};
inline constexpr LenientOptI64List lenient_opt_i64_list{};
inline constexpr LenientOptStringList lenient_opt_string_list{};

// The lenient conversions of a single value, for callers outside records.
std::int64_t lenient_i64_of(const Node& n);
std::optional<std::int64_t> lenient_opt_i64_of(const Node& n);
std::optional<double> lenient_opt_f64_of(const Node& n);
bool lenient_bool_of(const Node& n);

// ---- Records ---------------------------------------------------------------------------------

struct RecordInfo;

// What a field holds, in terms any format can read: readers of other formats (the YAML one in
// config/record_yaml) walk the same table by it. `other` for kinds with rules of their own.
enum class Shape : std::uint8_t { other, text, flag, integer, optional_integer, text_list, record };

struct FieldShape {
    Shape shape = Shape::other;
    std::string_view int_name;                // "u16", "i32", ... (the integer shapes)
    const RecordInfo& (*record)() = nullptr;  // the nested record's table (record)
    // A std::optional of the shape: null (or a missing key) leaves it absent. The integer keeps its
    // own shape, `optional_integer`.
    bool optional = false;
};

// How the page's TypeScript names a value: the type's text ("string", "number | null",
// "Plan[]", "Record<string, number>") and the tables of the records the text names, so a
// generator can declare those too. A kind of your own names its type with a static `ts_type()`;
// without one its values are `unknown` to the page.
struct TsType {
    std::string text;
    std::vector<const RecordInfo*> records;
};

// One field of a record, with its member type erased.
struct FieldInfo {
    std::string key;
    Presence presence = Presence::required;
    std::function<bool(const Node&, void*, ReadContext&)> read;
    std::function<void(const void*, Node&)> write;
    FieldShape shape;
    // Reads a value of this field's kind on its own and gives it back in its written form, with
    // the same checks and texts as `read` (patches carry field values this way).
    std::function<bool(const Node&, Node&, ReadContext&)> read_tree;
    // The written value's TypeScript type. Asked lazily: a nested record's table may not be built
    // yet when this one is.
    std::function<TsType()> ts;
    // Written only when it holds a value: a null is left out of the object rather than written.
    bool omit_null = false;
};

struct RecordInfo {
    std::string description;        // "struct Plan"
    std::string array_description;  // "struct Plan with 22 elements"
    std::vector<FieldInfo> fields;
    // Written with only the fields it carries (a patch), rather than every field.
    bool sparse = false;
};

// "Plan" for the table "struct Plan": the name the page's TypeScript gives the record.
std::string_view record_ts_name(const RecordInfo& info);

namespace detail {
RecordInfo make_record_info(std::string_view name, std::vector<FieldInfo> fields);
// Reads the members of an object or the elements of an array into `record` (which already holds
// the defaults). The node's kind has been checked.
bool read_fields(const RecordInfo& info, const Node& n, void* record, ReadContext& ctx);
void write_fields(const RecordInfo& info, const void* record, Node& out);

template <class K>
constexpr Presence presence_of() {
    if constexpr (requires { K::presence; })
        return K::presence;
    else
        return Presence::required;
}
}  // namespace detail

template <class R>
struct Field {
    FieldInfo info;

    // The member is left out of the written object while it is null (a reply member the page
    // tells apart from a null one by its absence).
    Field omitted_when_null() && {
        info.omit_null = true;
        return std::move(*this);
    }
};

template <class R>
class Record {
public:
    // `name` is the record's name as the readers report it ("Plan" -> "struct Plan").
    // `make_default` gives the defaults of the fields a text leaves out; default construction
    // when it is not given.
    Record(std::string_view name, std::vector<Field<R>> fields, std::function<R()> make_default = {})
        : make_default_(std::move(make_default)) {
        std::vector<FieldInfo> infos;
        infos.reserve(fields.size());
        for (auto& f : fields) infos.push_back(std::move(f.info));
        info_ = detail::make_record_info(name, std::move(infos));
    }
    const RecordInfo& info() const { return info_; }
    R make_default() const { return make_default_ ? make_default_() : R{}; }

private:
    RecordInfo info_;
    std::function<R()> make_default_;
};

template <class R>
concept Described = requires {
    { R::json_record() } -> std::convertible_to<const Record<R>&>;
};

template <Described R>
struct RecordKind {
    using value_type = R;
    bool read(const Node& n, R& out, ReadContext& ctx) const {
        const Record<R>& rec = R::json_record();
        if (n.type != Type::object && n.type != Type::array) return ctx.invalid_type(n, rec.info().description);
        R value = rec.make_default();
        if (!detail::read_fields(rec.info(), n, &value, ctx)) return false;
        out = std::move(value);
        return true;
    }
    void write(const R& v, Node& out) const { detail::write_fields(R::json_record().info(), &v, out); }
};

// The kind a member type is read and written with when the field names none.
template <class T>
struct KindFor;
template <>
struct KindFor<std::string> {
    using type = StringKind;
};
template <>
struct KindFor<bool> {
    using type = BoolKind;
};
template <>
struct KindFor<double> {
    using type = F64Kind;
};
template <>
struct KindFor<nlohmann::json> {
    using type = RawKind;
};
template <>
struct KindFor<nlohmann::ordered_json> {
    using type = OrderedRawKind;
};
template <>
struct KindFor<Node> {
    using type = NodeKind;
};
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct KindFor<T> {
    using type = IntKind<T>;
};
template <class T>
struct KindFor<std::optional<T>> {
    using type = OptionalKind<typename KindFor<T>::type>;
};
template <class T>
struct KindFor<std::vector<T>> {
    using type = ListKind<typename KindFor<T>::type>;
};
template <class T>
struct KindFor<std::vector<std::pair<std::string, T>>> {
    using type = EntriesKind<typename KindFor<T>::type>;
};
template <class T>
struct KindFor<std::map<std::string, T>> {
    using type = MapKind<typename KindFor<T>::type>;
};
template <Described T>
struct KindFor<T> {
    using type = RecordKind<T>;
};
template <class T>
using kind_t = typename KindFor<T>::type;

namespace detail {
template <class K>
struct IsIntKind : std::false_type {};
template <class T>
struct IsIntKind<IntKind<T>> : std::true_type {};
template <class K>
struct IsOptionalIntKind : std::false_type {};
template <class T>
struct IsOptionalIntKind<OptionalKind<IntKind<T>>> : std::true_type {};
template <class K>
struct IsOptionalKind : std::false_type {};
template <class K>
struct IsOptionalKind<OptionalKind<K>> : std::true_type {};
template <class K>
struct IsRecordKind : std::false_type {};
template <class R>
struct IsRecordKind<RecordKind<R>> : std::true_type {};

template <class R>
const RecordInfo& record_info_of() {
    return R::json_record().info();
}

template <class K>
FieldShape shape_of() {
    if constexpr (std::is_same_v<K, StringKind>)
        return {Shape::text, {}, nullptr};
    else if constexpr (std::is_same_v<K, BoolKind>)
        return {Shape::flag, {}, nullptr};
    else if constexpr (IsIntKind<K>::value)
        return {Shape::integer, K::name(), nullptr};
    else if constexpr (IsOptionalIntKind<K>::value)
        return {Shape::optional_integer, decltype(K::inner)::name(), nullptr};
    else if constexpr (std::is_same_v<K, ListKind<StringKind>>)
        return {Shape::text_list, {}, nullptr};
    else if constexpr (IsRecordKind<K>::value)
        return {Shape::record, {}, &record_info_of<typename K::value_type>};
    else if constexpr (IsOptionalKind<K>::value) {
        FieldShape inner = shape_of<decltype(K::inner)>();
        if (inner.shape == Shape::other || inner.optional) return {Shape::other, {}, nullptr};
        inner.optional = true;
        return inner;
    } else
        return {Shape::other, {}, nullptr};
}
}  // namespace detail

namespace detail {
template <class K>
struct IsListKind : std::false_type {};
template <class K>
struct IsListKind<ListKind<K>> : std::true_type {};
template <class K>
struct IsMapKind : std::false_type {};
template <class K, class Container>
struct IsMapKind<ObjectKind<K, Container>> : std::true_type {};

// `text` as an element of an array or a union member: unions get parentheses.
inline std::string ts_operand(const std::string& text) {
    return text.find(" | ") == std::string::npos ? text : "(" + text + ")";
}
}  // namespace detail

// `text` that may also be null.
inline std::string ts_or_null(const std::string& text) {
    return text.ends_with(" | null") || text == "null" || text == "unknown" ? text : text + " | null";
}

// The TypeScript type of the values a kind writes.
template <class K>
TsType ts_type_of_kind() {
    if constexpr (requires {
                      { K::ts_type() } -> std::convertible_to<TsType>;
                  })
        return K::ts_type();
    else if constexpr (std::is_same_v<K, StringKind>)
        return {"string", {}};
    else if constexpr (std::is_same_v<K, BoolKind> || std::is_same_v<K, LenientBool>)
        return {"boolean", {}};
    else if constexpr (std::is_same_v<K, F64Kind> || std::is_same_v<K, LenientI64> || detail::IsIntKind<K>::value)
        return {"number", {}};
    else if constexpr (std::is_same_v<K, LenientOptI64> || std::is_same_v<K, LenientOptF64>)
        return {"number | null", {}};
    else if constexpr (std::is_same_v<K, LenientOptI64List>)
        return {"number[] | null", {}};
    else if constexpr (std::is_same_v<K, LenientOptStringList>)
        return {"string[] | null", {}};
    else if constexpr (detail::IsOptionalKind<K>::value) {
        TsType t = ts_type_of_kind<decltype(K::inner)>();
        t.text = ts_or_null(t.text);
        return t;
    } else if constexpr (detail::IsListKind<K>::value) {
        TsType t = ts_type_of_kind<decltype(K::inner)>();
        t.text = detail::ts_operand(t.text) + "[]";
        return t;
    } else if constexpr (detail::IsMapKind<K>::value) {
        TsType t = ts_type_of_kind<decltype(K::inner)>();
        t.text = "Record<string, " + t.text + ">";
        return t;
    } else if constexpr (detail::IsRecordKind<K>::value) {
        const RecordInfo& info = detail::record_info_of<typename K::value_type>();
        return {std::string(record_ts_name(info)), {&info}};
    } else
        return {"unknown", {}};  // RawKind, NodeKind, and kinds that name no type
}

// The TypeScript type of a value of type T as written by its own kind; `void` is null.
template <class T>
TsType ts_type_of() {
    if constexpr (std::is_void_v<T>)
        return {"null", {}};
    else
        return ts_type_of_kind<kind_t<T>>();
}

// A field read and written with `kind`.
template <class R, class T, class K>
requires std::is_same_v<typename K::value_type, T> Field<R> field(std::string key, T R::*member, K kind,
                                                                  Presence presence = detail::presence_of<K>()) {
    FieldInfo info;
    info.key = std::move(key);
    info.presence = presence;
    info.read = [member, kind](const Node& n, void* rec, ReadContext& ctx) {
        return ctx.read(kind, n, static_cast<R*>(rec)->*member);
    };
    info.write = [member, kind](const void* rec, Node& out) { kind.write(static_cast<const R*>(rec)->*member, out); };
    info.shape = detail::shape_of<K>();
    info.read_tree = [kind](const Node& n, Node& out, ReadContext& ctx) {
        typename K::value_type v{};
        if (!ctx.read(kind, n, v)) return false;
        kind.write(v, out);
        return true;
    };
    info.ts = &ts_type_of_kind<K>;
    return Field<R>{std::move(info)};
}

// A field read and written with its member type's own kind.
template <class R, class T>
Field<R> field(std::string key, T R::*member, Presence presence = detail::presence_of<kind_t<T>>()) {
    return field(std::move(key), member, kind_t<T>{}, presence);
}

// ---- Reading entry points --------------------------------------------------------------------
// Each returns the value or the one error text; nothing is half-built.

// A value from a parsed document (errors with positions when it came from text).
template <class T, class K = kind_t<T>>
Result<T, std::string> read_document(const Document& doc, const K& kind = K{}) {
    ReadContext ctx(doc);
    T out{};
    if (!ctx.read(kind, doc.root, out)) return fail(ctx.error_text());
    if (doc.error) return fail(doc.with_position(doc.error->message, doc.error->at));
    return out;
}

// A value from JSON text.
template <class T, class K = kind_t<T>>
Result<T, std::string> read_text(std::string_view text, const K& kind = K{}) {
    return read_document<T>(parse(text), kind);
}

// A value from an nlohmann value (command arguments, parsed replies): no positions, and an array
// longer than a record is "invalid length N, expected fewer elements in array".
template <class T, class K = kind_t<T>>
Result<T, std::string> read_value(const nlohmann::json& v, const K& kind = K{}) {
    return read_document<T>(document_from(v), kind);
}

// ---- Writing ---------------------------------------------------------------------------------

// Compact and two-space pretty text of a tree, an nlohmann value, or any readable type.
std::string dump(const Node& v);
std::string dump_pretty(const Node& v);
std::string dump(const nlohmann::json& v);
std::string dump_pretty(const nlohmann::json& v);
std::string dump(const nlohmann::ordered_json& v);
std::string dump_pretty(const nlohmann::ordered_json& v);

// The shortest text that reads back as `v`, with a fraction or an exponent ("1.0", "0.1",
// "1e300", "1.5e-7"); "NaN", "inf" and "-inf" for the non-finite values.
std::string format_double(double v);

// nlohmann values of a tree: members in tree order (ordered_json) or sorted by key (json);
// non-finite doubles become null.
void to_nlohmann(const Node& v, nlohmann::ordered_json& out);
void to_nlohmann(const Node& v, nlohmann::json& out);

template <class T, class K = kind_t<T>>
Node write_node(const T& v, const K& kind = K{}) {
    Node out;
    kind.write(v, out);
    return out;
}
template <class T, class K = kind_t<T>>
std::string write_text(const T& v, const K& kind = K{}) {
    return dump(write_node(v, kind));
}
template <class T, class K = kind_t<T>>
std::string write_pretty(const T& v, const K& kind = K{}) {
    return dump_pretty(write_node(v, kind));
}
// Fields in declaration order.
template <class T, class K = kind_t<T>>
nlohmann::ordered_json to_ordered_json(const T& v, const K& kind = K{}) {
    nlohmann::ordered_json out;
    to_nlohmann(write_node(v, kind), out);
    return out;
}
// Members sorted by key, as nlohmann::json keeps them (event payloads).
template <class T, class K = kind_t<T>>
nlohmann::json to_json(const T& v, const K& kind = K{}) {
    nlohmann::json out;
    to_nlohmann(write_node(v, kind), out);
    return out;
}

// ---- Command arguments -----------------------------------------------------------------------
// Readers of one argument value taken from a call's JSON object. The error is the reason text of
// the reader ("invalid type: integer `5`, expected a string"); the dispatcher wraps it.

// How a reader names a value it did not expect: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const nlohmann::json& v);

Result<std::string, std::string> arg_string(const nlohmann::json& v);
Result<bool, std::string> arg_bool(const nlohmann::json& v);
Result<std::int32_t, std::string> arg_i32(const nlohmann::json& v);
Result<std::uint16_t, std::string> arg_u16(const nlohmann::json& v);
Result<std::uint32_t, std::string> arg_u32(const nlohmann::json& v);
Result<std::uint64_t, std::string> arg_u64(const nlohmann::json& v);
Result<std::vector<std::string>, std::string> arg_string_list(const nlohmann::json& v);

// A record (or list of records) argument: `arg_record<WindowState>(v)`.
template <class T>
Result<T, std::string> arg_record(const nlohmann::json& v) {
    return read_value<T>(v);
}

}  // namespace tavrel::utils::json
