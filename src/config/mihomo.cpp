// The core configuration record: from settings, its YAML form and the file writer.
#include "config/mihomo.hpp"

#include <chrono>

#include <fmt/format.h>

#include "utils/fs.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"
#include "ports.hpp"

namespace tavrel::config {

namespace yaml = utils::yaml;
using yaml::Node;

namespace {


// "host:port" split at the last ':'; the port only when it is decimal digits (one leading '+'
// allowed) that fit 16 bits.
std::optional<std::uint16_t> port_of(std::string_view address, std::string_view* host = nullptr) {
    const auto colon = address.rfind(':');
    std::string_view digits = colon == std::string_view::npos ? address : address.substr(colon + 1);
    if (host) *host = colon == std::string_view::npos ? std::string_view{} : address.substr(0, colon);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

bool is_loopback_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// A DNS listen address kept on this machine: the port stays, a non-loopback host becomes 127.0.0.1.
std::string loopback_listen(std::string_view listen) {
    std::string_view host;
    const auto port = port_of(listen, &host);
    if (port && is_loopback_host(host)) return std::string(listen);
    return fmt::format("127.0.0.1:{}", port.value_or(1053));
}

Node text_node(const std::string& s) { return Node::string(s); }

Node texts_node(const std::vector<std::string>& list) {
    Node seq = Node::sequence();
    for (const auto& s : list) seq.push_back(Node::string(s));
    return seq;
}

template <class T>
void put(Node& map, std::string key, const std::optional<T>& value);

void put_value(Node& map, std::string key, const std::string& v) { map.add(std::move(key), text_node(v)); }
void put_value(Node& map, std::string key, bool v) { map.add(std::move(key), Node::boolean(v)); }
void put_value(Node& map, std::string key, std::uint32_t v) { map.add(std::move(key), Node::uinteger(v)); }
void put_value(Node& map, std::string key, std::uint16_t v) { map.add(std::move(key), Node::uinteger(v)); }
void put_value(Node& map, std::string key, const std::vector<std::string>& v) {
    map.add(std::move(key), texts_node(v));
}

template <class T>
void put(Node& map, std::string key, const std::optional<T>& value) {
    if (value) put_value(map, std::move(key), *value);
}

Node node_of(const TunConfig& t) {
    Node m = Node::mapping();
    put_value(m, "enable", t.enable);
    put_value(m, "stack", t.stack);
    put(m, "device", t.device);
    put_value(m, "auto-route", t.auto_route);
    put_value(m, "strict-route", t.strict_route);
    put_value(m, "auto-detect-interface", t.auto_detect_interface);
    put_value(m, "dns-hijack", t.dns_hijack);
    put(m, "mtu", t.mtu);
    return m;
}

Node node_of(const FallbackFilter& f) {
    Node m = Node::mapping();
    put(m, "geoip", f.geoip);
    put(m, "geoip-code", f.geoip_code);
    put(m, "ipcidr", f.ipcidr);
    put(m, "domain", f.domain);
    return m;
}

Node node_of(const DnsConfig& d) {
    Node m = Node::mapping();
    put_value(m, "enable", d.enable);
    put(m, "listen", d.listen);
    put(m, "ipv6", d.ipv6);
    put(m, "enhanced-mode", d.enhanced_mode);
    put(m, "fake-ip-range", d.fake_ip_range);
    put(m, "default-nameserver", d.default_nameserver);
    put(m, "nameserver", d.nameserver);
    put(m, "fallback", d.fallback);
    put(m, "fake-ip-filter", d.fake_ip_filter);
    if (d.fallback_filter) m.add("fallback-filter", node_of(*d.fallback_filter));
    return m;
}

Node node_of(const ProxyGroup& g) {
    Node m = Node::mapping();
    put_value(m, "name", g.name);
    put_value(m, "type", g.type);
    put(m, "proxies", g.proxies);
    put(m, "url", g.url);
    put(m, "interval", g.interval);
    put(m, "tolerance", g.tolerance);
    put(m, "use", g.use);
    put(m, "icon", g.icon);
    return m;
}

Node node_of(const RuleProvider& r) {
    Node m = Node::mapping();
    put_value(m, "type", r.type);
    put_value(m, "behavior", r.behavior);
    put(m, "url", r.url);
    put(m, "path", r.path);
    put(m, "interval", r.interval);
    return m;
}

Node node_of(const HealthCheck& h) {
    Node m = Node::mapping();
    put_value(m, "enable", h.enable);
    put_value(m, "url", h.url);
    put_value(m, "interval", h.interval);
    return m;
}

Node node_of(const ProxyProvider& p) {
    Node m = Node::mapping();
    put_value(m, "type", p.type);
    put(m, "url", p.url);
    put(m, "path", p.path);
    put(m, "interval", p.interval);
    if (p.health_check) m.add("health-check", node_of(*p.health_check));
    return m;
}

template <class V>
Node named_map_node(const NamedMap<V>& map) {
    Node m = Node::mapping();
    for (const auto& [name, value] : map) m.add(Node::string(name), node_of(value));
    return m;
}

TunConfig tun_from_settings(const TunSettings& t) {
    TunConfig c;
    c.enable = true;
    // The system stack needs privileges the desktop core does not ask for; gvisor does the same job.
    c.stack = t.stack == "system" ? std::string("gvisor") : t.stack;
    c.device = "Mihomo";
    c.auto_route = t.auto_route;
    c.strict_route = true;
    c.auto_detect_interface = t.auto_detect_interface;
    c.dns_hijack = t.dns_hijack;
    c.mtu = t.mtu;
    return c;
}

}  // namespace

std::optional<std::uint16_t> MihomoConfig::controller_port() const { return port_of(external_controller); }

std::string mihomo_log_level(std::string_view level) {
    if (level == "warn") return "warning";
    if (level == "trace") return "debug";
    return std::string(level);
}

MihomoConfig MihomoConfig::from_settings(const UserSettings& settings, const std::vector<std::uint16_t>& held) {
    const std::uint16_t configured_mixed = settings.proxy.mixed_port;
    const std::uint16_t configured_controller = settings.proxy.controller_port;

    std::uint16_t mixed = configured_mixed;
    if (!detail::port_usable(mixed, held)) {
        TLOG_WARN(kMihomoLogTarget, fmt::format("Port {} is occupied, searching for alternative...", mixed));
        mixed = detail::find_free_port_with(mixed, {}, held);
    }
    const std::vector<std::uint16_t> chosen{mixed};
    std::uint16_t controller = configured_controller;
    if (controller == mixed || !detail::port_usable(controller, held)) {
        TLOG_WARN(kMihomoLogTarget, fmt::format("Port {} is occupied, searching for alternative...", controller));
        controller = detail::find_free_port_with(controller, chosen, held);
    }
    if (mixed != configured_mixed)
        TLOG_INFO(kMihomoLogTarget, fmt::format("Mixed port changed: {} -> {}", configured_mixed, mixed));
    if (controller != configured_controller)
        TLOG_INFO(kMihomoLogTarget, fmt::format("Controller port changed: {} -> {}", configured_controller, controller));

    MihomoConfig c;
    c.mixed_port = mixed;
    c.allow_lan = settings.proxy.allow_lan;
    c.ipv6 = settings.proxy.ipv6;
    c.unified_delay = true;
    c.mode = settings.proxy.mode;
    c.log_level = mihomo_log_level(settings.general.log_level);
    c.external_controller = fmt::format("127.0.0.1:{}", controller);
    if (auto secret = controller_secret(); secret.ok()) {
        c.secret = std::move(secret).value();
    } else {
        // The writer asks again and refuses to write a configuration without one.
        TLOG_WARN(kMihomoLogTarget, "Controller secret unavailable: " + secret.error().display());
    }
    if (settings.tun.enable) c.tun = tun_from_settings(settings.tun);
    c.dns = default_tun_dns();
    c.rules = std::vector<std::string>{"MATCH,DIRECT"};
    if (settings.tun.enable) apply_tun_dns(c, settings.proxy.ipv6);
    return c;
}

// ---- YAML form -------------------------------------------------------------------------------

Node to_yaml_node(const MihomoConfig& c) {
    Node m = Node::mapping();
    put_value(m, "mixed-port", c.mixed_port);
    put_value(m, "allow-lan", c.allow_lan);
    put_value(m, "ipv6", c.ipv6);
    put_value(m, "unified-delay", c.unified_delay);
    put_value(m, "mode", c.mode);
    put_value(m, "log-level", c.log_level);
    put_value(m, "external-controller", c.external_controller);
    put(m, "secret", c.secret);
    if (c.tun) m.add("tun", node_of(*c.tun));
    if (c.dns) m.add("dns", node_of(*c.dns));
    if (c.proxies) {
        Node seq = Node::sequence();
        for (const auto& p : *c.proxies) seq.push_back(p);
        m.add("proxies", std::move(seq));
    }
    if (c.proxy_groups) {
        Node seq = Node::sequence();
        for (const auto& g : *c.proxy_groups) seq.push_back(node_of(g));
        m.add("proxy-groups", std::move(seq));
    }
    put(m, "rules", c.rules);
    if (c.rule_providers) m.add("rule-providers", named_map_node(*c.rule_providers));
    if (c.proxy_providers) m.add("proxy-providers", named_map_node(*c.proxy_providers));
    return m;
}

AppResult<std::string> to_yaml_text(const MihomoConfig& config) {
    auto text = yaml::emit(to_yaml_node(config));
    if (!text.ok()) return fail(AppError::runtime("Failed to serialize config: " + text.error().describe()));
    return std::move(text).value();
}

std::string config_header(const std::tm& t) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
    return fmt::format("{}\n# Generated at: {}\n\n", kConfigHeaderTitle, stamp);
}

AppResult<std::string> render_mihomo_config(const MihomoConfig& config, const std::tm& local_time) {
    auto body = to_yaml_text(config);
    if (!body.ok()) return body;
    return config_header(local_time) + body.value();
}

// ---- keeping the core private ----------------------------------------------------------------

void secure_for_desktop(MihomoConfig& config, const std::string& secret) {
    config.external_controller =
        fmt::format("127.0.0.1:{}", config.controller_port().value_or(kDefaultControllerPort));
    config.secret = secret;
    if (config.dns && config.dns->listen) config.dns->listen = loopback_listen(*config.dns->listen);
}

void secure_document_for_desktop(Node& document, std::uint16_t controller_port, const std::string& secret) {
    if (!document.is_mapping()) return;
    document.set("external-controller", Node::string(fmt::format("127.0.0.1:{}", controller_port)));
    document.set("secret", Node::string(secret));
    // Further controllers a subscription could open: the unix socket and pipe ones take no secret.
    for (const char* key : {"external-controller-tls", "external-controller-unix", "external-controller-pipe"})
        document.remove(key);
    if (Node* dns = document.find("dns"); dns != nullptr && dns->is_mapping()) {
        if (Node* listen = dns->find("listen"); listen != nullptr && listen->is_scalar() && !listen->is_null())
            *listen = Node::string(loopback_listen(listen->text()));
    }
    for (const char* section : {"rule-providers", "proxy-providers"}) {
        Node* providers = document.find(section);
        if (providers == nullptr || !providers->is_mapping()) continue;
        for (auto& entry : providers->entries()) {
            if (!entry.value.is_mapping()) continue;
            const Node* path = entry.value.find("path");
            if (path == nullptr || !path->is_scalar() || is_safe_provider_path(path->text())) continue;
            TLOG_WARN(kMihomoLogTarget,
                      fmt::format("Dropped provider path outside the core folder: {}.{} {}", section,
                                  entry.key.text(), utils::debug_quote(path->text())));
            entry.value.remove("path");
        }
    }
}

// ---- the file --------------------------------------------------------------------------------

AppResult<Unit> save_mihomo_config(const std::filesystem::path& path, const MihomoConfig& config) {
    if (path.has_parent_path()) {
        if (auto made = utils::ensure_dir(path.parent_path()); !made.ok())
            return fail(AppError::runtime("Failed to create config directory: " + made.error()));
    }
    auto secret = controller_secret();
    if (!secret.ok()) return fail(AppError::runtime("Failed to get controller secret: " + secret.error().display()));
    MihomoConfig secured = config;
    secure_for_desktop(secured, secret.value());

    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    auto text = render_mihomo_config(secured, local);
    if (!text.ok()) return fail(std::move(text).error());

    // The file carries the controller secret: owner only.
    if (auto written = utils::write_file_atomic(path, text.value(), utils::kFileModeSecret); !written.ok())
        return fail(AppError::runtime("Failed to write config file: " + written.error()));
    TLOG_INFO(kMihomoLogTarget, "Mihomo config saved to " + utils::debug_quote(path.string()));
    return Unit{};
}

}  // namespace tavrel::config
