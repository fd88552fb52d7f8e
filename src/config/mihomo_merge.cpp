// Reading the typed parts of a subscription and of the DNS override file, and the merge.
#include <functional>

#include <fmt/format.h>

#include "config/mihomo.hpp"
#include "config/settings_yaml.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

namespace tavrel::config {

namespace yaml = utils::yaml;
using yaml::Error;
using yaml::Node;
using yaml::YamlResult;

namespace {

// ---- the strict readers of the subscription side: no conversion between kinds ----

YamlResult<std::string> strict_string(const Node& n) {
    if (n.is_scalar() && n.scalar_type() == yaml::ScalarType::String) return n.text();
    return fail(yaml::invalid_type(n, "a string"));
}

YamlResult<bool> strict_bool(const Node& n) {
    if (n.is_scalar() && n.scalar_type() == yaml::ScalarType::Bool) {
        if (auto b = yaml::parse_bool_word(n.text())) return *b;
    }
    return fail(yaml::invalid_type(n, "a boolean"));
}

YamlResult<std::uint32_t> strict_u32(const Node& n) {
    if (!n.is_scalar() || n.scalar_type() != yaml::ScalarType::Int) return fail(yaml::invalid_type(n, "u32"));
    auto v = n.as_int<std::uint32_t>();
    if (!v.ok())
        return fail(yaml::error_at(n, fmt::format("invalid value: {}, expected u32", yaml::describe_found(n))));
    return v.value();
}

YamlResult<std::vector<std::string>> strict_strings(const Node& n) { return yaml::read_sequence(n, strict_string); }

// A record read from a mapping: each field knows its key, whether it is required, and how to
// read a value that is there. `nullable` says whether a null value means "absent".
template <class R>
struct Field {
    std::string_view key;
    bool required;
    std::function<std::optional<Error>(const Node&, R&)> read;
};

template <class T, class R, class M>
std::optional<Error> store(YamlResult<T> r, R& rec, M R::*member) {
    if (!r.ok()) return std::move(r).error();
    rec.*member = std::move(r).value();
    return std::nullopt;
}

template <class R, class T, class Reader>
Field<R> req_field(std::string_view key, T R::*m, Reader reader) {
    return {key, true, [m, reader](const Node& n, R& r) { return store(reader(n), r, m); }};
}
template <class R, class T, class Reader>
Field<R> opt_field(std::string_view key, std::optional<T> R::*m, Reader reader) {
    return {key, false, [m, reader](const Node& n, R& r) { return store(reader(n), r, m); }};
}

const Node* first_with_key(const Node& map, std::string_view key) {
    for (const auto& e : map.entries())
        if (e.key.is_scalar() && e.key.text() == key) return &e.value;
    return nullptr;
}

template <class R>
YamlResult<R> read_record(const Node& node, std::string_view name, const std::vector<Field<R>>& fields) {
    static const Node kEmpty = Node::mapping();
    const Node& map = node.is_null() ? kEmpty : node;
    if (!map.is_mapping()) return fail(yaml::invalid_type(node, fmt::format("struct {}", name)));
    R rec{};
    for (const auto& f : fields) {
        const Node* value = first_with_key(map, f.key);
        if (value == nullptr) {
            if (f.required) return fail(yaml::error_at(node, fmt::format("missing field `{}`", f.key)));
            continue;
        }
        if (!f.required && value->is_null()) continue;
        if (auto e = f.read(*value, rec)) return fail(std::move(*e));
    }
    return rec;
}

const std::vector<Field<ProxyGroup>>& group_fields() {
    using R = ProxyGroup;
    static const std::vector<Field<R>> f = {
        req_field("name", &R::name, strict_string),       req_field("type", &R::type, strict_string),
        opt_field("proxies", &R::proxies, strict_strings), opt_field("url", &R::url, strict_string),
        opt_field("interval", &R::interval, strict_u32),   opt_field("tolerance", &R::tolerance, strict_u32),
        opt_field("use", &R::use, strict_strings),         opt_field("icon", &R::icon, strict_string),
    };
    return f;
}

const std::vector<Field<RuleProvider>>& rule_provider_fields() {
    using R = RuleProvider;
    static const std::vector<Field<R>> f = {
        req_field("type", &R::type, strict_string), req_field("behavior", &R::behavior, strict_string),
        opt_field("url", &R::url, strict_string),   opt_field("path", &R::path, strict_string),
        opt_field("interval", &R::interval, strict_u32),
    };
    return f;
}

const std::vector<Field<HealthCheck>>& health_check_fields() {
    using R = HealthCheck;
    static const std::vector<Field<R>> f = {
        req_field("enable", &R::enable, strict_bool),
        req_field("url", &R::url, strict_string),
        req_field("interval", &R::interval, strict_u32),
    };
    return f;
}

const std::vector<Field<ProxyProvider>>& proxy_provider_fields() {
    using R = ProxyProvider;
    static const std::vector<Field<R>> f = {
        req_field("type", &R::type, strict_string),
        opt_field("url", &R::url, strict_string),
        opt_field("path", &R::path, strict_string),
        opt_field("interval", &R::interval, strict_u32),
        opt_field("health-check", &R::health_check, read_health_check),
    };
    return f;
}

// ---- the override file: any scalar is text, only plain words are booleans ----

YamlResult<std::string> scalar_as_text(const Node& n) {
    if (!n.is_scalar()) return fail(yaml::invalid_type(n, "a string"));
    return n.text();
}

YamlResult<std::vector<std::string>> scalars_as_texts(const Node& n) { return yaml::read_sequence(n, scalar_as_text); }

YamlResult<FallbackFilter> read_fallback_filter(const Node& n);
YamlResult<DnsConfig> read_dns(const Node& n);

// Keys given twice fail the parse already; here only the record's shape is checked.
template <class R>
YamlResult<R> read_override_record(const Node& node, std::string_view name, const std::vector<Field<R>>& fields) {
    if (!node.is_mapping()) return fail(yaml::invalid_type(node, fmt::format("struct {}", name)));
    return read_record(node, name, fields);
}

YamlResult<FallbackFilter> read_fallback_filter(const Node& n) {
    using R = FallbackFilter;
    static const std::vector<Field<R>> f = {
        opt_field("geoip", &R::geoip, yaml_read_bool),
        opt_field("geoip-code", &R::geoip_code, scalar_as_text),
        opt_field("ipcidr", &R::ipcidr, scalars_as_texts),
        opt_field("domain", &R::domain, scalars_as_texts),
    };
    return read_override_record(n, "FallbackFilter", f);
}

YamlResult<DnsConfig> read_dns(const Node& n) {
    using R = DnsConfig;
    static const std::vector<Field<R>> f = {
        req_field("enable", &R::enable, yaml_read_bool),
        opt_field("listen", &R::listen, scalar_as_text),
        opt_field("ipv6", &R::ipv6, yaml_read_bool),
        opt_field("enhanced-mode", &R::enhanced_mode, scalar_as_text),
        opt_field("fake-ip-range", &R::fake_ip_range, scalar_as_text),
        opt_field("default-nameserver", &R::default_nameserver, scalars_as_texts),
        opt_field("nameserver", &R::nameserver, scalars_as_texts),
        opt_field("fallback", &R::fallback, scalars_as_texts),
        opt_field("fake-ip-filter", &R::fake_ip_filter, scalars_as_texts),
        opt_field("fallback-filter", &R::fallback_filter, read_fallback_filter),
    };
    return read_override_record(n, "DnsConfig", f);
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

YamlResult<ProxyGroup> read_proxy_group(const Node& node) { return read_record(node, "ProxyGroup", group_fields()); }
YamlResult<RuleProvider> read_rule_provider(const Node& node) {
    return read_record(node, "RuleProvider", rule_provider_fields());
}
YamlResult<ProxyProvider> read_proxy_provider(const Node& node) {
    return read_record(node, "ProxyProvider", proxy_provider_fields());
}
YamlResult<HealthCheck> read_health_check(const Node& node) {
    return read_record(node, "HealthCheck", health_check_fields());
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
