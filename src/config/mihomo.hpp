#pragma once
// The core configuration: the typed record that mihomo runs on, built from the user settings,
// merged with a downloaded subscription and written whole as one YAML file.
//
// The system never hands mihomo a configuration it has not built itself, and every file it
// writes keeps the core private to this desktop:
// - the controller listens on 127.0.0.1 only and requires this installation's secret
//   (controller_secret), whatever a subscription asks for;
// - the DNS listener stays on the loopback address;
// - a provider `path` from a subscription cannot point outside the core's own folder.
//
// The subscription's `proxies` are kept as the YAML nodes that were read, so every value keeps its
// text, style and type: a quoted password stays quoted, a name "123" stays a string.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "error.hpp"
#include "paths.hpp"
#include "utils/log_targets.hpp"
#include "utils/result.hpp"
#include "utils/yaml.hpp"

namespace tavrel::config {

// The log target of this module.
inline constexpr std::string_view kMihomoLogTarget = utils::log_target::kConfigMihomo;

// Each part of the configuration is declared once as a field table (`json_record()`, keys as
// mihomo spells them): the tables write the YAML (absent optional fields left out) and read a
// subscription's parts and the DNS override file.

// A map keyed by name that keeps the order in which the entries were read (a subscription's
// provider order comes out of the written file unchanged). Names are unique.
template <class V>
using NamedMap = std::vector<std::pair<std::string, V>>;

struct TunConfig {
    bool enable = true;
    std::string stack = "gvisor";
    std::optional<std::string> device;
    bool auto_route = true;
    bool strict_route = true;
    bool auto_detect_interface = true;
    std::vector<std::string> dns_hijack;
    std::optional<std::uint32_t> mtu;

    bool operator==(const TunConfig&) const = default;
    static const utils::json::Record<TunConfig>& json_record();
};

struct FallbackFilter {
    std::optional<bool> geoip;
    std::optional<std::string> geoip_code;
    std::optional<std::vector<std::string>> ipcidr;
    std::optional<std::vector<std::string>> domain;

    bool operator==(const FallbackFilter&) const = default;
    static const utils::json::Record<FallbackFilter>& json_record();
};

struct DnsConfig {
    bool enable = true;
    std::optional<std::string> listen;
    std::optional<bool> ipv6;
    std::optional<std::string> enhanced_mode;
    std::optional<std::string> fake_ip_range;
    std::optional<std::vector<std::string>> default_nameserver;
    std::optional<std::vector<std::string>> nameserver;
    std::optional<std::vector<std::string>> fallback;
    std::optional<std::vector<std::string>> fake_ip_filter;
    std::optional<FallbackFilter> fallback_filter;

    bool operator==(const DnsConfig&) const = default;
    static const utils::json::Record<DnsConfig>& json_record();
};

struct ProxyGroup {
    std::string name;
    std::string type;
    std::optional<std::vector<std::string>> proxies;
    std::optional<std::string> url;
    std::optional<std::uint32_t> interval;
    std::optional<std::uint32_t> tolerance;
    std::optional<std::vector<std::string>> use;
    std::optional<std::string> icon;

    bool operator==(const ProxyGroup&) const = default;
    static const utils::json::Record<ProxyGroup>& json_record();
};

struct HealthCheck {
    bool enable = false;
    std::string url;
    std::uint32_t interval = 0;

    bool operator==(const HealthCheck&) const = default;
    static const utils::json::Record<HealthCheck>& json_record();
};

struct RuleProvider {
    std::string type;
    std::string behavior;
    std::optional<std::string> url;
    std::optional<std::string> path;
    std::optional<std::uint32_t> interval;

    bool operator==(const RuleProvider&) const = default;
    static const utils::json::Record<RuleProvider>& json_record();
};

struct ProxyProvider {
    std::string type;
    std::optional<std::string> url;
    std::optional<std::string> path;
    std::optional<std::uint32_t> interval;
    std::optional<HealthCheck> health_check;

