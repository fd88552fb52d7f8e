/*
 * Derives a patch's field table from the record's own table, and merges the values read through it
 * into the record's written tree. Each derived field wraps the original tree reader and stores its
 * result under the same key in a Node object, which merge_patch then walks. Both functions recurse
 * into sections, which are found by field index, so sections and the target's fields must keep the
 * same order.
 */
#include "utils/record_patch.hpp"

namespace tavrel::utils::json::detail {

namespace {

// The pointer goes into object.members and holds only while no member is added or removed;
// merge_patch only assigns values.
Node* member_named(Node& object, std::string_view key) {
    for (Member& m : object.members)
        if (m.key == key) return &m.value;
    return nullptr;
}

}  // namespace

std::unique_ptr<PatchTable> make_patch_table(const RecordInfo& target, std::string_view name, int depth) {
    auto table = std::make_unique<PatchTable>();
    table->target = &target;
    table->sections.resize(target.fields.size());
    std::vector<FieldInfo> fields;
    fields.reserve(target.fields.size());
    for (std::size_t k = 0; k < target.fields.size(); ++k) {
        const FieldInfo& f = target.fields[k];
        const PatchTable* section = nullptr;
        // At depth 2 a nested record gets its own table, built with depth 1; records inside that
        // one get none and are replaced whole.
        if (depth > 1 && f.shape.shape == Shape::record) {
            const RecordInfo& inner = f.shape.record();
            table->sections[k] = make_patch_table(inner, std::string(record_ts_name(inner)) + "Patch", depth - 1);
            section = table->sections[k].get();
        }
        FieldInfo p;
        p.key = f.key;
        // A patch given as an array names every field; in an object, a missing key is no change.
        p.presence = Presence::optional;
        // The raw section pointer stays valid while this table lives, since table->sections owns
        // what it points to.
        p.read = [key = f.key, read_tree = f.read_tree, section](const Node& n, void* out, ReadContext& ctx) {
            // Returning before add leaves the key out of the changes, so null cannot clear a
            // stored value.
            if (n.is_null()) return true;
            Node value;
            if (section != nullptr) {
                if (n.type != Type::object && n.type != Type::array)
                    return ctx.invalid_type(n, section->info.description);
                value = Node::object();
                if (!read_fields(section->info, n, &value, ctx)) return false;
            } else if (!read_tree(n, value, ctx)) {
                return false;
            }
            static_cast<Node*>(out)->add(key, std::move(value));
            return true;
        };
        p.write = [key = f.key](const void* changes, Node& out) {
            const Node* v = static_cast<const Node*>(changes)->find(key);
            out = v != nullptr ? *v : Node{};
        };
        // A carried section is a patch of its own; null is read as no change.
        p.ts = [ts = f.ts, section]() -> TsType {
            TsType t = section != nullptr ? TsType{std::string(record_ts_name(section->info)), {&section->info}}
                       : ts               ? ts()
                                          : TsType{"unknown", {}};
            t.text = ts_or_null(t.text);
            return t;
        };
        fields.push_back(std::move(p));
    }
    table->info = make_record_info(name, std::move(fields));
    table->info.sparse = true;
    return table;
}

void merge_patch(const PatchTable& table, const Node& changes, Node& tree) {
    for (const Member& change : changes.members) {
        Node* slot = member_named(tree, change.key);
        if (slot == nullptr) continue;
        const PatchTable* section = nullptr;
        for (std::size_t k = 0; k < table.target->fields.size(); ++k)
            if (table.target->fields[k].key == change.key) section = table.sections[k].get();
        // With {"ui":{"mode":"simple"}} at depth 2, only mode inside the stored ui is overwritten.
        if (section != nullptr)
            merge_patch(*section, change.value, *slot);
        else
            *slot = change.value;
    }
}

}  // namespace tavrel::utils::json::detail
