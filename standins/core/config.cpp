/*
 * Turns the YAML text of a proxy core's configuration into a CoreConfig, or into a single error
 * string for the first problem met. A file's bytes go through the YAML parser into a node tree,
 * from which small field readers copy values over the defaults already in the structs. The list
 * readers share one set of names, seeded with the built-in outbounds: proxies add to it, groups
 * check and add to it, and rules look their targets up in it. Provider names, proxies, groups and
 * rules must therefore be read in that order. The rule line and listen address parsers work on
 * plain strings and need no YAML.
 */
#include "config.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "utils/yaml.hpp"

namespace tavrel::standins::core {
namespace yaml = tavrel::utils::yaml;

namespace {

using Error = std::string;

// Goes through unsigned char because std::toupper is undefined for negative values, which a plain
// char holding a UTF-8 byte can be.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Strips spaces and tabs but no line breaks; a text of nothing but blanks gives an empty string.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// Puts the key in front of the YAML error, whose describe() adds line and column when they are
// known.
std::string where(const std::string& key, const yaml::Error& e) { return key + ": " + e.describe(); }

// Field readers: a missing or null value leaves the target untouched.
Result<Unit, Error> read_text(const yaml::Node& map, const std::string& key, std::string& out) {
    const yaml::Node* node = map.find(key);
    // is_null() covers `key:`, `key: ~` and `key: null`, so the default in `out` survives all
    // three. A quoted "" is a string and does overwrite it.
    if (node == nullptr || node->is_null()) return Unit{};
    // Takes the text of whatever scalar was written, so `secret: 123` gives "123"; a list or
    // mapping fails.
    auto value = node->scalar_text();
    if (!value) return fail(where(key, value.error()));
    out = value.value();
    return Unit{};
}

// Accepts just the core schema's booleans: `yes` or a quoted "true" is an error, not a silent
// false.
Result<Unit, Error> read_bool(const yaml::Node& map, const std::string& key, bool& out) {
    const yaml::Node* node = map.find(key);
    if (node == nullptr || node->is_null()) return Unit{};
    auto value = node->as_bool();
    if (!value) return fail(where(key, value.error()));
    out = value.value();
    return Unit{};
}

// The target is optional so that an absent key stays distinct from a written 0. T sets the
// accepted range: with std::uint8_t, 255 passes and 256 is a range error.
template <class T>
Result<Unit, Error> read_int(const yaml::Node& map, const std::string& key, std::optional<T>& out) {
    const yaml::Node* node = map.find(key);
    if (node == nullptr || node->is_null()) return Unit{};
    auto value = node->as_int<T>();
    if (!value) return fail(where(key, value.error()));
    out = value.value();
    return Unit{};
}

// Appends to `out` without clearing it, so entries already there stay in front. When an item
// fails, the ones before it have already been added.
Result<Unit, Error> read_texts(const yaml::Node& map, const std::string& key, std::vector<std::string>& out) {
    const yaml::Node* node = map.find(key);
    if (node == nullptr || node->is_null()) return Unit{};
    if (!node->is_sequence()) return fail(key + ": expected a list");
    for (const auto& item : node->items()) {
        auto value = item.scalar_text();
        if (!value) return fail(where(key, value.error()));
        out.push_back(value.value());
    }
    return Unit{};
}

// Evaluates `expr` once and, on failure, returns its error from the enclosing function. Only the
// error is passed on, so the function may return a Result of another success type, as
// parse_config_text does. The do/while makes it a single statement and keeps `tried_` local to
// each use.
#define TRY(expr)                                            \
    do {                                                     \
        auto tried_ = (expr);                                \
        if (!tried_) return fail(std::move(tried_).error()); \
    } while (false)

// The comparison with this set is case-sensitive, so `SS` is refused where `ss` passes. The set is
// built on the first call and then reused.
const std::set<std::string>& node_types() {
    static const std::set<std::string> types = {"ss",    "ssr",    "snell",    "socks5",    "http", "vmess",
                                                "vless", "trojan", "hysteria", "hysteria2", "tuic", "wireguard",
                                                "ssh",   "mieru",  "anytls",   "direct",    "dns"};
    return types;
}

const std::set<std::string>& group_types() {
    static const std::set<std::string> types = {"select", "url-test", "fallback", "load-balance", "relay"};
    return types;
}

// Serves two purposes: its keys are the rule types parse_rule_line accepts, and its values are the
// names rule_display_type returns. IP-CIDR and IP-CIDR6 share one value, so the mapping cannot be
// reversed.
const std::map<std::string, std::string>& rule_types() {
    static const std::map<std::string, std::string> types = {
        {"DOMAIN", "Domain"},
        {"DOMAIN-SUFFIX", "DomainSuffix"},
        {"DOMAIN-KEYWORD", "DomainKeyword"},
        {"DOMAIN-REGEX", "DomainRegex"},
        {"DOMAIN-WILDCARD", "DomainWildcard"},
        {"GEOSITE", "GeoSite"},
        {"GEOIP", "GeoIP"},
        {"SRC-GEOIP", "SrcGeoIP"},
        {"IP-ASN", "IPASN"},
        {"SRC-IP-ASN", "SrcIPASN"},
        {"IP-CIDR", "IPCIDR"},
        {"IP-CIDR6", "IPCIDR"},
        {"SRC-IP-CIDR", "SrcIPCIDR"},
        {"IP-SUFFIX", "IPSuffix"},
        {"SRC-IP-SUFFIX", "SrcIPSuffix"},
        {"SRC-PORT", "SrcPort"},
        {"DST-PORT", "DstPort"},
        {"IN-PORT", "InPort"},
        {"IN-USER", "InUser"},
        {"IN-NAME", "InName"},
        {"IN-TYPE", "InType"},
        {"PROCESS-NAME", "Process"},
        {"PROCESS-PATH", "ProcessPath"},
        {"PROCESS-NAME-REGEX", "ProcessNameRegex"},
        {"PROCESS-PATH-REGEX", "ProcessPathRegex"},
        {"UID", "Uid"},
        {"NETWORK", "Network"},
        {"DSCP", "DSCP"},
        {"RULE-SET", "RuleSet"},
        {"AND", "AND"},
        {"OR", "OR"},
        {"NOT", "NOT"},
        {"SUB-RULE", "SubRules"},
        {"MATCH", "Match"},
    };
    return types;
}

// Stricter than the rest of the configuration: an unknown key here is an error, while unknown keys
// at the top level or in a proxy or group are ignored.
Result<Unit, Error> read_standin(const yaml::Node& node, StandinKnobs& knobs) {
    if (!node.is_mapping()) return fail(std::string("x-standin: expected a mapping"));
    // A new knob has to be listed here as well as read below, or the loop refuses it as unknown.
    static const std::set<std::string> known = {
        "start-delay-ms", "never-ready", "exit-after-ms",          "exit-code", "delays", "version",
        "allow-remote",   "request-log", "unknown-connection-404", "reload-log"};
    for (const auto& entry : node.entries()) {
        if (!known.contains(entry.key.text())) return fail("x-standin: unknown key " + entry.key.text());
    }
    std::optional<std::uint32_t> start_delay, exit_after;
    std::optional<std::uint8_t> exit_code;
    TRY(read_int(node, "start-delay-ms", start_delay));
    TRY(read_int(node, "exit-after-ms", exit_after));
    TRY(read_int(node, "exit-code", exit_code));
    TRY(read_bool(node, "never-ready", knobs.never_ready));
    TRY(read_bool(node, "allow-remote", knobs.allow_remote));
    TRY(read_text(node, "version", knobs.version));
    TRY(read_text(node, "request-log", knobs.request_log));
    TRY(read_bool(node, "unknown-connection-404", knobs.unknown_connection_404));
    TRY(read_text(node, "reload-log", knobs.reload_log));
    // An absent start delay becomes 0 whatever the struct held before, while an absent exit delay
    // stays unset.
    knobs.start_delay_ms = start_delay.value_or(0);
    knobs.exit_after_ms = exit_after;
    // An exit code alone implies an exit delay of zero: `exit-code: 3` gives exit_code 3 and
    // exit_after_ms 0. With `exit-after-ms: 500` beside it, the 500 is kept.
    if (exit_code) {
        knobs.exit_code = *exit_code;
        if (!knobs.exit_after_ms) knobs.exit_after_ms = 0;
    }
    if (const yaml::Node* delays = node.find("delays"); delays != nullptr && !delays->is_null()) {
        if (!delays->is_mapping()) return fail(std::string("x-standin: delays: expected a mapping"));
        for (const auto& entry : delays->entries()) {
            const std::string& name = entry.key.text();
            DelayScript script;
            // The number is tried first, then the two words. Whatever fits neither ends in the
            // error below: -5 is out of range for the unsigned type, a quoted "100" is a string,
            // and a list has an empty text().
            if (auto ms = entry.value.as_int<std::uint32_t>()) {
                script.kind = DelayScript::Kind::extra;
                script.ms = ms.value();
            } else if (entry.value.text() == "timeout") {
                script.kind = DelayScript::Kind::timeout;
            } else if (entry.value.text() == "error") {
                script.kind = DelayScript::Kind::error;
            } else {
                return fail(
                    fmt::format("x-standin: delays: {}: expected milliseconds, \"timeout\" or \"error\"", name));
            }
            // The name is not compared with the configured proxies or groups, so a script for an
            // unknown name is accepted.
            knobs.delays[name] = script;
        }
    }
    return Unit{};
}

// Fills config.proxies and adds every proxy name to `names`, which read_groups and read_rules rely
// on. Errors give the zero-based index in the list until the name is known to be present.
Result<Unit, Error> read_proxies(const yaml::Node& root, CoreConfig& config, std::set<std::string>& names) {
    const yaml::Node* list = root.find("proxies");
    if (list == nullptr || list->is_null()) return Unit{};
    if (!list->is_sequence()) return fail(std::string("proxies: expected a list"));
    for (std::size_t i = 0; i < list->items().size(); ++i) {
        const yaml::Node& item = list->items()[i];
        if (!item.is_mapping()) return fail(fmt::format("proxy {}: expected a mapping", i));
        ProxyDef proxy;
        TRY(read_text(item, "name", proxy.name));
        TRY(read_text(item, "type", proxy.type));
        TRY(read_bool(item, "udp", proxy.udp));
        // Tested after reading because the field readers accept a missing key; this catches an
        // absent, null or quoted empty name alike.
        if (proxy.name.empty()) return fail(fmt::format("proxy {}: missing name", i));
        if (proxy.type.empty()) return fail(fmt::format("proxy {}: missing type", i));
        if (!node_types().contains(proxy.type)) {
            return fail(fmt::format("proxy {}: unsupport proxy type: {}", i, proxy.type));
        }
        // The set already holds the built-in names, so a proxy called DIRECT is refused as a
        // duplicate too.
        if (!names.insert(proxy.name).second) return fail(fmt::format("proxy {} is the duplicate name", proxy.name));
        config.proxies.push_back(std::move(proxy));
    }
    return Unit{};
}

// Works in three passes: read each group, check that all members exist, then search for loops. The
// last two wait until the whole list is read because a group may name one that comes later.
Result<Unit, Error> read_groups(const yaml::Node& root, CoreConfig& config, std::set<std::string>& names) {
    const yaml::Node* list = root.find("proxy-groups");
    if (list == nullptr || list->is_null()) return Unit{};
    if (!list->is_sequence()) return fail(std::string("proxy-groups: expected a list"));
    for (std::size_t i = 0; i < list->items().size(); ++i) {
        const yaml::Node& item = list->items()[i];
        if (!item.is_mapping()) return fail(fmt::format("proxy group[{}]: expected a mapping", i));
        GroupDef group;
        TRY(read_text(item, "name", group.name));
        TRY(read_text(item, "type", group.type));
        TRY(read_texts(item, "proxies", group.proxies));
        TRY(read_texts(item, "use", group.use));
        TRY(read_text(item, "url", group.url));
        std::optional<std::uint32_t> interval;
        TRY(read_int(item, "interval", interval));
        group.interval = interval.value_or(0);
        TRY(read_bool(item, "hidden", group.hidden));
        std::string icon;
        TRY(read_text(item, "icon", icon));
        if (!icon.empty()) group.icon = icon;
        bool include_all = false, include_all_proxies = false;
        TRY(read_bool(item, "include-all", include_all));
        TRY(read_bool(item, "include-all-proxies", include_all_proxies));
        // Either flag appends every configured proxy not yet listed, keeping the written members
        // first: with proxies A, B, C and a written list of B, the result is B, A, C. Other groups
        // are not pulled in.
        if (include_all || include_all_proxies) {
            for (const auto& proxy : config.proxies) {
                if (std::find(group.proxies.begin(), group.proxies.end(), proxy.name) == group.proxies.end()) {
                    group.proxies.push_back(proxy.name);
                }
            }
        }
        if (group.name.empty()) return fail(fmt::format("proxy group[{}]: missing name", i));
        if (group.type.empty()) return fail(fmt::format("proxy group[{}]: missing type", i));
        if (!group_types().contains(group.type)) {
            return fail(fmt::format("proxy group[{}]: unsupport proxy group type: {}", i, group.type));
        }
        // Comes after the expansion above, so `include-all` alone is enough when there are
        // proxies, but fails here when there are none and `use` is empty too.
        if (group.proxies.empty() && group.use.empty()) {
            return fail(fmt::format("proxy group[{}]: `use` or `proxies` missing", i));
        }
        // Needs config.proxy_providers to be filled already, which is why the caller reads
        // provider names before groups.
        for (const auto& provider : group.use) {
            if (!config.proxy_providers.contains(provider)) {
                return fail(fmt::format("proxy group[{}]: proxy provider {} not found", i, provider));
            }
        }
        // Proxies, groups and built-ins share one namespace, so a group may not take a proxy's
        // name either. This keeps member and rule target lookups unambiguous.
        if (!names.insert(group.name).second) {
            return fail(fmt::format("proxy group {}: the duplicate name", group.name));
        }
        config.groups.push_back(std::move(group));
    }
    // Every member must exist, and no group may reach itself through its members.
    for (std::size_t i = 0; i < config.groups.size(); ++i) {
        for (const auto& member : config.groups[i].proxies) {
            if (!names.contains(member)) return fail(fmt::format("proxy group[{}]: '{}' not found", i, member));
        }
    }
    // Holds pointers into config.groups, so the vector must not grow while the search runs.
    std::map<std::string, const GroupDef*> by_name;
    for (const auto& group : config.groups) by_name[group.name] = &group;
    std::map<std::string, int> state;  // 0 unseen, 1 on the path, 2 done
    std::vector<std::string> path;
    // Depth-first walk that returns false on a loop. It must be called with group names only,
    // since by_name[name] would insert a null pointer for any other name and then dereference it.
    // A std::function is used so that the lambda can call itself.
    std::function<bool(const std::string&)> visit = [&](const std::string& name) {
        state[name] = 1;
        path.push_back(name);
        for (const auto& member : by_name[name]->proxies) {
            // Proxies and built-in names have no members and so cannot be part of a loop.
            if (!by_name.contains(member)) continue;
            // A member still on the current path closes a loop. One in state 2 was fully explored
            // before, so two groups sharing a member is fine.
            if (state[member] == 1) return false;
            // Returns without popping, which leaves `path` intact for the error message. With A ->
            // B -> C -> B the path is A, B, C, so it can also hold groups that merely lead to the
            // loop.
            if (state[member] == 0 && !visit(member)) return false;
        }
        path.pop_back();
        state[name] = 2;
        return true;
    };
    for (const auto& group : config.groups) {
        if (state[group.name] == 0 && !visit(group.name)) {
            return fail(fmt::format("loop is detected in ProxyGroup, please check following ProxyGroups: [{}]",
                                    fmt::join(path, " ")));
        }
    }
    return Unit{};
}

// Runs after proxies and groups, when `names` holds every possible target. Rules are stored in the
// order written.
Result<Unit, Error> read_rules(const yaml::Node& root, CoreConfig& config, const std::set<std::string>& names) {
    const yaml::Node* list = root.find("rules");
    if (list == nullptr || list->is_null()) return Unit{};
    if (!list->is_sequence()) return fail(std::string("rules: expected a list"));
    for (std::size_t i = 0; i < list->items().size(); ++i) {
        auto text = list->items()[i].scalar_text();
        if (!text) return fail(fmt::format("rules[{}]: {}", i, text.error().describe()));
        auto rule = parse_rule_line(text.value());
        if (!rule) return fail(fmt::format("rules[{}] [{}] error: {}", i, text.value(), rule.error()));
        // The target lookup is case-sensitive, and SUB-RULE is exempt from it.
        if (rule->type != "SUB-RULE" && !names.contains(rule->target)) {
            return fail(fmt::format("rules[{}] [{}] error: proxy [{}] not found", i, text.value(), rule->target));
        }
        // For this type the payload is the name of a rule provider, so it must be among the keys
        // read earlier.
        if (rule->type == "RULE-SET" && !config.rule_providers.contains(rule->payload)) {
            return fail(fmt::format("rules[{}] [{}] error: rule set [{}] not found", i, text.value(), rule->payload));
        }
        config.rules.push_back(std::move(rule).value());
    }
    return Unit{};
}

// Collects just the keys of the mapping; what each provider contains is not looked at.
Result<Unit, Error> read_provider_names(const yaml::Node& root, const std::string& key, std::set<std::string>& out) {
    const yaml::Node* map = root.find(key);
    if (map == nullptr || map->is_null()) return Unit{};
    if (!map->is_mapping()) return fail(key + ": expected a mapping");
    for (const auto& entry : map->entries()) out.insert(entry.key.text());
    return Unit{};
}

}  // namespace

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:9090" gives host
// "::1" and port 9090. ":9090" gives an empty host.
Result<ListenAddress, std::string> parse_listen_address(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return fail("external-controller: missing port in address " + text);
    ListenAddress out;
    out.host = text.substr(0, colon);
    // The size test also keeps front() and back() from being called on an empty host.
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
        out.host = out.host.substr(1, out.host.size() - 2);
    }
    const std::string port = text.substr(colon + 1);
    // The order matters: with at most five characters, all digits, std::stoul can neither throw
    // nor overflow, and only then is the value compared. "65535" passes, "65536" and "123456" do
    // not.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
        std::stoul(port) > 65535) {
        return fail("external-controller: invalid port in address " + text);
    }
    out.port = static_cast<std::uint16_t>(std::stoul(port));
    return out;
}