    bool operator==(const ProxyProvider&) const = default;
    static const utils::json::Record<ProxyProvider>& json_record();
};

// The DNS override file (dns_config.yaml). Only `dns` ever reaches a written configuration.
struct DnsOverrideConfig {
    std::optional<DnsConfig> dns;
    std::optional<NamedMap<std::string>> hosts;

    bool operator==(const DnsOverrideConfig&) const = default;
};

// The whole core configuration, fields in written order. A plain value: copies are deep.
struct MihomoConfig {
    std::uint16_t mixed_port = 7890;
    bool allow_lan = false;
    bool ipv6 = true;
    bool unified_delay = true;
    std::string mode = "rule";
    std::string log_level = "info";
    std::string external_controller = "127.0.0.1:9090";
    std::optional<std::string> secret;
    std::optional<TunConfig> tun;
    std::optional<DnsConfig> dns;
    std::optional<std::vector<utils::yaml::Node>> proxies;
    std::optional<std::vector<ProxyGroup>> proxy_groups;
    std::optional<std::vector<std::string>> rules;
    std::optional<NamedMap<RuleProvider>> rule_providers;
    std::optional<NamedMap<ProxyProvider>> proxy_providers;

    // A complete record for the given settings, on free ports (the ports `held` by our own running
    // core count as free: rebuilding while it runs keeps them), with the installation's controller
    // secret (kept in the data folder of `folders`; none while that is unknown), the default DNS section and the
    // one rule "MATCH,DIRECT"; TUN settings give the `tun` section and the TUN form of DNS. Never
    // fails and never changes the settings: moved ports go only into the record (and the log).
    static MihomoConfig from_settings(const UserSettings& settings, const Folders& folders,
                                      const std::vector<std::uint16_t>& held = {});

    // The controller port of `external_controller` (the digits after its last ':'), or nullopt.
    std::optional<std::uint16_t> controller_port() const;

