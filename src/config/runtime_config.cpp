/*
 * Merges a downloaded proxy configuration, the user's settings and the user's own rule lines into
 * the one YAML file the core runs on. The build first gathers the secret, the settings record and
 * its DNS section, then takes the files lock, reads the subscription and the custom rules, and
 * writes the result under that same lock. In between, the parsed tree becomes the final document:
 * foreign keys are dropped, ours are set, provider paths are rewritten and the rule list is edited
 * last. Unreadable settings, DNS override or custom rules fall back instead of failing the build.
 */
#include "config/runtime_config.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "config/config_files_lock.hpp"
#include "config/dns_override.hpp"
#include "config/mihomo.hpp"
#include "config/settings_file.hpp"
#include "ports.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"
#include "utils/yaml.hpp"

namespace tavrel::config {

namespace fs = std::filesystem;
namespace json = utils::json;
namespace yaml = utils::yaml;

namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsConfig;

// Keys through which a subscription could offer this machine to others, make the core fetch and
// serve files of its choosing, open listeners beside our mixed port, put credentials on the port
// the system proxy points at, or change the machine itself. Our settings decide these, never a
// download.
constexpr std::string_view kDroppedKeys[] = {
    "tun",
    "listeners",
    "port",
    "socks-port",
    "redir-port",
    "tproxy-port",
    "authentication",
    "iptables",
    "external-controller-cors",
    "external-doh-server",
    "tunnels",
    "skip-auth-prefixes",
    "lan-allowed-ips",
    "external-ui",
    "external-ui-url",
    "external-ui-name",
    "external-controller-tls",
    "external-controller-unix",
    "external-controller-pipe",
};

// A text item of a rules list (tags looked through), or nullptr.
const std::string* rule_text(const yaml::Node& item) {
    // Numbers, mappings and other non-string items give nullptr, so a deletion passes over them
    // and they are not taken for the MATCH rule. The pointer leads into the item itself and is
    // good only while that item stays where it is.
    if (!item.is_scalar() || item.scalar_type() != yaml::ScalarType::String) return nullptr;
    return &item.text();
}

std::uint32_t fnv1a(std::string_view text) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// The extension of a path's file name when it is a short plain word (".yaml", ".mrs", ".txt").
std::string plain_extension(std::string_view path) {
    // Both separators count, so Windows and Unix paths work alike. For "a/b.tar.gz" the file is
    // "b.tar.gz" and the result ".gz"; ".yaml" (dot first), "list." (nothing after the dot) and
    // "x.ya-ml" (a byte that is no letter or digit) give no extension.
    const auto slash = path.find_last_of("/\\");
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = file.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    const std::string_view ext = file.substr(dot + 1);
    if (ext.empty() || ext.size() > 8) return {};
    const bool plain = std::all_of(ext.begin(), ext.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    return plain ? "." + std::string(ext) : std::string();
}

// "<prefix>-<name>" with every byte outside [A-Za-z0-9_-] made "_"; a name that had to change (or
// is taken already) gets its hash, so two providers never share a file.
std::string safe_provider_file(std::string_view prefix, std::string_view name, std::string_view old_path,
                               std::set<std::string>& used) {
    std::string safe;
    // Only the first 64 bytes are kept, which bounds the length of the file name; a longer name
    // then differs from its cut form and so gets the hash below. Bytes are replaced one by one, so
    // a three-byte UTF-8 character becomes "___".
    for (char c : name.substr(0, 64)) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        safe.push_back(keep ? c : '_');
    }
    std::string file = fmt::format("{}-{}", prefix, safe);
    // The hash is taken over the full name, so "a b" and "a/b", both "a_b" after replacement,
    // still end differently. An unchanged name stays plain: "rule" and "ads" give "rule-ads". The
    // set holds names without extension, so a stem counts as taken even when the extensions
    // differ.
    if (safe != name || used.contains(file)) file += fmt::format("-{:08x}", fnv1a(name));
    used.insert(file);
    return file + plain_extension(old_path);
}

// The port of our record's controller address ("127.0.0.1:9090").
std::uint16_t controller_port_of(const MihomoConfig& ours) {
    return ours.controller_port().value_or(kDefaultControllerPort);
}

}  // namespace

