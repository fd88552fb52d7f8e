#pragma once
// The part of a mihomo configuration file that the stand-in acts on, read and checked the way
// mihomo checks it (unknown proxy types, duplicate names, missing group members and rule targets,
// group loops), plus the stand-in's own `x-standin:` section.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace tavrel::standins::core {

// host:port from `external-controller`; the host is only reported, the stand-in binds 127.0.0.1.
struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};

struct ProxyDef {
    std::string name;
    std::string type;  // the file's spelling, lower case: ss, vmess, trojan, ...
    bool udp = false;
};

struct GroupDef {
    std::string name;
    std::string type;  // select, url-test, fallback, load-balance, relay
    std::vector<std::string> proxies;
    std::vector<std::string> use;  // proxy providers (never fetched by the stand-in)
    std::string url;
    std::uint32_t interval = 0;
    bool hidden = false;
    std::optional<std::string> icon;
};

struct RuleDef {
    std::string type;                 // upper case as written: DOMAIN-SUFFIX, MATCH, ...
    std::string payload;              // empty for MATCH
    std::string target;               // proxy or group name
    std::vector<std::string> params;  // no-resolve, src, ...
};

// A scripted delay-test outcome for one node.
struct DelayScript {
    enum class Kind { extra, timeout, error };
    Kind kind = Kind::extra;
    std::uint32_t ms = 0;  // extra milliseconds for Kind::extra
};

// Behaviour knobs of the stand-in (the `x-standin:` section); see README.md.
struct StandinKnobs {
    std::uint32_t start_delay_ms = 0;
    bool never_ready = false;
    std::optional<std::uint32_t> exit_after_ms;
    int exit_code = 0;
    std::map<std::string, DelayScript> delays;
    std::string version;
    // Off by default: the proxy refuses destinations off this machine and delay tests to such
    // addresses are simulated, so no test or demo sends traffic out on its own.
    bool allow_remote = false;
    // A file (relative to the home folder) that gets one line per controller request:
    // "METHOD target status".
    std::string request_log;
    // Answer DELETE /connections/<id> for an id that is not open with 404 (mihomo answers 204).
    bool unknown_connection_404 = false;
    // A file that gets one line per applied PUT /configs ("force <path>" or "plain <path>"), so a
    // test can count the reloads it caused.
    std::string reload_log;
};

struct CoreConfig {
    std::optional<ListenAddress> controller;
    std::string secret;
    std::optional<std::uint16_t> mixed_port;
    std::optional<std::uint16_t> http_port;
    std::optional<std::uint16_t> socks_port;
    bool allow_lan = false;
    std::string bind_address = "*";
    std::string mode = "rule";
    std::string log_level = "info";
    bool ipv6 = true;
    bool unified_delay = false;
    std::vector<std::string> authentication;  // "user:pass"
    bool tun_enable = false;
    std::string tun_stack = "gvisor";
    std::vector<ProxyDef> proxies;
    std::vector<GroupDef> groups;
    std::vector<RuleDef> rules;
    std::set<std::string> rule_providers;
    std::set<std::string> proxy_providers;
    StandinKnobs standin;
};

// The version text reported when the file does not set `x-standin: version:`.
inline constexpr const char* kDefaultVersion = "v1.19.0-tavrel-standin";

// Reads and checks a configuration text; the error is mihomo-like prose for the log and for
// the controller's {"message": ...}.
Result<CoreConfig, std::string> parse_config_text(const std::string& text);
Result<CoreConfig, std::string> load_config_file(const std::string& path);

// "host:port" as `external-controller` and -ext-ctl give it.
Result<ListenAddress, std::string> parse_listen_address(const std::string& text);

// Splits one rule line ("DOMAIN-SUFFIX,example.com,Proxy", "MATCH,DIRECT",
// "AND,((DOMAIN,a),(NETWORK,TCP)),Proxy"); the error names what is wrong.
Result<RuleDef, std::string> parse_rule_line(const std::string& line);

// mihomo's display spelling of a rule type ("DOMAIN-SUFFIX" -> "DomainSuffix").
std::string rule_display_type(const std::string& upper_type);

}  // namespace tavrel::standins::core