    bool operator==(const MihomoConfig&) const = default;
};

// ---- YAML form -------------------------------------------------------------------------------

// The record as one YAML mapping, keys in field order; absent optional fields are left out at
// every level; present lists and maps are written even when empty.
utils::yaml::Node to_yaml_node(const MihomoConfig& config);
// The YAML text of that mapping (no header). E3003 "Failed to serialize config: ..." when a text
// cannot be written (not UTF-8).
AppResult<std::string> to_yaml_text(const MihomoConfig& config);

// The first two lines of every written configuration file.
inline constexpr std::string_view kConfigHeaderTitle = "# Brimvale Mihomo Configuration";
// "# Brimvale Mihomo Configuration\n# Generated at: YYYY-MM-DD HH:MM:SS\n\n" for a local time.
std::string config_header(const std::tm& local_time);
// The whole file text: header for `local_time`, then the YAML of the record as given.
AppResult<std::string> render_mihomo_config(const MihomoConfig& config, const std::tm& local_time);

// ---- typed parts read from a subscription ----------------------------------------------------

// Strict: a mapping (null reads as an empty one), keys matched exactly, unknown keys ignored,
// a missing required key or a value of another kind (no conversion) is an error; an optional key
// whose value is null stays absent. Tags are looked through.
utils::yaml::YamlResult<ProxyGroup> read_proxy_group(const utils::yaml::Node& node);
utils::yaml::YamlResult<RuleProvider> read_rule_provider(const utils::yaml::Node& node);
utils::yaml::YamlResult<ProxyProvider> read_proxy_provider(const utils::yaml::Node& node);
utils::yaml::YamlResult<HealthCheck> read_health_check(const utils::yaml::Node& node);

// The DNS override file's text. Errors: E5001 with the reader's message and line.
AppResult<DnsOverrideConfig> parse_dns_override(std::string_view text);

// ---- subscription reading rules and file writing ---------------------------------------------

// Bounds for subscription text: it comes from a server, so deep nesting and alias bombs are
// refused before they are built.
utils::yaml::ParseOptions subscription_parse_options();

// The subscription's reading rules, in place on its document (the runtime builder's first step): a
// proxy group, a rule or a provider that does not read as its record, or a section of the wrong
// kind, is left out with a WARN line naming it and why; the rest stays exactly as read. Anything
// but a mapping is left alone.
void keep_readable_parts(utils::yaml::Node& document);

// True when a provider path stays inside the core's folder: relative, without a ".." part.
bool is_safe_provider_path(std::string_view path);

// Writes the file whole (temp + rename; a failed write keeps the old file): creates the missing
// folders, puts the header in front of the YAML text, logs "Mihomo config saved to <path>".
// Whatever the record says, the file's controller listens on 127.0.0.1 with the installation's
// secret, and its DNS listener on the loopback address. Blocking: run it off the UI thread.
// Errors: E3003 "Failed to create config directory: ...", "Failed to get controller secret: ...",
// "Failed to serialize config: ...", "Failed to write config file: ...".
AppResult<Unit> save_mihomo_config(const std::filesystem::path& path, const MihomoConfig& config,
                                   const Folders& folders);

// What the writer enforces, on a record in place: controller host 127.0.0.1 (port kept; 9090 when
// unreadable) and `secret`; a DNS `listen` on a non-loopback host moved to 127.0.0.1 (port kept).
void secure_for_desktop(MihomoConfig& config, const std::string& secret);

// The same for a configuration kept as a raw YAML document (a subscription written as it came):
// `external-controller` "127.0.0.1:<controller_port>", `secret`, no TLS, unix-socket or pipe
// controller, DNS listener on loopback, unsafe provider paths removed (WARN). The document must be
// a mapping; anything else is left alone.
void secure_document_for_desktop(utils::yaml::Node& document, std::uint16_t controller_port, const std::string& secret);

// ---- TUN and DNS -----------------------------------------------------------------------------

// The built-in DNS section, every field present; it listens on 127.0.0.1:1053.
DnsConfig default_tun_dns();
// Brings the record's DNS section into the form TUN mode needs (fake-ip unless redir-host, the
// fake-ip range, the TUN filter patterns); the same result when applied twice.
void apply_tun_dns(MihomoConfig& config, bool ipv6);

// mihomo's own word for a settings log level: "warn" -> "warning", "trace" -> "debug"; others as
// they are.
std::string mihomo_log_level(std::string_view level);

// ---- ports -----------------------------------------------------------------------------------

// True when a TCP listener can be bound to 127.0.0.1:port right now (opened and closed at once).
bool is_port_available(std::uint16_t port);
// Upward from `start`, the first port not in `taken` that is free; never wraps past 65535, and
// keeps `start` when nothing is found.
std::uint16_t find_free_port(std::uint16_t start, const std::vector<std::uint16_t>& taken);

namespace detail {
// The two steps above against a given set of our own core's ports (one snapshot per build).
bool port_usable(std::uint16_t port, const std::vector<std::uint16_t>& held);
std::uint16_t find_free_port_with(std::uint16_t start, const std::vector<std::uint16_t>& taken,
                                  const std::vector<std::uint16_t>& held);
}  // namespace detail

// ---- the controller secret -------------------------------------------------------------------

// File name of the secret in the data directory.
inline constexpr std::string_view kControllerSecretFile = "controller.secret";

// This installation's controller secret: 64 hex digits from the system's random source, made on
// first use and kept in <data>/controller.secret (mode 0600); read back afterwards. A missing,
// empty or damaged file is replaced by a new secret. Errors: the data folder's ("Cannot determine
// data directory" while it is unknown), or E3003.
AppResult<std::string> controller_secret(const Folders& folders);
// The same in a given folder (tests, tools).
AppResult<std::string> controller_secret_in(const std::filesystem::path& data_dir);

}  // namespace tavrel::config