const json::Record<CustomRules>& CustomRules::json_record() {
    static const json::Record<CustomRules> r{"CustomRules",
                                             {
                                                 json::field("prepend", &CustomRules::prepend),
                                                 json::field("append", &CustomRules::append),
                                                 json::field("delete", &CustomRules::delete_, json::defaulted),
                                             }};
    return r;
}

Result<CustomRules, std::string> load_custom_rules(const fs::path& data_dir) {
    const fs::path path = data_dir / kCustomRulesFile;
    auto text = utils::read_file_if_exists(path);
    if (!text.ok()) return fail("Failed to read custom rules: " + text.error());
    if (!text.value()) return CustomRules{};
    auto rules = json::read_text<CustomRules>(*text.value());
    if (!rules.ok()) return fail("Failed to parse custom rules: " + rules.error());
    return std::move(rules).value();
}

bool is_usable_rule_line(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // C1 controls (U+0080-U+009F) and the Unicode line and paragraph separators.
        if (c == 0xC2 && i + 1 < line.size()) {
            const auto n = static_cast<unsigned char>(line[i + 1]);
            if (n >= 0x80 && n <= 0x9f) return false;
        }
        // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029. The length test comes first so
        // that the look-ahead stays inside the view.
        if (c == 0xE2 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x80) {
            const auto n = static_cast<unsigned char>(line[i + 2]);
            if (n == 0xA8 || n == 0xA9) return false;
        }
    }
    return true;
}

std::string check_custom_rules(const CustomRules& rules) {
    for (const auto* list : {&rules.prepend, &rules.append, &rules.delete_}) {
        for (const auto& line : *list) {
            if (!is_usable_rule_line(line))
                return "Invalid custom rule (line break or control character): " + utils::debug_quote(line);
        }
    }
    return {};
}

// With the rules "DOMAIN,ads,REJECT", "GEOIP,CN,DIRECT", "MATCH,Proxy", a delete fragment "ads",
// prepend P and append Q, the list becomes P, "GEOIP,CN,DIRECT", Q, "MATCH,Proxy". Deleting has to
// run before inserting, or a fragment could remove the lines the user has just added.
void apply_custom_rules(yaml::Node& rules, const CustomRules& custom) {
    auto& items = rules.items();
    // An empty fragment is contained in every line: it would empty the subscription's rules.
    std::vector<std::string_view> fragments;
    for (const auto& d : custom.delete_)
        if (!d.empty()) fragments.push_back(d);
    if (!fragments.empty()) {
        // A fragment matches anywhere in the line, and case counts. "MATCH" would take the closing
        // rule away too; unless a prepended line starts with "MATCH,", appended lines then go to
        // the end.
        std::erase_if(items, [&](const yaml::Node& item) {
            const std::string* text = rule_text(item);
            return text != nullptr && std::any_of(fragments.begin(), fragments.end(), [&](std::string_view d) {
                       return text->find(d) != std::string::npos;
                   });
        });
    }
    // Lines are tested again here because load_custom_rules does not call check_custom_rules, so a
    // file edited by hand can bring in a line that check would refuse. One bad line is logged and
    // left out while the others go in.
    auto usable = [](const std::vector<std::string>& lines) {
        std::vector<yaml::Node> out;
        for (const auto& line : lines) {
            if (is_usable_rule_line(line)) {
                out.push_back(yaml::Node::string(line));
            } else {
                TLOG_WARN(kTarget, "Skipped custom rule with a control character: " + utils::debug_quote(line));
            }
        }
        return out;
    };
    std::vector<yaml::Node> front = usable(custom.prepend);
    items.insert(items.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));

    // The search has to follow the front insertion, which may move the storage and would leave an
    // earlier iterator dangling. It also sees the prepended lines: a prepended "MATCH," line is
    // then the first match, and the appended ones go before it.
    auto match = std::find_if(items.begin(), items.end(), [](const yaml::Node& item) {
        const std::string* text = rule_text(item);
        return text != nullptr && text->starts_with("MATCH,");
    });
    std::vector<yaml::Node> back = usable(custom.append);
    items.insert(match, std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
}

