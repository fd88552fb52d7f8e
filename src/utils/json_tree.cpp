// The value tree: building nodes, and the way between nodes and nlohmann values.
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "utils/json_internal.hpp"

namespace tavrel::utils::json {

using namespace internal;

namespace {

// Appends children to out, so out should be a fresh node. remaining is passed by value and
// therefore counts nesting along one path, not containers in total; scalars do not use it up. With
// limited false it is ignored and the result is true.
template <class J>
bool from_nlohmann_impl(const J& j, Node& out, int remaining, bool limited) {
    using V = typename J::value_t;
    switch (j.type()) {
        case V::null:
        case V::discarded: out.type = Type::null; return true;
        case V::boolean: out = Node::of_bool(j.template get<bool>()); return true;
        case V::number_integer: out = Node::of_i64(j.template get<std::int64_t>()); return true;
        case V::number_unsigned: out = Node::of_u64(j.template get<std::uint64_t>()); return true;
        case V::number_float: out = Node::of_f64(j.template get<double>()); return true;
        case V::string: out = Node::of_string(j.template get_ref<const std::string&>()); return true;
        case V::binary: {
            out = Node::array();
            // The tree has no binary type, so bytes become an array of unsigned numbers and the
            // subtype is lost.
            for (const auto b : j.get_binary()) out.items.push_back(Node::of_u64(b));
            return true;
        }
        case V::array:
        case V::object: {
            out.type = j.is_array() ? Type::array : Type::object;
            // The container that brings the count to 0 is refused: starting from 3, two nested
            // levels are read and the third is marked broken.
            if (limited && --remaining == 0) {
                out.broken = true;
                return false;
            }
            if (j.is_array()) {
                out.items.reserve(j.size());
                for (const auto& e : j) {
                    if (!from_nlohmann_impl(e, out.items.emplace_back(), remaining, limited)) {
                        // The mark is repeated in each enclosing container on the way out, while
                        // the elements read so far stay in place.
                        out.broken = true;
                        return false;
                    }
                }
            } else {
                out.members.reserve(j.size());
                for (auto it = j.begin(); it != j.end(); ++it) {
                    Member& m = out.members.emplace_back();
                    m.key = it.key();
                    if (!from_nlohmann_impl(it.value(), m.value, remaining, limited)) {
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

template <class J>
Document document_of(const J& v) {
    Document doc;
    // The error has no offset because there is no source text to point into. The root keeps the
    // part that was converted before the limit.
    if (!from_nlohmann(v, doc.root, max_depth, true)) doc.error = SyntaxError{"recursion limit exceeded", no_offset};
    return doc;
}

// The reverse direction has no depth limit, so the recursion goes as deep as the tree.
template <class J>
void to_nlohmann_impl(const Node& v, J& out) {
    switch (v.type) {
        case Type::null:
        case Type::invalid: out = nullptr; return;
        case Type::boolean: out = v.boolean; return;
        case Type::integer: out = v.i; return;
        case Type::unsigned_integer: out = v.u; return;
        case Type::floating:
            // JSON has no spelling for infinity or NaN, so these become null, as they do in the
            // writer.
            if (std::isfinite(v.f))
                out = v.f;
            else
                out = nullptr;
            return;
        case Type::string: out = v.string; return;
        case Type::array:
            // Set before the loop so that an empty node still gives an empty array and not null.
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
                // With duplicate keys the last value wins: a=1, b=2, a=3 gives a=3, b=2 in an
                // ordered_json, where a keeps its first position.
                out[m.key] = std::move(item);
            }
            return;
    }
}

}  // namespace

namespace internal {

bool from_nlohmann(const nlohmann::json& j, Node& out, int remaining, bool limited) {
    return from_nlohmann_impl(j, out, remaining, limited);
}
bool from_nlohmann(const nlohmann::ordered_json& j, Node& out, int remaining, bool limited) {
    return from_nlohmann_impl(j, out, remaining, limited);
}

}  // namespace internal

// ---- Node --------------------------------------------------------------------------------------

Node Node::of_bool(bool v) {
    Node n;
    n.type = Type::boolean;
    n.boolean = v;
    return n;
}
Node Node::of_i64(std::int64_t v) {
    Node n;
    n.type = Type::integer;
    n.i = v;
    return n;
}
// Small values keep the unsigned type too; as_i64 is what bridges the two integer types.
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

// An unsigned value passes up to 9223372036854775807 and gives nothing from there on. Floating
// values are not converted, even whole ones such as 3.0.
std::optional<std::int64_t> Node::as_i64() const {
    if (type == Type::integer) return i;
    if (type == Type::unsigned_integer && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(u);
    return std::nullopt;
}

// A linear search that returns the first of duplicate keys, whereas to_nlohmann keeps the last.
// The pointer goes stale once a later add makes members reallocate.
const Node* Node::find(std::string_view key) const {
    for (const Member& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

// Does not set the type, so call it on a node made by array(); otherwise the writer does not look
// at items. The returned reference holds only until the next push may reallocate.
Node& Node::push(Node v) {
    items.push_back(std::move(v));
    return items.back();
}

// Does not look for an existing key: a second add of the same key leaves two members, and both are
// written out.
Node& Node::add(std::string key, Node v) {
    Member& m = members.emplace_back();
    m.key = std::move(key);
    m.value = std::move(v);
    return m.value;
}

Document document_from(const nlohmann::json& v) { return document_of(v); }
Document document_from(const nlohmann::ordered_json& v) { return document_of(v); }

void to_nlohmann(const Node& v, nlohmann::ordered_json& out) { to_nlohmann_impl(v, out); }
void to_nlohmann(const Node& v, nlohmann::json& out) { to_nlohmann_impl(v, out); }

}  // namespace tavrel::utils::json
