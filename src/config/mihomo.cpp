// The core configuration record: from settings, its YAML form and the file writer.
#include "config/mihomo.hpp"

#include <chrono>

#include <fmt/format.h>

#include "config/record_yaml.hpp"
#include "ports.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

namespace tavrel::config {

namespace json = utils::json;
namespace yaml = utils::yaml;
using yaml::Node;

namespace {

// "host:port" split at the last ':'; the port only when it is decimal digits (one leading '+'
// allowed) that fit 16 bits.
std::optional<std::uint16_t> port_of(std::string_view address, std::string_view* host = nullptr) {
    // The last colon is used so that a bracketed IPv6 address splits correctly: "[::1]:9090" gives
    // host "[::1]" and port 9090. Text without a colon is read as a bare port with an empty host.
    const auto colon = address.rfind(':');
    std::string_view digits = colon == std::string_view::npos ? address : address.substr(colon + 1);
    // Set before the digits are checked, so the caller gets the host even when no port comes back.
    // It views into `address` and must not outlive it.
    if (host) *host = colon == std::string_view::npos ? std::string_view{} : address.substr(0, colon);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // At most five digits keeps the sum below 100000, so it cannot overflow 32 bits, and "65536"
    // is left for the range check after the loop. Leading zeros count: "00080" gives 80, "000080"
    // gives nothing.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// A comparison of text, with no name look-up. Brackets are removed first, so "[::1]" and "::1" are
// equal here. An empty host is not loopback, and neither is "LOCALHOST", as case matters.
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

// The one way nested records become YAML in this file, so that absent optional fields are left out
// the same way in each section.
template <class R>
Node node_of(const R& record) {
    return record_to_yaml_without_absent(record);
}

// Adds entries in vector order, which is what carries a subscription's provider order into the
// file. Names must already be unique, as NamedMap requires.
template <class V>
Node named_map_node(const NamedMap<V>& map) {
    Node m = Node::mapping();
    for (const auto& [name, value] : map) m.add(Node::string(name), node_of(value));
    return m;
}

// Called only when the user has TUN switched on, hence the fixed `enable`. Device name and strict
// routing are fixed as well; the other values come from the settings.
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

// ---- the field tables ------------------------------------------------------------------------
// Fields in written order. A required field must be in what a subscription or the override file
// gives; an optional one is left out of the file while absent.

const json::Record<TunConfig>& TunConfig::json_record() {
    using R = TunConfig;
    // Built on the first call and shared after that, so it does not depend on the initialisation
    // order of other source files. The tables below work the same way. Here each non-optional
    // field is marked `defaulted`, which no other table does.
    static const json::Record<R> r{"TunConfig",
                                   {
                                       json::field("enable", &R::enable, json::defaulted),
                                       json::field("stack", &R::stack, json::defaulted),
                                       json::field("device", &R::device),
                                       json::field("auto-route", &R::auto_route, json::defaulted),
                                       json::field("strict-route", &R::strict_route, json::defaulted),
                                       json::field("auto-detect-interface", &R::auto_detect_interface, json::defaulted),
                                       json::field("dns-hijack", &R::dns_hijack, json::defaulted),
                                       json::field("mtu", &R::mtu),
                                   }};
    return r;
}

// All four fields are optional, so an empty mapping is a valid filter.
const json::Record<FallbackFilter>& FallbackFilter::json_record() {
    using R = FallbackFilter;
    static const json::Record<R> r{"FallbackFilter",
                                   {
                                       json::field("geoip", &R::geoip),
                                       json::field("geoip-code", &R::geoip_code),
                                       json::field("ipcidr", &R::ipcidr),
                                       json::field("domain", &R::domain),
                                   }};
    return r;
}

// `enable` is the one required key: a `dns` section in the override file that leaves it out does
// not read. The order here decides the written order, whatever order the override file used.
const json::Record<DnsConfig>& DnsConfig::json_record() {
    using R = DnsConfig;
    static const json::Record<R> r{"DnsConfig",
                                   {
                                       json::field("enable", &R::enable),
                                       json::field("listen", &R::listen),
                                       json::field("ipv6", &R::ipv6),
                                       json::field("enhanced-mode", &R::enhanced_mode),
                                       json::field("fake-ip-range", &R::fake_ip_range),
                                       json::field("default-nameserver", &R::default_nameserver),
                                       json::field("nameserver", &R::nameserver),
                                       json::field("fallback", &R::fallback),
                                       json::field("fake-ip-filter", &R::fake_ip_filter),
                                       json::field("fallback-filter", &R::fallback_filter),
                                   }};
    return r;
}

// Only `name` and `type` are required. Members may come from `proxies`, from providers listed in
// `use`, or from both, so neither list can be demanded.
const json::Record<ProxyGroup>& ProxyGroup::json_record() {
    using R = ProxyGroup;
    static const json::Record<R> r{"ProxyGroup",
                                   {
                                       json::field("name", &R::name),
                                       json::field("type", &R::type),
                                       json::field("proxies", &R::proxies),
                                       json::field("url", &R::url),
                                       json::field("interval", &R::interval),
                                       json::field("tolerance", &R::tolerance),
                                       json::field("use", &R::use),
                                       json::field("icon", &R::icon),
                                   }};
    return r;
}

// All three keys are required when read. The initial values in the struct serve records built in
// code and do not fill in for missing keys.
const json::Record<HealthCheck>& HealthCheck::json_record() {
    using R = HealthCheck;
    static const json::Record<R> r{"HealthCheck",
                                   {
                                       json::field("enable", &R::enable),
                                       json::field("url", &R::url),
                                       json::field("interval", &R::interval),
                                   }};
    return r;
}

// `url` and `path` are optional, so a provider entry whose `path` has been removed still fits this
// record.
const json::Record<RuleProvider>& RuleProvider::json_record() {
    using R = RuleProvider;
    static const json::Record<R> r{"RuleProvider",
                                   {
                                       json::field("type", &R::type),
                                       json::field("behavior", &R::behavior),
                                       json::field("url", &R::url),
                                       json::field("path", &R::path),
                                       json::field("interval", &R::interval),
                                   }};
    return r;
}

// `health-check` is optional as a whole, but once present it must satisfy the HealthCheck table
// with all of its keys.
const json::Record<ProxyProvider>& ProxyProvider::json_record() {
    using R = ProxyProvider;
    static const json::Record<R> r{"ProxyProvider",
                                   {
                                       json::field("type", &R::type),
                                       json::field("url", &R::url),
                                       json::field("path", &R::path),
                                       json::field("interval", &R::interval),
                                       json::field("health-check", &R::health_check),
                                   }};
    return r;
}

std::optional<std::uint16_t> MihomoConfig::controller_port() const { return port_of(external_controller); }

std::string mihomo_log_level(std::string_view level) {
    if (level == "warn") return "warning";
    if (level == "trace") return "debug";
    return std::string(level);
}

// Settles both ports first, then fills the record. The mixed port has priority: if both are
// configured as 7890 and that is usable, the mixed port keeps it and the controller moves to 7891,
// or to the next free port above.
MihomoConfig MihomoConfig::from_settings(const UserSettings& settings, const Folders& folders,
                                         const std::vector<std::uint16_t>& held) {
    const std::uint16_t configured_mixed = settings.proxy.mixed_port;
    const std::uint16_t configured_controller = settings.proxy.controller_port;

    std::uint16_t mixed = configured_mixed;
    if (!detail::port_usable(mixed, held)) {
        TLOG_WARN(kMihomoLogTarget, fmt::format("Port {} is occupied, searching for alternative...", mixed));
        mixed = detail::find_free_port_with(mixed, {}, held);
    }
    // Nothing has bound the mixed port yet, so a bind test would still call it free. It has to be
    // passed as taken to keep the controller off it.
    const std::vector<std::uint16_t> chosen{mixed};
    std::uint16_t controller = configured_controller;
    if (controller == mixed || !detail::port_usable(controller, held)) {
        TLOG_WARN(kMihomoLogTarget, fmt::format("Port {} is occupied, searching for alternative...", controller));
        controller = detail::find_free_port_with(controller, chosen, held);
    }
    // Reported by comparing with the settings, which stay unchanged; whoever needs the real ports
    // must take them from the returned record.
    if (mixed != configured_mixed)
        TLOG_INFO(kMihomoLogTarget, fmt::format("Mixed port changed: {} -> {}", configured_mixed, mixed));
    if (controller != configured_controller)
        TLOG_INFO(kMihomoLogTarget,
                  fmt::format("Controller port changed: {} -> {}", configured_controller, controller));

    MihomoConfig c;
    c.mixed_port = mixed;
    c.allow_lan = settings.proxy.allow_lan;
    c.ipv6 = settings.proxy.ipv6;
    c.unified_delay = true;
    c.mode = settings.proxy.mode;
    c.log_level = mihomo_log_level(settings.general.log_level);
    c.external_controller = fmt::format("127.0.0.1:{}", controller);
    // A failure here leaves `secret` absent and the record is still returned.
    if (auto secret = controller_secret(folders); secret.ok()) {
        c.secret = std::move(secret).value();
    } else {
        // The writer asks again and refuses to write a configuration without one.
        TLOG_WARN(kMihomoLogTarget, "Controller secret unavailable: " + secret.error().display());
    }
    if (settings.tun.enable) c.tun = tun_from_settings(settings.tun);
    // Set with or without TUN, and before apply_tun_dns, which reworks the section already in the
    // record.
    c.dns = default_tun_dns();
    // Until other rules are merged in, this catch-all sends every connection out directly, without
    // a proxy.
    c.rules = std::vector<std::string>{"MATCH,DIRECT"};
    if (settings.tun.enable) apply_tun_dns(c, settings.proxy.ipv6);
    return c;
}

// ---- YAML form -------------------------------------------------------------------------------

// The top level stays written out here: the proxies are the YAML nodes a subscription gave, kept
// as they were read, which no field table can carry.
Node to_yaml_node(const MihomoConfig& c) {
    // The order of these calls is the order of keys in the file. Plain fields are always written;
    // optional sections appear only when they hold a value.
    Node m = Node::mapping();
    m.add("mixed-port", Node::uinteger(c.mixed_port));
    m.add("allow-lan", Node::boolean(c.allow_lan));
    m.add("ipv6", Node::boolean(c.ipv6));
    m.add("unified-delay", Node::boolean(c.unified_delay));
    m.add("mode", Node::string(c.mode));
    m.add("log-level", Node::string(c.log_level));
    m.add("external-controller", Node::string(c.external_controller));
    if (c.secret) m.add("secret", Node::string(*c.secret));
    if (c.tun) m.add("tun", node_of(*c.tun));
    if (c.dns) m.add("dns", node_of(*c.dns));
    // This tests whether the list is present, not whether it has entries: a present but empty list
    // still writes an empty `proxies`.
    if (c.proxies) {
        Node seq = Node::sequence();
        for (const auto& p : *c.proxies) seq.push_back(p);
        m.add("proxies", std::move(seq));
    }
    if (c.proxy_groups) {
        Node seq = Node::sequence();
        // Unlike the proxies, groups are written afresh from their typed fields, so keys that the
        // ProxyGroup table does not name are not in the output.
        for (const auto& g : *c.proxy_groups) seq.push_back(node_of(g));
        m.add("proxy-groups", std::move(seq));
    }
    if (c.rules) {
        Node seq = Node::sequence();
        for (const auto& rule : *c.rules) seq.push_back(Node::string(rule));
        m.add("rules", std::move(seq));
    }
    if (c.rule_providers) m.add("rule-providers", named_map_node(*c.rule_providers));
    if (c.proxy_providers) m.add("proxy-providers", named_map_node(*c.proxy_providers));
    return m;
}

// The emitter's error is wrapped in an AppError here, so callers handle a single error type.
AppResult<std::string> to_yaml_text(const MihomoConfig& config) {
    auto text = yaml::emit(to_yaml_node(config));
    if (!text.ok()) return fail(AppError::runtime("Failed to serialize config: " + text.error().describe()));
    return std::move(text).value();
}

// A stamp such as "2024-01-31 08:05:09" takes 19 characters plus the terminator, well within the
// 32 bytes. Both lines start with '#', so YAML reads them as comments.
std::string config_header(const std::tm& t) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
    return fmt::format("{}\n# Generated at: {}\n\n", kConfigHeaderTitle, stamp);
}

// Writes the record exactly as given and enforces nothing: a record meant for the core must go
// through secure_for_desktop first. The time is a parameter, so equal arguments give equal text.
AppResult<std::string> render_mihomo_config(const MihomoConfig& config, const std::tm& local_time) {
    auto body = to_yaml_text(config);
    if (!body.ok()) return body;
    return config_header(local_time) + body.value();
}

// ---- keeping the core private ----------------------------------------------------------------

void secure_for_desktop(MihomoConfig& config, const std::string& secret) {
    config.external_controller = fmt::format("127.0.0.1:{}", config.controller_port().value_or(kDefaultControllerPort));
    // Replaces whatever secret the record had, including one merged in from elsewhere.
    config.secret = secret;
    // Only an address that is present is changed; an absent `listen` stays absent and is not
    // written.
    if (config.dns && config.dns->listen) config.dns->listen = loopback_listen(*config.dns->listen);
}

void secure_document_for_desktop(Node& document, std::uint16_t controller_port, const std::string& secret) {
    if (!document.is_mapping()) return;
    // The port comes from the caller, not from the document, so the address matches the port the
    // application itself will use. Any value a subscription gave for these two keys is replaced.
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
        // Entries are taken by reference, as a copy would lose the removal below.
        for (auto& entry : providers->entries()) {
            if (!entry.value.is_mapping()) continue;
            const Node* path = entry.value.find("path");
            // Entries without a `path`, or with one inside the core's folder, are left alone:
            // "rules/ads.yaml" stays, "../ads.yaml" goes on to be removed.
            if (path == nullptr || !path->is_scalar() || is_safe_provider_path(path->text())) continue;
            // Logged before the removal because `path` points at the node about to be removed.
            TLOG_WARN(kMihomoLogTarget, fmt::format("Dropped provider path outside the core folder: {}.{} {}", section,
                                                    entry.key.text(), utils::debug_quote(path->text())));
            // Only the `path` key goes; the provider and its other keys remain in the document.
            entry.value.remove("path");
        }
    }
}

// ---- the file --------------------------------------------------------------------------------

AppResult<Unit> save_mihomo_config(const std::filesystem::path& path, const MihomoConfig& config,
                                   const Folders& folders) {
    // A bare file name has no parent part, so there is no folder to create.
    if (path.has_parent_path()) {
        if (auto made = utils::ensure_dir(path.parent_path()); !made.ok())
            return fail(AppError::runtime("Failed to create config directory: " + made.error()));
    }
    // Asked for on each save, whatever secret the record holds. A failure stops here, before the
    // target file is touched.
    auto secret = controller_secret(folders);
    if (!secret.ok()) return fail(AppError::runtime("Failed to get controller secret: " + secret.error().display()));
    // The changes are made on a copy, so the caller's record keeps its own controller address,
    // secret and DNS listener.
    MihomoConfig secured = config;
    secure_for_desktop(secured, secret.value());

    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    // The reentrant form fills our own `local`; plain localtime returns a buffer shared between
    // threads.
    localtime_r(&now, &local);
    // The full text is made before the write begins, so a record that cannot be serialized leaves
    // the existing file as it was.
    auto text = render_mihomo_config(secured, local);
    if (!text.ok()) return fail(std::move(text).error());

    // The file carries the controller secret: owner only.
    if (auto written = utils::write_file_atomic(path, text.value(), utils::kFileModeSecret); !written.ok())
        return fail(AppError::runtime("Failed to write config file: " + written.error()));
    // Reached only after the write has succeeded. The path is logged but not the text, which
    // contains the secret.
    TLOG_INFO(kMihomoLogTarget, "Mihomo config saved to " + utils::debug_quote(path.string()));
    return Unit{};
}

}  // namespace tavrel::config