void confine_provider_paths(yaml::Node& document) {
    if (!document.is_mapping()) return;
    std::set<std::string> used;
    for (const auto& [section, prefix] : {std::pair{"rule-providers", "rule"}, std::pair{"proxy-providers", "proxy"}}) {
        yaml::Node* providers = document.find(section);
        if (providers == nullptr || !providers->is_mapping()) continue;
        for (auto& entry : providers->entries()) {
            if (!entry.value.is_mapping()) continue;
            yaml::Node* path = entry.value.find("path");
            // An entry without a path is left as it is, and none is added. A path that is not a
            // scalar is still replaced, only without an extension.
            if (path == nullptr) continue;
            const std::string old_path = path->is_scalar() ? path->text() : std::string();
            const std::string file = safe_provider_file(prefix, entry.key.text(), old_path, used);
            *path = yaml::Node::string(std::string(kProvidersFolder) + "/" + file);
        }
    }
}

Result<yaml::Node, std::string> runtime_document(yaml::Node subscription, const MihomoConfig& ours, bool our_dns,
                                                 const CustomRules& custom) {
    yaml::Node document;
    const bool none = subscription.is_null();
    // With no subscription the settings record becomes the whole document, so there are no foreign
    // keys to drop and `our_dns` is not consulted: the DNS section is whatever the record carries.
    if (none) {
        document = to_yaml_node(ours);
        document.set("bind-address", yaml::Node::string(ours.allow_lan ? "*" : "127.0.0.1"));
    } else if (!subscription.is_mapping()) {
        return fail("Failed to parse subscription config: " +
                    yaml::invalid_type(subscription, "a mapping at the top level").describe());
    } else {
        document = std::move(subscription);
        // A group or provider the core would refuse would stop the whole file: it goes, the rest runs.
        keep_readable_parts(document);
        // Dropping has to come before our values are set: "tun" is on the list, so the
        // subscription's section goes even when TUN is off, and ours is added further down.
        // Removing the keys later would take out our own section.
        for (std::string_view key : kDroppedKeys) document.remove(key);
        // The core keeps its own clock; setting the machine's is not a subscription's call.
        if (yaml::Node* ntp = document.find("ntp"); ntp != nullptr && ntp->is_mapping()) ntp->remove("write-to-system");
        // Ours, in the places the subscription had them (new ones go last).
        document.set("mixed-port", yaml::Node::uinteger(ours.mixed_port));
        document.set("allow-lan", yaml::Node::boolean(ours.allow_lan));
        document.set("bind-address", yaml::Node::string(ours.allow_lan ? "*" : "127.0.0.1"));
        document.set("mode", yaml::Node::string(ours.mode));
        document.set("log-level", yaml::Node::string(ours.log_level));
        document.set("ipv6", yaml::Node::boolean(ours.ipv6));
        const yaml::Node record = to_yaml_node(ours);
        if (ours.tun) document.set("tun", *record.find("tun"));
        if (our_dns && ours.dns) document.set("dns", *record.find("dns"));
    }
    confine_provider_paths(document);
    secure_document_for_desktop(document, controller_port_of(ours), ours.secret.value_or(std::string()));
    // A document with no rule sequence gets no custom rules, and none is created for them.
    if (yaml::Node* rules = document.find("rules"); rules != nullptr && rules->is_sequence()) {
        apply_custom_rules(*rules, custom);
    }
    return document;
}

