// Reading the typed parts of a subscription and of the DNS override file, and the merge.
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
    if (!n.is_scalar()) return fail(yaml::invalid_type(n, "a string"));
    return n.text();
}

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

Node* top_level(Node& doc, std::string_view key) {
    for (auto& e : doc.entries())
        if (is_string_key(e.key) && e.key.text() == key) return &e.value;
    return nullptr;
}

template <class P>
void drop_unsafe_path(std::string_view section, const std::string& name, P& provider) {
    if (!provider.path || is_safe_provider_path(*provider.path)) return;
    TLOG_WARN(kMihomoLogTarget, fmt::format("Dropped provider path outside the core folder: {}.{} {}", section, name,
                                            utils::debug_quote(*provider.path)));
    provider.path.reset();
}

template <class P, class Reader>
NamedMap<P> read_providers(const Node& map, std::string_view section, Reader reader) {
    NamedMap<P> out;
    for (const auto& e : map.entries()) {
        if (!is_string_key(e.key)) continue;
        auto p = reader(e.value);
        if (!p.ok()) continue;
        drop_unsafe_path(section, e.key.text(), p.value());
        out.emplace_back(e.key.text(), std::move(p).value());
    }
    return out;
}

}  // namespace

// A subscription's parts convert nothing: a text is a string scalar, a number a number.
YamlResult<ProxyGroup> read_proxy_group(const Node& node) {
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

AppResult<DnsOverrideConfig> parse_dns_override(std::string_view text) {
    yaml::ParseOptions options;
    options.duplicates = yaml::DuplicateKeys::Error;
    auto doc = yaml::parse(text, options);
    if (!doc.ok()) return fail(yaml::to_app_error(doc.error()));
    const Node& root = doc.value();
    DnsOverrideConfig out;
    if (root.is_empty_plain()) return out;  // a document with nothing in it
    if (!root.is_mapping()) return fail(yaml::to_app_error(yaml::invalid_type(root, "struct DnsOverrideConfig")));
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
    o.max_alias_nodes = 100'000;
    o.merge_keys = true;
    o.allow_empty = false;
    return o;
}

bool is_safe_provider_path(std::string_view path) {
    if (path.empty()) return true;
    if (path.front() == '/' || path.front() == '\\' || path.front() == '~') return false;
    // A drive ("C:...") reaches outside whatever the core's folder is.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

AppResult<MihomoConfig> merge_subscription(const MihomoConfig& base, std::string_view subscription) {
    auto parsed = yaml::parse(subscription, subscription_parse_options());
    if (!parsed.ok()) return fail(yaml::to_app_error(parsed.error()));
    Node doc = std::move(parsed).value();
    MihomoConfig merged = base;
    if (doc.is_empty_plain()) return merged;  // "---" alone: nothing to take over
    if (!doc.is_mapping()) return fail(yaml::to_app_error(yaml::invalid_type(doc, "a mapping at the top level")));

    // The nodes are taken over as they were read, not rebuilt: text, style and tag stay.
    if (Node* v = top_level(doc, "proxies"); v && v->is_sequence()) merged.proxies = std::move(v->items());
    if (const Node* v = top_level(doc, "proxy-groups"); v && v->is_sequence()) {
        std::vector<ProxyGroup> groups;
        for (const auto& item : v->items())
            if (auto g = read_proxy_group(item); g.ok()) groups.push_back(std::move(g).value());
        merged.proxy_groups = std::move(groups);
    }
    if (const Node* v = top_level(doc, "rules"); v && v->is_sequence()) {
        std::vector<std::string> rules;
        for (const auto& item : v->items())
            if (item.is_scalar() && item.scalar_type() == yaml::ScalarType::String) rules.push_back(item.text());
        merged.rules = std::move(rules);
    }
    if (const Node* v = top_level(doc, "rule-providers"); v && v->is_mapping())
        merged.rule_providers = read_providers<RuleProvider>(*v, "rule-providers", read_rule_provider);
    if (const Node* v = top_level(doc, "proxy-providers"); v && v->is_mapping())
        merged.proxy_providers = read_providers<ProxyProvider>(*v, "proxy-providers", read_proxy_provider);
    return merged;
}

Result<MihomoConfig, std::string> map_error_to_text(AppResult<MihomoConfig> merged) {
    if (!merged.ok()) return fail(merged.error().display());
    return std::move(merged).value();
}

}  // namespace tavrel::config
