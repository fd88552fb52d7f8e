/*
 * Moves records between YAML nodes and JSON-style trees, guided by a description of each record's
 * fields. Reading starts in yaml_into_tree, which matches mapping keys to fields and has
 * read_field convert each value by its shape; a nested record goes back into yaml_into_tree with
 * the same scalar mode. Values are laid over the tree the caller passes in, so fields the YAML
 * does not name keep what they held. An error stops the reading at once and leaves the fields
 * already read in the tree. Writing goes the other way and either keeps null members or leaves
 * them out.
 */
#include "config/record_yaml.hpp"

#include <set>

#include <fmt/format.h>

#include "config/settings_yaml.hpp"

namespace tavrel::config {

namespace uj = utils::json;
namespace yaml = utils::yaml;

namespace {

// Tells two failures apart. A scalar that is no integer is a type error; an integer that does not
// fit, such as 300 for u8, is an invalid value reported with the expected type.
template <class T>
yaml::YamlResult<uj::Node> read_int(const yaml::Node& n) {
    constexpr auto name = yaml::int_type_name<T>();
    if (!n.is_scalar() || n.scalar_type() != yaml::ScalarType::Int) return fail(yaml::invalid_type(n, name));
    auto v = n.as_int<T>();
    if (!v.ok())
        return fail(yaml::error_at(n, fmt::format("invalid value: {}, expected {}", yaml::describe_found(n), name)));
    // Signed and unsigned values keep separate node types, so a u64 above the i64 maximum
    // survives.
    if constexpr (std::is_signed_v<T>)
        return uj::Node::of_i64(v.value());
    else
        return uj::Node::of_u64(v.value());
}

// Turns the type name from the field description into a template argument. A name not listed is
// read as i64.
yaml::YamlResult<uj::Node> read_int_named(const yaml::Node& n, std::string_view name) {
    if (name == "u8") return read_int<std::uint8_t>(n);
    if (name == "u16") return read_int<std::uint16_t>(n);
    if (name == "u32") return read_int<std::uint32_t>(n);
    if (name == "u64") return read_int<std::uint64_t>(n);
    if (name == "i8") return read_int<std::int8_t>(n);
    if (name == "i16") return read_int<std::int16_t>(n);
    if (name == "i32") return read_int<std::int32_t>(n);
    return read_int<std::int64_t>(n);
}

// Lifts a typed result into a tree node through the given maker and passes an error on unchanged,
// so every reader in read_field ends in the same type.
template <class V>
yaml::YamlResult<uj::Node> as_tree(yaml::YamlResult<V> r, uj::Node (*make)(V)) {
    if (!r.ok()) return fail(std::move(r).error());
    return make(std::move(r).value());
}

// This and the next two take their argument by value, so that their addresses fit the maker
// parameter of as_tree.
uj::Node text_node(std::string v) { return uj::Node::of_string(std::move(v)); }
uj::Node flag_node(bool v) { return uj::Node::of_bool(v); }
uj::Node list_node(std::vector<std::string> v) {
    uj::Node a = uj::Node::array();
    for (auto& item : v) a.push(uj::Node::of_string(std::move(item)));
    return a;
}

// A subscription's texts and booleans: no conversion from another kind of scalar.
yaml::YamlResult<std::string> strict_string(const yaml::Node& n) {
    // An unquoted 8080 has integer type and is refused; the quoted "8080" is a string and passes.
    if (n.is_scalar() && n.scalar_type() == yaml::ScalarType::String) return n.text();
    return fail(yaml::invalid_type(n, "a string"));
}

yaml::YamlResult<bool> strict_bool(const yaml::Node& n) {
    if (n.is_scalar() && n.scalar_type() == yaml::ScalarType::Bool) {
        // A scalar typed as boolean whose word is not recognised falls through to the same type
        // error.
        if (auto b = yaml::parse_bool_word(n.text())) return *b;
    }
    return fail(yaml::invalid_type(n, "a boolean"));
}

// Only a plain, untagged null word counts. A quoted "null" is ordinary text and must reach the
// field as such.
bool is_null_value(const yaml::Node& value) {
    return value.kind() == yaml::Kind::Null || (value.is_scalar() && value.style() == yaml::ScalarStyle::Plain &&
                                                value.tag().empty() && yaml::is_null_word(value.text()));
}

// One field's value, by its shape; a nested record is applied onto its current tree.
std::optional<yaml::Error> read_field(const yaml::Node& value, const uj::FieldInfo& field, uj::Node& slot,
                                      YamlScalars scalars) {
    const bool strict = scalars == YamlScalars::strict_kinds;
    // Absent for the empty value and the null words.
    if ((field.shape.optional || field.shape.shape == uj::Shape::optional_integer) && is_null_value(value)) {
        // An explicit null clears whatever the slot held, whereas a key left out keeps the old
        // value. Fields that are not optional go on to their reader instead.
        slot = uj::Node{};
        return std::nullopt;
    }
    yaml::YamlResult<uj::Node> read = uj::Node{};
    switch (field.shape.shape) {
        case uj::Shape::text: read = as_tree(strict ? strict_string(value) : yaml_read_string(value), text_node); break;
        case uj::Shape::flag: read = as_tree(strict ? strict_bool(value) : yaml_read_bool(value), flag_node); break;
        case uj::Shape::text_list:
            read =
                as_tree(strict ? yaml::read_sequence(value, strict_string) : yaml_read_string_list(value), list_node);
            break;
        case uj::Shape::integer:
        case uj::Shape::optional_integer: read = read_int_named(value, field.shape.int_name); break;
        case uj::Shape::record: {
            // An optional record given now starts from its defaults.
            if (slot.type != uj::Type::object) slot = uj::Node::object();
            // The nested call writes into the slot directly, so it returns here and skips the
            // assignment at the end. If the slot already holds an object, only the fields named in
            // the YAML change.
            return yaml_into_tree(value, field.shape.record(), slot, scalars);
        }
        case uj::Shape::other: return yaml::error_at(value, fmt::format("field `{}` has no YAML form", field.key));
    }
    if (!read.ok()) return std::move(read).error();
    // Assigned only after a successful read, so a bad value leaves the slot's earlier content in
    // place.
    slot = std::move(read).value();
    return std::nullopt;
}

}  // namespace

// Expects the tree to be an object already. Returns nothing on success, or the first error with
// the node it belongs to.
std::optional<yaml::Error> yaml_into_tree(const yaml::Node& node, const uj::RecordInfo& info, uj::Node& tree,
                                          YamlScalars scalars) {
    // An empty node stands for a mapping without entries: it changes nothing and fails only if
    // some field is required.
    if (node.is_empty_plain()) {
        for (const auto& f : info.fields)
            if (f.presence == uj::Presence::required)
                return yaml::error_at(node, fmt::format("missing field `{}`", f.key));
        return std::nullopt;
    }
    if (!node.is_mapping()) return yaml::invalid_type(node, info.description);
    // Holds views of the field names in the record description, which outlives this call.
    std::set<std::string_view> seen;
    for (const auto& entry : node.entries()) {
        if (!entry.key.is_scalar()) continue;
        const std::string& key = entry.key.text();
        const uj::FieldInfo* field = nullptr;
        for (const auto& f : info.fields)
            if (f.key == key) field = &f;
        if (field == nullptr) continue;  // names no field: skipped, whatever its value
        // Only known fields are checked; a repeated key that names no field has been skipped
        // above.
        if (!seen.insert(field->key).second) return yaml::error_at(entry.key, fmt::format("duplicate field `{}`", key));
        uj::Node* slot = nullptr;
        // A member that exists is overwritten where it stands, so the tree keeps its order; one is
        // added only when the field is missing from the tree.
        for (auto& m : tree.members)
            if (m.key == field->key) slot = &m.value;
        if (slot == nullptr) slot = &tree.add(field->key, uj::Node{});
        if (auto e = read_field(entry.value, *field, *slot, scalars)) return e;
    }
    // Counts what the YAML named, not what the tree holds, so a default already in the tree does
    // not satisfy a required field.
    for (const auto& f : info.fields)
        if (f.presence == uj::Presence::required && seen.count(f.key) == 0)
            return yaml::error_at(node, fmt::format("missing field `{}`", f.key));
    return std::nullopt;
}

// Drops null members of objects at every depth but keeps null items of arrays, whose positions
// would shift otherwise: {a: null, b: [null, 1]} becomes {b: [null, 1]}.
yaml::Node yaml_from_tree_without_nulls(const uj::Node& tree) {
    if (tree.type == uj::Type::array) {
        yaml::Node seq = yaml::Node::sequence();
        for (const uj::Node& item : tree.items) seq.push_back(yaml_from_tree_without_nulls(item));
        return seq;
    }
    if (tree.type == uj::Type::object) {
        yaml::Node map = yaml::Node::mapping();
        for (const uj::Member& m : tree.members)
            if (!m.value.is_null()) map.add(m.key, yaml_from_tree_without_nulls(m.value));
        return map;
    }
    // Only scalars and nulls get here, so the other writer's recursion, which keeps nulls, is not
    // entered.
    return yaml_from_tree(tree);
}

// Copies the tree node by node, null members included. An invalid node is written as null, since
// YAML has no form for it.
yaml::Node yaml_from_tree(const uj::Node& tree) {
    switch (tree.type) {
        case uj::Type::null:
        case uj::Type::invalid: return yaml::Node::null();
        case uj::Type::boolean: return yaml::Node::boolean(tree.boolean);
        case uj::Type::integer: return yaml::Node::integer(tree.i);
        case uj::Type::unsigned_integer: return yaml::Node::uinteger(tree.u);
        // Written as a plain scalar because quotes would turn the number into text.
        case uj::Type::floating: return yaml::Node::plain(uj::format_double(tree.f));
        case uj::Type::string: return yaml::Node::string(tree.string);
        case uj::Type::array: {
            yaml::Node seq = yaml::Node::sequence();
            for (const uj::Node& item : tree.items) seq.push_back(yaml_from_tree(item));
            return seq;
        }
        case uj::Type::object: {
            yaml::Node map = yaml::Node::mapping();
            for (const uj::Member& m : tree.members) map.add(m.key, yaml_from_tree(m.value));
            return map;
        }
    }
    // Every listed type returns inside the switch; this covers a value outside the enumeration, so
    // the function still returns a node.
    return yaml::Node::null();
}

}  // namespace tavrel::config