Result<RuntimeBuild, std::string> build_runtime_config(ConfigFiles& files, const fs::path& data_dir,
                                                       const UserSettings& settings, SubscriptionUse use,
                                                       const std::vector<std::uint16_t>& core_ports) {
    auto secret = controller_secret_in(data_dir);
    if (!secret.ok()) return fail("Failed to get controller secret: " + secret.error().display());

    RuntimeBuild build;
    build.path = data_dir / kRuntimeConfigFile;
    build.tun = settings.tun.enable;

    MihomoConfig ours = MihomoConfig::from_settings(settings, Folders{data_dir, std::nullopt}, core_ports);
    // Our DNS section wins when TUN is on or an override was loaded. With TUN off and the override
    // off or unreadable, the flag stays false and the subscription keeps its own section.
    bool our_dns = settings.tun.enable;
    if (settings.proxy.enable_dns_override) {
        // A missing or broken override file only means no override.
        (void)ensure_dns_config(data_dir);
        if (auto dns = load_dns_override(data_dir)) {
            ours.dns = std::move(*dns);
            our_dns = true;
            build.dns_override = true;
            TLOG_INFO(kTarget, "Applied DNS override configuration");
        }
    }
    // This comes after the override so that the TUN changes act on the override's section when one
    // was loaded.
    if (settings.tun.enable) apply_tun_dns(ours, settings.proxy.ipv6);
    secure_for_desktop(ours, secret.value());
    // Both ports are taken from the record, not from the settings, since from_settings may have
    // chosen other, free ones; callers learn the ports in use from here.
    build.mixed_port = ours.mixed_port;
    build.controller_port = controller_port_of(ours);

    // Held until the function returns, so the subscription and custom rules read below and the
    // file written at the end belong to one turn: another holder of this lock cannot replace them
    // in between.
    ConfigFilesLock held(files);
    const fs::path sub = data_dir / kSubscriptionFile;
    yaml::Node subscription;
    std::error_code ec;
    if (fs::exists(sub, ec)) {
        auto text = utils::read_file(sub);
        if (!text.ok()) return fail("Failed to read subscription config: " + text.error());
        if (!utils::is_valid_utf8(text.value()))
            return fail(std::string("Failed to read subscription config: stream did not contain valid UTF-8"));
        // The subscription comes from a server: bounded nesting and aliases.
        auto parsed = yaml::parse(text.value(), subscription_parse_options());
        if (!parsed.ok()) return fail("Failed to parse subscription config: " + parsed.error().describe());
        subscription = std::move(parsed).value();
        // A document with nothing in it ("---") has nothing to keep.
        if (subscription.is_empty_plain()) subscription = yaml::Node();
        // Set even when the file held nothing, in which case the null node makes runtime_document
        // build from the settings alone. An empty sub.yaml therefore still satisfies
        // SubscriptionUse::Required.
        build.from_subscription = true;
    } else if (use == SubscriptionUse::Required) {
        return fail(std::string("Subscription config not found"));
    }

    build.custom = load_custom_rules(data_dir).value_or(CustomRules{});
    auto document = runtime_document(std::move(subscription), ours, our_dns, build.custom);
    if (!document.ok()) return fail(std::move(document).error());

    auto written = yaml::emit(document.value());
    if (!written.ok()) return fail("Failed to serialize runtime config: " + written.error().describe());
    // It carries the controller secret: owner only.
    if (auto saved = utils::write_file_atomic(build.path, written.value(), utils::kFileModeSecret); !saved.ok()) {
        return fail("Failed to write runtime config: " + saved.error());
    }
    return build;
}

UserSettings stored_settings_or_defaults(SettingsStore& store) {
    // The lock is held through load_settings, which takes it as its argument, and is let go on
    // return, so generate_runtime_config_in does not hold it while the build waits for the files
    // lock.
    auto held = store.lock_or_error();
    if (held.ok()) {
        if (auto settings = load_settings(held.value()); settings.ok())
            return std::move(settings).value();
        else
            TLOG_WARN(kTarget, "Using default settings for the runtime config: " + settings.error().display());
    } else {
        TLOG_WARN(kTarget, "Using default settings for the runtime config: " + held.error().display());
    }
    return UserSettings::defaults();
}

Status<std::string> generate_runtime_config_in(SettingsStore& store, ConfigFiles& files, const fs::path& data_dir,
                                               const std::vector<std::uint16_t>& core_ports) {
    auto built = build_runtime_config(files, data_dir, stored_settings_or_defaults(store), SubscriptionUse::Required,
                                      core_ports);
    if (!built.ok()) return fail(std::move(built).error());
    // The counts are of the lines as read, so a line skipped for a control character is still
    // counted.
    const CustomRules& custom = built.value().custom;
    TLOG_INFO(kTarget, fmt::format("Runtime config generated with {} prepend, {} append, {} delete rules",
                                   custom.prepend.size(), custom.append.size(), custom.delete_.size()));
    return Unit{};
}

Status<std::string> generate_runtime_config(SettingsStore& store, ConfigFiles& files, const Folders& folders,
                                            const std::vector<std::uint16_t>& core_ports) {
    auto data = folders.data_dir();
    if (!data.ok()) return fail(data.error().display());
    return generate_runtime_config_in(store, files, data.value(), core_ports);
}

}  // namespace tavrel::config
