// The strict record reader: the fixed error texts, the kinds, the lenient kinds, the record tables
// and the command argument readers.
#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "utils/json_internal.hpp"
#include "utils/text.hpp"

namespace tavrel::utils::json {

using namespace internal;

// ---- Reading -----------------------------------------------------------------------------------

std::string describe(const Node& v) {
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

// Returns false so that a reader can record its error and leave in one statement. There is one
// slot for the error, so a second call replaces the first, and callers must stop at the first
// false.
bool ReadContext::fail(std::string message, std::size_t at) {
    failed_ = true;
    message_ = std::move(message);
    at_ = at;
    return false;
}

bool ReadContext::syntax_error() {
    // The parser's own message and offset win. Without a recorded error, the failure is placed at
    // the end of the text.
    if (doc_->error) return fail(doc_->error->message, doc_->error->at);
    return fail("EOF while parsing a value", doc_->text.size());
}

bool ReadContext::invalid_type(const Node& found, std::string_view expected) {
    // An invalid node is where the parser gave up, so the syntax error is the real cause and a
    // type mismatch would mislead.
    if (found.type == Type::invalid) return syntax_error();
    // A container is named before it is entered; a scalar after it has been read.
    const bool container = found.type == Type::array || found.type == Type::object;
    // For `12` where a string is expected the offset is 2, just past the token; for `[12]` it is
    // 0, at the opening bracket.
    return fail("invalid type: " + describe(found) + ", expected " + std::string(expected),
                container ? found.begin : found.end);
}

bool ReadContext::invalid_value(const Node& found, std::string_view expected) {
    return fail("invalid value: " + describe(found) + ", expected " + std::string(expected), found.end);
}

// The parser keeps partial trees and marks the path to the error as broken. A reader that accepts
// any type has no type test to catch this, so it must call this before using the node.
bool ReadContext::require_whole(const Node& n) {
    if (n.broken || n.type == Type::invalid) return syntax_error();
    return true;
}

std::string ReadContext::error_text() const { return doc_->with_position(message_, at_); }

bool StringKind::read(const Node& n, std::string& out, ReadContext& ctx) const {
    // No require_whole is needed for a scalar: the parser turns one it could not finish into
    // Type::invalid, which fails this test and comes out of invalid_type as the syntax error.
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

bool F64Kind::read(const Node& n, double& out, ReadContext& ctx) const {
    switch (n.type) {
        case Type::floating: out = n.f; return true;
        // Integers are accepted where a double is wanted; magnitudes above 2^53 may be rounded by
        // the cast.
        case Type::integer: out = static_cast<double>(n.i); return true;
        case Type::unsigned_integer: out = static_cast<double>(n.u); return true;
        default: return ctx.invalid_type(n, "f64");
    }
}
void F64Kind::write(double v, Node& out) const { out = Node::of_f64(v); }

// Fills only one of the two outputs, chosen by the node's type, and leaves the other untouched, so
// the caller must know which one to take. The parser stores non-negative numbers as unsigned and
// negative ones as signed; `-0` becomes floating and is therefore refused here as a wrong type.
bool detail::read_integer(const Node& n, std::int64_t min, std::uint64_t max, std::string_view name,
                          std::int64_t& out_signed, std::uint64_t& out_unsigned, ReadContext& ctx) {
    if (n.type == Type::unsigned_integer) {
        if (n.u > max) return ctx.invalid_value(n, name);
        out_unsigned = n.u;
        return true;
    }
    if (n.type == Type::integer) {
        // The n.i > 0 test has to precede the cast: -5 cast to unsigned is 2^64 - 5 and would
        // exceed any smaller max, although min may allow it.
        if (n.i < min || (n.i > 0 && static_cast<std::uint64_t>(n.i) > max)) return ctx.invalid_value(n, name);
        out_signed = n.i;
        return true;
    }
    return ctx.invalid_type(n, name);
}

bool RawKind::read(const Node& n, nlohmann::json& out, ReadContext& ctx) const {
    if (!ctx.require_whole(n)) return false;
    to_nlohmann(n, out);
    return true;
}
// With limited set to false the depth argument 0 does not stop the copy, so the returned flag is
// not needed.
void RawKind::write(const nlohmann::json& v, Node& out) const { from_nlohmann(v, out, 0, false); }

bool OrderedRawKind::read(const Node& n, nlohmann::ordered_json& out, ReadContext& ctx) const {
    if (!ctx.require_whole(n)) return false;
    to_nlohmann(n, out);
    return true;
}
void OrderedRawKind::write(const nlohmann::ordered_json& v, Node& out) const { from_nlohmann(v, out, 0, false); }

bool NodeKind::read(const Node& n, Node& out, ReadContext& ctx) const {
    if (!ctx.require_whole(n)) return false;
    out = n;
    return true;
}

// ---- Lenient kinds -----------------------------------------------------------------------------

std::int64_t lenient_i64_of(const Node& n) { return lenient_opt_i64_of(n).value_or(0); }

std::optional<std::int64_t> lenient_opt_i64_of(const Node& n) {
    // A string must be wholly a signed decimal within 64 bits: "-7" gives -7, while "7.5" gives no
    // value, which lenient_i64_of turns into 0.
    if (n.type == Type::string) return decimal_i64(n.string);
    return n.as_i64();
}

std::optional<double> lenient_opt_f64_of(const Node& n) {
    switch (n.type) {
        case Type::floating: return n.f;
        case Type::integer: return static_cast<double>(n.i);
        case Type::unsigned_integer: return static_cast<double>(n.u);
        // Words such as "inf" and "nan" are accepted too, so the result can be non-finite even
        // though the parser refuses numbers that overflow to infinity.
        case Type::string: return float_text(n.string);
        default: return std::nullopt;
    }
}

bool lenient_bool_of(const Node& n) {
    switch (n.type) {
        case Type::boolean: return n.boolean;
        case Type::integer:
        // An integer for which as_i64 has no value counts as false, the same as zero.
        case Type::unsigned_integer: return n.as_i64().value_or(0) != 0;
        case Type::string: {
            // Only ASCII letters lower-case into these words, so ASCII folding is full folding here.
            const std::string_view s = n.string;
            // Text is judged more narrowly than numbers: the number 2 is true, but the string "2"
            // is false.
            return s == "1" || iequals(s, "yes") || iequals(s, "true");
        }
        default: return false;
    }
}

bool LenientI64::read(const Node& n, std::int64_t& out, ReadContext& ctx) const {
    // A syntax error is the only way this read fails. A value of an unsuitable type is replaced by
    // the fallback, so the field's old content is overwritten either way.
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
    // A non-array and an empty array both give no value, so an empty list that was written does
    // not come back as a list.
    if (n.type != Type::array || n.items.empty()) {
        out.reset();
        return true;
    }
    std::vector<std::int64_t> list;
    for (const Node& e : n.items) {
        // Unusable elements are dropped rather than failing the list: `["3", 4, 2.5, "x"]` gives 3
        // and 4. If nothing survives, as with `["x"]`, the result is a present but empty list, not
        // an absent one.
        if (e.type != Type::string && !e.is_integer()) continue;
        if (auto v = lenient_opt_i64_of(e)) list.push_back(*v);
    }
    out = std::move(list);
    return true;
}
void LenientOptI64List::write(const value_type& v, Node& out) const {
    if (!v) {
        out = Node{};
        return;
    }
    out = Node::array();
    for (const auto e : *v) out.items.push_back(Node::of_i64(e));
}

bool LenientOptStringList::read(const Node& n, value_type& out, ReadContext& ctx) const {
    if (!ctx.require_whole(n)) return false;
    if (n.type != Type::array || n.items.empty()) {
        out.reset();
        return true;
    }
    std::vector<std::string> list;
    // Only strings are kept, with no conversion: `["a", 1]` gives just "a".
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

RecordInfo make_record_info(std::string_view name, std::vector<FieldInfo> fields) {
    RecordInfo info;
    info.description = "struct " + std::string(name);
    info.array_description =
        info.description + " with " + std::to_string(fields.size()) + " element" + (fields.size() == 1 ? "" : "s");
    // Moved last, because the description above still needs the number of fields.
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
    // In `{"a":1,"a"}` the second key ends at offset 10, where the brace stands, so the error is
    // placed at 11. Trees without text have no offset to give.
    if (!ctx.has_positions() || m.key_end == no_offset) return no_offset;
    const std::string& text = ctx.document().text;
    std::size_t p = skip_ws_at(text, m.key_end);
    if (p < text.size() && text[p] == '}') ++p;
    return p;
}

// A record read from an array takes as many elements as it has fields; what follows in the text
// must be the closing bracket.
bool end_of_fixed_array(const Node& n, std::size_t count, ReadContext& ctx) {
    // read_fields comes here only when at least count elements exist, so this index is valid. An
    // error inside the last element taken precedes anything found after it.
    if (count > 0 && n.items[count - 1].broken) return ctx.syntax_error();
    const std::string& text = ctx.document().text;
    // With no fields to fill, the scan starts just behind the opening bracket.
    std::size_t p = skip_ws_at(text, count == 0 ? n.begin + 1 : n.items[count - 1].end);
    if (p >= text.size()) return ctx.fail("EOF while parsing a list", text.size());
    if (text[p] == ']') return n.broken ? ctx.syntax_error() : true;
    if (text[p] == ',') {
        p = skip_ws_at(text, p + 1);
        // With one field, `[1,]` is a trailing comma at offset 4, while `[1,2]` falls through to
        // trailing characters, also at 4.
        if (p < text.size() && text[p] == ']') return ctx.fail("trailing comma", p + 1);
    }
    return ctx.fail("trailing characters", std::min(text.size(), p + 1));
}

}  // namespace

// Fills a record from an object by key, or from an array by position. Elements are handled in text
// order, so the first problem in the text is the one reported. The type tested here is only
// object; whatever else arrives is read through its items, so the caller must have ruled out
// scalars beforehand.
bool read_fields(const RecordInfo& info, const Node& n, void* record, ReadContext& ctx) {
    const auto& fields = info.fields;
    if (n.type == Type::object) {
        std::vector<bool> seen(fields.size(), false);
        for (const Member& m : n.members) {
            std::size_t idx = 0;
            while (idx < fields.size() && fields[idx].key != m.key) ++idx;
            if (idx == fields.size()) {
                // Unknown keys are ignored, even repeated ones, but an error inside their value
                // still fails the record.
                if (!ctx.require_whole(m.value)) return false;
                continue;
            }
            // Tested before the value is looked at, so a repeated key is reported even when its
            // value is malformed.
            if (seen[idx]) return ctx.fail("duplicate field `" + fields[idx].key + "`", duplicate_at(ctx, m));
            seen[idx] = true;
            // Only invalid stops here. A broken container still goes to the field's reader, which
            // may find an earlier error in the part that was read.
            if (m.value.type == Type::invalid) return ctx.syntax_error();
            if (!fields[idx].read(m.value, record, ctx)) return false;
        }
        // Has to come before the search for missing fields: the truncated `{"a":1` should report
        // the end of the text, not a field that was never reached.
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
        // Stricter than the object form, which lets any field not marked required be absent. With
        // three fields and `[1]`, a second field that is not defaulted gives "invalid length 1"
        // and the expected three elements.
        if (fields[k].presence != Presence::defaulted)
            return ctx.fail("invalid length " + std::to_string(k) + ", expected " + info.array_description, n.end);
    }
    if (n.items.size() > fields.size() || n.broken) {
        // end_of_fixed_array rescans the source text, so a tree without positions is judged by its
        // element count alone.
        if (!ctx.has_positions()) {
            if (n.broken) return ctx.syntax_error();
            return ctx.fail("invalid length " + std::to_string(n.items.size()) + ", expected fewer elements in array");
        }
        return end_of_fixed_array(n, fields.size(), ctx);
    }
    return true;
}

void write_fields(const RecordInfo& info, const void* record, Node& out) {
    out = Node::object();
    out.members.reserve(info.fields.size());
    for (const FieldInfo& f : info.fields) {
        Member& m = out.members.emplace_back();
        m.key = f.key;
        f.write(record, m.value);
        // The value is written in place first, since only the result shows whether it is null; the
        // member just added is then taken off again.
        if (f.omit_null && m.value.is_null()) out.members.pop_back();
    }
}

}  // namespace detail

// ---- Command arguments -------------------------------------------------------------------------

std::string describe_unexpected(const nlohmann::json& v) {
    // Containers are named without being converted, because the unlimited copy below would recurse
    // through the whole argument for one word.
    if (v.is_array()) return "sequence";
    if (v.is_object()) return "map";
    Node n;
    from_nlohmann(v, n, 0, false);
    return describe(n);
}

// Each of these wrappers fixes read_value to one type, and that type must match the success type
// of its Result.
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
