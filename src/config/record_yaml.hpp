#pragma once
// Records in YAML through their one field table (`T::json_record()`): the table decides the keys,
// their order and each value's kind, for JSON and YAML alike, so a record written both ways never
// lists its fields twice.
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

// Applies a YAML mapping onto `tree` (the JSON tree of a record, holding the values a missing key
// keeps), reading each value by its field's shape in `info`. The YAML rules of a record: the empty
// value stands for an empty mapping; a written-out null, a scalar or a sequence is refused; a key
// that names no field is skipped whatever its value; a field given twice is an error.
std::optional<utils::yaml::Error> yaml_into_tree(const utils::yaml::Node& node, const utils::json::RecordInfo& info,
                                                 utils::json::Node& tree);

// A record from YAML through its field table, starting from `start` (the defaults).
template <class T>
utils::yaml::YamlResult<T> record_from_yaml(const utils::yaml::Node& node, T start = T{}) {
    namespace uj = utils::json;
    uj::Document doc;
    doc.root = uj::write_node(start);
    if (auto e = yaml_into_tree(node, T::json_record().info(), doc.root)) return fail(std::move(*e));
    auto read = uj::read_document<T>(doc);
    if (!read.ok()) return fail(utils::yaml::Error{std::move(read).error()});
    return std::move(read).value();
}

}  // namespace tavrel::config
