#pragma once
// A change of chosen fields of a record, derived from the record's own field table: no patch
// record is written by hand, so a new field is patchable as soon as it has its table row.
//
// Read from JSON, a patch of `T` is an object (or an array in field order) of T's keys; a key
// missing or null keeps the stored value, a key that names no field is skipped, a value is read
// by its field's kind with the same strict checks and texts as T itself. Given as an array, a
// patch must name every field (a short array is an error, never a silent partial change). The
// reader names the patch "<Name>Patch" ("struct GeneralSettingsPatch"), or `T::patch_name`.
//
// How deep a patch merges is the record's choice, `T::patch_depth` (1 when not declared): at
// depth 1 every carried field is replaced whole (a list, a nested record); at depth 2 the
// nested records of T (its sections) are patches of their own, merged field by field.
//
//     struct Settings {
//         General general;
//         Ui ui;
//         static constexpr std::string_view patch_name = "SettingsPatch";
//         static constexpr int patch_depth = 2;
//         static const json::Record<Settings>& json_record();
//     };
//     auto patch = json::read_value<json::Patch<Settings>>(value);  // {"ui":{"mode":"simple"}}
//     patch.value().apply_to(settings);
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace tavrel::utils::json {

namespace detail {

// The table a patch is read with: one optional field per field of `target`, each reading into the
// patch's tree of carried values (a Node object); `sections` (by field index) hold the tables of
// the nested records that are patches of their own.
struct PatchTable {
    RecordInfo info;
    const RecordInfo* target = nullptr;
    std::vector<std::unique_ptr<PatchTable>> sections;
};
// `name` is the patch's own name ("SettingsPatch"), `depth` as above.
std::unique_ptr<PatchTable> make_patch_table(const RecordInfo& target, std::string_view name, int depth);
// Puts every value `changes` carries into `tree` (the record written by its own table).
void merge_patch(const PatchTable& table, const Node& changes, Node& tree);

template <class T>
constexpr int patch_depth_of() {
    if constexpr (requires { T::patch_depth; })
        return T::patch_depth;
    else
        return 1;
}

template <class T>
std::string patch_name_of() {
    if constexpr (requires { T::patch_name; }) {
        return std::string(T::patch_name);
    } else {
        std::string_view d = T::json_record().info().description;
        constexpr std::string_view kStruct = "struct ";
        if (d.starts_with(kStruct)) d.remove_prefix(kStruct.size());
        return std::string(d) + "Patch";
    }
}

}  // namespace detail

template <class T>
class Patch {
public:
    // The empty patch: applying it changes nothing.
    Patch() : changes_(Node::object()) {}

    // The patch's table, as the readers report it ("struct SettingsPatch").
    static const RecordInfo& info() { return table().info; }

    // The carried values in their written form: an object of the fields given, in the order read
    // (a patched section is an object of its own carried fields, possibly empty).
    const Node& changes() const { return changes_; }
    bool empty() const { return changes_.members.empty(); }

    // Replaces in `target` every field this patch carries and leaves the others. Does not validate.
    void apply_to(T& target) const {
        Document doc;
        doc.root = write_node(target);
        detail::merge_patch(table(), changes_, doc.root);
        // Every carried value was read by the target's own kinds, so the read cannot fail.
        auto merged = read_document<T>(doc);
        if (merged.ok()) target = std::move(merged).value();
    }

    bool operator==(const Patch& other) const { return dump(changes_) == dump(other.changes_); }

    static const detail::PatchTable& table() {
        static const std::unique_ptr<detail::PatchTable> t =
            detail::make_patch_table(T::json_record().info(), detail::patch_name_of<T>(), detail::patch_depth_of<T>());
        return *t;
    }

private:
    template <class>
    friend struct PatchKind;
    Node changes_;
};

template <class T>
struct PatchKind {
    using value_type = Patch<T>;
    bool read(const Node& n, Patch<T>& out, ReadContext& ctx) const {
        const RecordInfo& info = Patch<T>::info();
        if (n.type != Type::object && n.type != Type::array) return ctx.invalid_type(n, info.description);
        Node changes = Node::object();
        if (!detail::read_fields(info, n, &changes, ctx)) return false;
        out.changes_ = std::move(changes);
        return true;
    }
    void write(const Patch<T>& v, Node& out) const { out = v.changes(); }
    static TsType ts_type() {
        const RecordInfo& info = Patch<T>::info();
        return {std::string(record_ts_name(info)), {&info}};
    }
};

template <Described T>
struct KindFor<Patch<T>> {
    using type = PatchKind<T>;
};

}  // namespace tavrel::utils::json
