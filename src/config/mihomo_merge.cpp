// Reading the typed parts of a subscription and of the DNS override file, and the reading rules the
// runtime builder applies to a subscription.
#include <fmt/format.h>

#include "config/mihomo.hpp"
#include "config/record_yaml.hpp"
#include "config/settings_yaml.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

namespace tavrel::config {

namespace yaml = utils::yaml;
using yaml::Error;
using yaml::Node;
using yaml::YamlResult;

namespace {

// ---- the override file: any scalar is text, only plain words are booleans ----

YamlResult<std::string> scalar_as_text(const Node& n) {
    // Checks only that the node is a scalar, not which type it has, so an unquoted number is
    // accepted where text is wanted.
    if (!n.is_scalar()) return fail(yaml::invalid_type(n, "a string"));
    return n.text();
}

// Compares the key's text whatever its scalar type, unlike top_level, which wants a string key.
// The result points into the map and lives only as long as the map does; null means no such key.
const Node* first_with_key(const Node& map, std::string_view key) {
    for (const auto& e : map.entries())
        if (e.key.is_scalar() && e.key.text() == key) return &e.value;
    return nullptr;
}

// Keys given twice fail the parse already; here only the record's shape is checked.
YamlResult<DnsConfig> read_dns(const Node& n) {
    if (!n.is_mapping()) return fail(yaml::invalid_type(n, "struct DnsConfig"));
    return record_from_yaml<DnsConfig>(n);
}

// Keeps the hosts in document order. The first key or value that is not a scalar fails the whole
// map, so the caller does not get a partial list.
YamlResult<NamedMap<std::string>> read_hosts(const Node& n) {
    if (!n.is_mapping()) return fail(yaml::invalid_type(n, "a map"));
    NamedMap<std::string> out;
    for (const auto& e : n.entries()) {
        auto key = scalar_as_text(e.key);
        if (!key.ok()) return fail(std::move(key).error());
        auto value = scalar_as_text(e.value);
        if (!value.ok()) return fail(std::move(value).error());
        out.emplace_back(std::move(key).value(), std::move(value).value());
    }
    return out;
}

// A string key of a mapping (tags looked through).
bool is_string_key(const Node& key) { return key.is_scalar() && key.scalar_type() == yaml::ScalarType::String; }

// Returns a pointer through which the section can be edited in place. It points into the
// document's entries, so look the section up again after removing anything from the document.
Node* top_level(Node& doc, std::string_view key) {
    for (auto& e : doc.entries())
        if (is_string_key(e.key) && e.key.text() == key) return &e.value;
    return nullptr;
}

}  // namespace

// A subscription's parts convert nothing: a text is a string scalar, a number a number.
YamlResult<ProxyGroup> read_proxy_group(const Node& node) {
    // Under strict kinds an unquoted 8080 is refused where the record wants text.
    // keep_readable_parts calls this and the provider readers just to learn whether an item reads,
    // and discards the record.
    return record_from_yaml<ProxyGroup>(node, {}, YamlScalars::strict_kinds);
}
YamlResult<RuleProvider> read_rule_provider(const Node& node) {
    return record_from_yaml<RuleProvider>(node, {}, YamlScalars::strict_kinds);
}
YamlResult<ProxyProvider> read_proxy_provider(const Node& node) {
    return record_from_yaml<ProxyProvider>(node, {}, YamlScalars::strict_kinds);
}
YamlResult<HealthCheck> read_health_check(const Node& node) {
    return record_from_yaml<HealthCheck>(node, {}, YamlScalars::strict_kinds);
}

// Each section is optional: one that is missing or null leaves its field in the result unset. A
// section that is present but malformed fails the whole file, even if the other one reads well.
AppResult<DnsOverrideConfig> parse_dns_override(std::string_view text) {
    yaml::ParseOptions options;
    // Repeated keys are refused here, so first_with_key does not have to choose between two
    // sections of the same name.
    options.duplicates = yaml::DuplicateKeys::Error;
    auto doc = yaml::parse(text, options);
    if (!doc.ok()) return fail(yaml::to_app_error(doc.error()));
    const Node& root = doc.value();
    DnsOverrideConfig out;
    // Has to precede the mapping test, which would report an empty file as a type error.
    if (root.is_empty_plain()) return out;  // a document with nothing in it
    if (!root.is_mapping()) return fail(yaml::to_app_error(yaml::invalid_type(root, "struct DnsOverrideConfig")));
    // The null test lets a bare "dns:" with nothing after it count as absent instead of failing in
    // read_dns.
    if (const Node* dns = first_with_key(root, "dns"); dns != nullptr && !dns->is_null()) {
        auto d = read_dns(*dns);
        if (!d.ok()) return fail(yaml::to_app_error(d.error()));
        out.dns = std::move(d).value();
    }
    if (const Node* hosts = first_with_key(root, "hosts"); hosts != nullptr && !hosts->is_null()) {
        auto h = read_hosts(*hosts);
        if (!h.ok()) return fail(yaml::to_app_error(h.error()));
        out.hosts = std::move(h).value();
    }
    return out;
}

yaml::ParseOptions subscription_parse_options() {
    yaml::ParseOptions o;
    o.duplicates = yaml::DuplicateKeys::Error;
    // A real subscription nests a handful of levels; anchors are used for shared group members.
    o.max_depth = 64;
    // Nested aliases multiply: ten levels that each refer ten times to the level below would stand
    // for 10^10 nodes from a few lines of text. The cap bounds that growth, which the depth limit
    // alone does not.
    o.max_alias_nodes = 100'000;
    o.merge_keys = true;
    // Differs from the override file, where an empty document is a valid way to say nothing.
    o.allow_empty = false;
    return o;
}

// Judges the text alone and does not look at the disk. It accepts relative paths without a ".."
// component; an empty path passes because it names no place at all.
bool is_safe_provider_path(std::string_view path) {
    if (path.empty()) return true;
    // Both slash styles count on every platform, here and in the component walk below.
    if (path.front() == '/' || path.front() == '\\' || path.front() == '~') return false;
    // A drive ("C:...") reaches outside whatever the core's folder is.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return false;
    // Walks the path one component at a time. For "a/../b" the first piece is "a", start moves to
    // 2, and the next piece is "..", which rejects the path. Whole pieces are compared, so a name
    // such as "..a" passes.
    std::size_t start = 0;
    // The bound is inclusive so that an empty last piece, as in "a/", is still a valid substr.
    // Once end equals the size, start becomes size + 1 and the loop stops.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// Edits the document in place so that one bad item costs only itself, with a warning for each
// drop. Sections of the wrong kind go first, then single entries are tested by the same readers
// that define the records. A root that is not a mapping is left untouched.
void keep_readable_parts(Node& doc) {
    if (!doc.is_mapping()) return;
    // A section of the wrong kind reads as none at all.
    for (const auto& [section, list] :
         {std::pair{"proxies", true}, std::pair{"proxy-groups", true}, std::pair{"rules", true},
          std::pair{"rule-providers", false}, std::pair{"proxy-providers", false}}) {
        const Node* v = top_level(doc, section);
        // The flag names the wanted kind: true for a sequence, false for a mapping. A missing
        // section is fine and gives no warning.
        if (v == nullptr || (list ? v->is_sequence() : v->is_mapping())) continue;
        TLOG_WARN(kMihomoLogTarget,
                  fmt::format("Dropped {}: {}", section, list ? "not a list" : "not a mapping of names"));
        doc.remove(section);
    }
    if (Node* v = top_level(doc, "proxy-groups"); v && v->is_sequence()) {
        std::size_t index = 0;
        // The index counts items as they stood before any removal, so with items 1 and 2 bad the
        // log names 1 and 2, not 1 twice. It is captured by reference because the algorithm may
        // copy the predicate.
        std::erase_if(v->items(), [&](const Node& item) {
            const std::size_t i = index++;
            auto group = read_proxy_group(item);
            if (group.ok()) return false;
            TLOG_WARN(kMihomoLogTarget, fmt::format("Dropped proxy group[{}]: {}", i, group.error().describe()));
            return true;
        });
    }
    if (Node* v = top_level(doc, "rules"); v && v->is_sequence()) {
        std::size_t index = 0;
        std::erase_if(v->items(), [&](const Node& item) {
            const std::size_t i = index++;
            // An unquoted number, a null or a nested mapping is no rule. The text itself is not
            // parsed here.
            if (item.is_scalar() && item.scalar_type() == yaml::ScalarType::String) return false;
            TLOG_WARN(kMihomoLogTarget, fmt::format("Dropped rule[{}]: not a text", i));
            return true;
        });
    }
    // The reader is a template parameter because the two provider readers return different record
    // types; only ok() and the error are used.
    auto prune_providers = [&](std::string_view section, auto reader) {
        Node* v = top_level(doc, section);
        if (v == nullptr || !v->is_mapping()) return;
        std::erase_if(v->entries(), [&](const yaml::Entry& e) {
            // Checked before the value is read, since the later warning prints the key's text.
            if (!is_string_key(e.key)) {
                TLOG_WARN(kMihomoLogTarget, fmt::format("Dropped {} entry without a text name", section));
                return true;
            }
            auto provider = reader(e.value);
            if (provider.ok()) return false;
            TLOG_WARN(kMihomoLogTarget, fmt::format("Dropped {}.{}: {}", section, utils::debug_quote(e.key.text()),
                                                    provider.error().describe()));
            return true;
        });
    };
    // Only the provider tables change here; a proxy group that refers to a dropped provider stays
    // as it is.
    prune_providers("rule-providers", read_rule_provider);
    prune_providers("proxy-providers", read_proxy_provider);
}

}  // namespace tavrel::config
