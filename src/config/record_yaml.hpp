#pragma once
// Records in YAML through their one field table (`T::json_record()`): the table decides the keys,
// their order and each value's kind, for JSON and YAML alike, so a record written both ways never
// lists its fields twice.
#include <cstdint>
#include <optional>
#include <string_view>

#include "utils/json.hpp"
#include "utils/yaml.hpp"

namespace tavrel::config {

// The YAML form of a JSON tree: objects become mappings (member order kept), arrays sequences,
// texts strings (quoted where their plain form would read as another kind), integers and booleans
// plain scalars, null the null scalar. Floating values are written with the JSON writer's text.
utils::yaml::Node yaml_from_tree(const utils::json::Node& tree);

// A record as YAML, fields in table order.
template <class T>
utils::yaml::Node record_to_yaml(const T& record) {
    return yaml_from_tree(utils::json::write_node(record));
}

// How scalars are read. Files the user writes (settings.yaml, the DNS override) read any scalar as
// text and the plain words true/false as booleans; a subscription's parts convert nothing: a text
// must be a string scalar (a plain 123 is a number), a boolean a boolean scalar (tags looked through).
enum class YamlScalars : std::uint8_t { as_written, strict_kinds };

// Applies a YAML mapping onto `tree` (the JSON tree of a record, holding the values a missing key
// keeps), reading each value by its field's shape in `info`. The YAML rules of a record: the empty
// value stands for an empty mapping; a written-out null, a scalar or a sequence is refused; a key
// that names no field is skipped whatever its value; a field given twice is an error; a required
// field that is missing is an error; an optional field given as null stays absent.
std::optional<utils::yaml::Error> yaml_into_tree(const utils::yaml::Node& node, const utils::json::RecordInfo& info,
                                                 utils::json::Node& tree,
                                                 YamlScalars scalars = YamlScalars::as_written);

// The YAML form of a JSON tree with every null member left out, at every level: the form of a
// record whose absent optional fields are not written.
utils::yaml::Node yaml_from_tree_without_nulls(const utils::json::Node& tree);

// A record as YAML, fields in table order, absent optional fields left out.
template <class T>
utils::yaml::Node record_to_yaml_without_absent(const T& record) {
    return yaml_from_tree_without_nulls(utils::json::write_node(record));
}

// A record from YAML through its field table, starting from `start` (the defaults).
template <class T>
utils::yaml::YamlResult<T> record_from_yaml(const utils::yaml::Node& node, T start = T{},
                                            YamlScalars scalars = YamlScalars::as_written) {
    namespace uj = utils::json;
    uj::Document doc;
    doc.root = uj::write_node(start);
    if (auto e = yaml_into_tree(node, T::json_record().info(), doc.root, scalars)) return fail(std::move(*e));
    auto read = uj::read_document<T>(doc);
    if (!read.ok()) return fail(utils::yaml::Error{std::move(read).error()});
    return std::move(read).value();
}

}  // namespace tavrel::config