// Expects the type in upper case, as parse_rule_line leaves it; a type not in the table comes back
// unchanged.
std::string rule_display_type(const std::string& upper_type) {
    const auto it = rule_types().find(upper_type);
    return it == rule_types().end() ? upper_type : it->second;
}

// Splits "TYPE,payload,target,params..." into its fields. For example "dst-port, 443
// ,Proxy,No-Resolve" gives type DST-PORT, payload 443, target Proxy and the single param
// no-resolve. Whether the target exists is left to read_rules, which knows the names.
Result<RuleDef, std::string> parse_rule_line(const std::string& line) {
    const std::string text = trim(line);
    const auto comma = text.find(',');
    RuleDef rule;
    // Without a comma, substr takes the whole text, so a lone unknown word is reported as an
    // unsupported type and a lone known one as a format error.
    rule.type = upper(trim(text.substr(0, comma)));
    if (!rule_types().contains(rule.type)) return fail("unsupported rule type: " + rule.type);
    if (comma == std::string::npos) return fail(std::string("format invalid"));
    std::string rest = text.substr(comma + 1);
    // MATCH has no payload, so its second field is the target: "MATCH,DIRECT" leaves the payload
    // empty. Anything after a further comma is dropped.
    if (rule.type == "MATCH") {
        const auto next = rest.find(',');
        rule.target = trim(rest.substr(0, next));
        if (rule.target.empty()) return fail(std::string("format invalid"));
        return rule;
    }
    std::size_t payload_end = std::string::npos;
    const std::string after_type = trim(rest);
    // Decided by the opening parenthesis alone, not by the rule type.
    if (after_type.starts_with('(')) {
        // Logic rules carry commas inside their parenthesised payload.
        int depth = 0;
        // Finds the parenthesis that closes the first one. In
        // "((NETWORK,udp),(DST-PORT,53)),Proxy" the depth goes 1, 2, 1, 2, 1, 0, and payload_end
        // lands just past the last parenthesis, leaving ",Proxy".
        for (std::size_t i = 0; i < after_type.size(); ++i) {
            if (after_type[i] == '(') ++depth;
            if (after_type[i] == ')' && --depth == 0) {
                payload_end = i + 1;
                break;
            }
        }
        if (payload_end == std::string::npos) return fail(std::string("format invalid: unbalanced parentheses"));
        rule.payload = after_type.substr(0, payload_end);
        rest = after_type.substr(payload_end);
        // The comma must follow the closing parenthesis directly; even a space between them is a
        // format error.
        if (!rest.starts_with(',')) return fail(std::string("format invalid"));
        rest.erase(0, 1);
    } else {
        // A second comma is required, so "DOMAIN,host" without a target fails here.
        const auto next = rest.find(',');
        if (next == std::string::npos) return fail(std::string("format invalid"));
        rule.payload = trim(rest.substr(0, next));
        rest = rest.substr(next + 1);
    }
    // The first field left is the target and the others are params. An empty rest yields no field
    // at all, so the target stays empty and is refused below.
    std::stringstream parts(rest);
    std::string part;
    bool first = true;
    while (std::getline(parts, part, ',')) {
        if (first) {
            rule.target = trim(part);
            first = false;
        } else {
            // Params are lowered so they can be compared in one spelling; the target keeps its
            // case because names are matched exactly.
            rule.params.push_back(lower(trim(part)));
        }
    }
    if (rule.target.empty()) return fail(std::string("format invalid"));
    return rule;
}

