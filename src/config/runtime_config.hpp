#pragma once
// runtime.yaml: the one configuration file the core runs on once a subscription is stored, and the
// one builder that writes it.
//
// Every runtime.yaml is made by build_runtime_config(): the custom-rules commands, the subscription
// download, the core start and the TUN switch all call it, so whatever one of them writes, the
// next keeps the same settings. What it does, from the stored files and the settings it is given:
//
// - keeps the subscription's document whole (every proxy, group, provider and rule-set key, such
//   as `include-all`, `filter`, `use`, `format`, `payload`, values with their YAML types), and
//   changes only what it must;
// - the inbound and controller ports come from the settings, on free ports (ports our own running
//   core holds count as free), with `mode`, `log-level` and `ipv6`;
// - `allow-lan` is the user's setting and `bind-address` follows it ("*" only when allowed); the
//   other keys through which a subscription could open the machine are dropped (`listeners`,
//   `tunnels`, `skip-auth-prefixes`, `lan-allowed-ips`, `external-ui` and its download, further
//   controllers on TLS, unix sockets and pipes);
// - the controller listens on 127.0.0.1 behind this installation's secret, whatever the
//   subscription says;
// - `tun` comes only from the settings: present when they have TUN on, else absent;
// - DNS: with the override on, the `dns` mapping of dns_config.yaml (made from the template when
//   missing); with TUN on, that section (or the built-in one) in the form TUN needs; otherwise the
//   subscription's own `dns`. Its listener stays on the loopback address;
// - provider and rule-set `path`s are rewritten into the `providers/` folder under the core's home,
//   so no download can overwrite another file there;
// - the custom rules go around the subscription's rules (see apply_custom_rules);
// - written whole (temp file and rename, owner-only: it holds the secret) under the lock of
//   config_files_lock.hpp; a failed build keeps the previous file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "paths.hpp"
#include "utils/result.hpp"

namespace tavrel::utils::json {
template <class R>
class Record;
}  // namespace tavrel::utils::json
namespace tavrel::utils::yaml {
class Node;
}  // namespace tavrel::utils::yaml

namespace tavrel::config {

class ConfigFiles;
struct MihomoConfig;
class SettingsStore;

// Rule lines to put before the subscription's rules, before its first "MATCH," rule, and text
// fragments whose lines are dropped from the subscription.
struct CustomRules {
    std::vector<std::string> prepend;
    std::vector<std::string> append;
    std::vector<std::string> delete_;  // "delete" in JSON

    bool operator==(const CustomRules&) const = default;
    static const utils::json::Record<CustomRules>& json_record();
};

inline constexpr const char* kCustomRulesFile = "custom_rules.json";
inline constexpr const char* kSubscriptionFile = "sub.yaml";
inline constexpr const char* kRuntimeConfigFile = "runtime.yaml";
// The folder under the core's home that provider downloads are kept in.
inline constexpr const char* kProvidersFolder = "providers";

// <data>/custom_rules.json; three empty lists when it does not exist. Errors: "Failed to read
// custom rules: ..." or "Failed to parse custom rules: ...".
Result<CustomRules, std::string> load_custom_rules(const std::filesystem::path& data_dir);

// A rule line holding a line break or another control character would reach the core as a broken
// rule and make it refuse the whole configuration. Empty when every line is usable, else the
// error text naming the first bad line.
std::string check_custom_rules(const CustomRules& rules);
bool is_usable_rule_line(std::string_view line);

// A subscription's `rules` sequence after the custom rules: the deletions first (text items
// holding a non-empty fragment; only the subscription's own lines), then `prepend` at the front,
// then `append` before the first text item that starts with "MATCH," (or at the end). Lines that
// are not usable rule lines are left out.
void apply_custom_rules(utils::yaml::Node& rules, const CustomRules& custom);

// Rewrites every provider and rule-set `path` of a document to "providers/<safe name>", the name
// made from the section and the provider's name (the file's extension kept).
void confine_provider_paths(utils::yaml::Node& document);

// ---- the builder -----------------------------------------------------------------------------

// Whether the build needs sub.yaml: the custom-rules commands, the download and the core start
// do ("Subscription config not found" without it); the TUN switch builds from the settings alone
// when there is none.
enum class SubscriptionUse { Required, IfPresent };

// What a build wrote, for the caller's log line and tests.
struct RuntimeBuild {
    std::filesystem::path path;  // <data>/runtime.yaml
    bool from_subscription = false;
    bool tun = false;
    bool dns_override = false;
    std::uint16_t mixed_port = 0;
    std::uint16_t controller_port = 0;
    CustomRules custom;  // as read (unreadable custom rules count as none)
};

// The document runtime.yaml holds, from the subscription's document (Kind::Null when there is
// none), our settings-built record (ports, controller and secret, TUN, DNS) and the custom rules.
// `our_dns` says whether the record's DNS section replaces the subscription's. Pure: no files.
// Errors: a subscription whose top level is not a mapping.
Result<utils::yaml::Node, std::string> runtime_document(utils::yaml::Node subscription, const MihomoConfig& ours,
                                                        bool our_dns, const CustomRules& custom);

// THE builder: reads <data>/sub.yaml and <data>/custom_rules.json, builds from `settings`, writes
// <data>/runtime.yaml. Blocking (run it on the blocking pool); takes the configuration files lock
// itself. Errors as texts: "Subscription config not found", "Failed to read subscription config:
// ...", "Failed to parse subscription config: ...", "Failed to get controller secret: ...",
// "Failed to serialize runtime config: ...", "Failed to write runtime config: ...".
// `held`: the ports our running core listens on (see MihomoConfig::from_settings).
Result<RuntimeBuild, std::string> build_runtime_config(ConfigFiles& files, const std::filesystem::path& data_dir,
                                                       const UserSettings& settings,
                                                       SubscriptionUse use = SubscriptionUse::Required,
                                                       const std::vector<std::uint16_t>& held = {});

// The stored settings (the store's record; the defaults, logged, when it cannot be read).
UserSettings stored_settings_or_defaults(SettingsStore& store);

// build_runtime_config() with the settings stored in `store`, in the data directory (or the given
// one), the subscription required; logs "Runtime config generated with N prepend, N append, N
// delete rules".
Status<std::string> generate_runtime_config(SettingsStore& store, ConfigFiles& files, const Folders& folders,
                                            const std::vector<std::uint16_t>& held = {});
Status<std::string> generate_runtime_config_in(SettingsStore& store, ConfigFiles& files,
                                               const std::filesystem::path& data_dir,
                                               const std::vector<std::uint16_t>& held = {});

}  // namespace tavrel::config