// Stops at the first error, so the order of the reads also decides which of several problems is
// reported. Fields without a key keep the defaults of CoreConfig.
Result<CoreConfig, std::string> parse_config_text(const std::string& text) {
    yaml::ParseOptions options;
    // Lets a text with no document through the parser, so that it gets the same "configuration is
    // empty" error as a bare "---" or a null root.
    options.allow_empty = true;
    auto parsed = yaml::parse(text, options);
    if (!parsed) return fail(parsed.error().describe());
    const yaml::Node& root = parsed.value();
    if (root.is_null()) return fail(std::string("configuration is empty"));
    if (!root.is_mapping()) return fail(std::string("configuration is not a mapping"));

    CoreConfig config;
    std::string controller;
    TRY(read_text(root, "external-controller", controller));
    if (!controller.empty()) {
        auto address = parse_listen_address(controller);
        if (!address) return fail(std::move(address).error());
        config.controller = address.value();
    }
    TRY(read_text(root, "secret", config.secret));
    TRY(read_int(root, "mixed-port", config.mixed_port));
    TRY(read_int(root, "port", config.http_port));
    TRY(read_int(root, "socks-port", config.socks_port));
    TRY(read_bool(root, "allow-lan", config.allow_lan));
    TRY(read_text(root, "bind-address", config.bind_address));
    TRY(read_text(root, "mode", config.mode));
    // Lowered first, so `Rule` is accepted and stored as "rule". The check also runs on the
    // default when the key is absent, so that default must be one of the three modes.
    config.mode = lower(config.mode);
    if (config.mode != "rule" && config.mode != "global" && config.mode != "direct") {
        return fail("mode: invalid mode " + config.mode);
    }
    TRY(read_text(root, "log-level", config.log_level));
    // Unlike the mode, the level is compared as written: `INFO` is refused.
    if (config.log_level != "debug" && config.log_level != "info" && config.log_level != "warning" &&
        config.log_level != "error" && config.log_level != "silent") {
        return fail("log-level: invalid log level " + config.log_level);
    }
    TRY(read_bool(root, "ipv6", config.ipv6));
    TRY(read_bool(root, "unified-delay", config.unified_delay));
    TRY(read_texts(root, "authentication", config.authentication));
    // A colon anywhere is enough. The message leaves the credential out, so it does not end up in
    // output.
    for (const auto& credential : config.authentication) {
        if (credential.find(':') == std::string::npos) return fail(std::string("authentication: expected user:pass"));
    }
    // A `tun` that is not a mapping is skipped without an error, unlike the other sections.
    if (const yaml::Node* tun = root.find("tun"); tun != nullptr && tun->is_mapping()) {
        TRY(read_bool(*tun, "enable", config.tun_enable));
        TRY(read_text(*tun, "stack", config.tun_stack));
    }
    // Both provider sets must be filled before the groups and rules that refer to them are
    // checked.
    TRY(read_provider_names(root, "rule-providers", config.rule_providers));
    TRY(read_provider_names(root, "proxy-providers", config.proxy_providers));

    // The built-in outbounds, which groups and rules may name without defining them. Seeding them
    // here also reserves the names.
    std::set<std::string> names = {"DIRECT", "REJECT", "GLOBAL"};
    TRY(read_proxies(root, config, names));
    TRY(read_groups(root, config, names));
    TRY(read_rules(root, config, names));

    if (const yaml::Node* standin = root.find("x-standin"); standin != nullptr && !standin->is_null()) {
        TRY(read_standin(*standin, config.standin));
    }
    return config;
}

// Reads the whole file in binary mode, so no line-ending conversion happens before the parser sees
// the text.
Result<CoreConfig, std::string> load_config_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Catches a file of zero bytes, for which the streaming above inserts nothing and the buffer
    // stays empty. A file holding just comments passes here and gets parse_config_text's error,
    // which does not name the path.
    if (buffer.str().empty()) return fail(fmt::format("configuration file {} is empty", path));
    return parse_config_text(buffer.str());
}

}  // namespace tavrel::standins::core
