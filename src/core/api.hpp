#pragma once
// The client of the proxy core's HTTP controller on 127.0.0.1: the request builder with the
// bearer secret, the path-segment encoder, and the controller operations the core process and its
// commands use. Every operation blocks for its request (the shared runtime's blocking pool does the
// network work) and never holds a lock.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "ports.hpp"
#include "utils/http.hpp"

namespace tavrel::utils::json {
template <class R>
class Record;
}  // namespace tavrel::utils::json

namespace tavrel::core {

// Per-request time limit of every controller request but the health check.
inline constexpr std::chrono::milliseconds kControllerTimeout{10000};
// The health check's own limit, so a hanging controller costs little per readiness attempt.
inline constexpr std::chrono::milliseconds kHealthCheckTimeout{3000};
inline const std::string kDefaultControllerUrl = "http://127.0.0.1:" + std::to_string(kDefaultControllerPort);

// The reply of GET /version.
struct VersionResponse {
    std::string version;
    std::optional<bool> premium;
    std::optional<bool> meta;

    bool operator==(const VersionResponse&) const = default;
    static const utils::json::Record<VersionResponse>& json_record();
};

// One recorded delay test of a proxy.
struct DelayHistory {
    std::string time;
    std::uint32_t delay = 0;

    bool operator==(const DelayHistory&) const = default;
    static const utils::json::Record<DelayHistory>& json_record();
};

// The controller's record of one proxy or group.
struct ProxyInfo {
    std::string name;
    std::string type;
    std::optional<bool> udp;
    std::optional<bool> xudp;
    std::optional<bool> tfo;
    std::vector<DelayHistory> history;
    std::optional<std::vector<std::string>> all;
    std::optional<std::string> now;
    std::optional<bool> hidden;
    std::optional<std::string> icon;

    bool operator==(const ProxyInfo&) const = default;
    static const utils::json::Record<ProxyInfo>& json_record();
};

// The controller's listing: every proxy and group by name.
struct ProxiesResponse {
    std::map<std::string, ProxyInfo> proxies;

    bool operator==(const ProxiesResponse&) const = default;
    static const utils::json::Record<ProxiesResponse>& json_record();
};

// The reply of a delay test.
struct DelayResponse {
    std::uint32_t delay = 0;

    bool operator==(const DelayResponse&) const = default;
    static const utils::json::Record<DelayResponse>& json_record();
};

// Addresses, ports, host and process of one connection. The ports are texts, as the controller
// sends them.
struct ConnectionMetadata {
    std::string network;
    std::string type;
    std::string source_ip;
    std::string destination_ip;
    std::string source_port;
    std::string destination_port;
    std::string host;
    std::string dns_mode;
    std::optional<std::string> process_path;
    std::optional<std::string> process;
    std::optional<std::string> special_proxy;

    bool operator==(const ConnectionMetadata&) const = default;
    static const utils::json::Record<ConnectionMetadata>& json_record();
};

struct Connection {
    std::string id;
    ConnectionMetadata metadata;
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
    std::string start;
    std::vector<std::string> chains;
    std::string rule;
    std::string rule_payload;

    bool operator==(const Connection&) const = default;
    static const utils::json::Record<Connection>& json_record();
};

// The reply of GET /connections: the running totals and the open connections (absent when the
// controller sends null or nothing, which it does when none is open).
struct ConnectionsResponse {
    std::uint64_t download_total = 0;
    std::uint64_t upload_total = 0;
    std::optional<std::vector<Connection>> connections;
    std::optional<std::uint64_t> memory;

    std::size_t count() const { return connections ? connections->size() : 0; }
    bool operator==(const ConnectionsResponse&) const = default;
    static const utils::json::Record<ConnectionsResponse>& json_record();
};

// The reply of GET /configs; every field optional.
struct ConfigResponse {
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> socks_port;
    std::optional<std::uint16_t> redir_port;
    std::optional<std::uint16_t> tproxy_port;
    std::optional<std::uint16_t> mixed_port;
    std::optional<bool> allow_lan;
    std::optional<std::string> bind_address;
    std::optional<std::string> mode;
    std::optional<std::string> log_level;
    std::optional<bool> ipv6;

    bool operator==(const ConfigResponse&) const = default;
    static const utils::json::Record<ConfigResponse>& json_record();
};

struct Rule {
    std::string type;
    std::string payload;
    std::string proxy;
    std::optional<std::int32_t> size;

    bool operator==(const Rule&) const = default;
    static const utils::json::Record<Rule>& json_record();
};

// The reply of GET /rules.
struct RulesResponse {
    std::vector<Rule> rules;

    bool operator==(const RulesResponse&) const = default;
    static const utils::json::Record<RulesResponse>& json_record();
};

// A plain value: copies share the request settings and the pool of kept-alive connections, and keep
// their own address and secret.
class CoreApiClient {
public:
    // Every trailing "/" of `base_url` is dropped; an empty secret is still a secret.
    static CoreApiClient create(std::string_view base_url, std::optional<std::string> secret);
    // The client for "http://127.0.0.1:<port>".
    static CoreApiClient for_port(std::uint16_t port, std::optional<std::string> secret);

    const std::string& base_url() const { return base_url_; }
    const std::optional<std::string>& secret() const { return secret_; }
    bool has_secret() const { return secret_.has_value(); }

    // base_url followed by `path` (which starts with "/" and may carry a query), the bearer
    // header when a secret is held, nothing else. The caller adds a body and sends.
    utils::HttpRequest authorized_request(utils::HttpMethod method, std::string_view path) const;

private:
    struct Settings {
        std::chrono::milliseconds timeout = kControllerTimeout;
        std::shared_ptr<utils::HttpConnectionPool> pool;
    };
    CoreApiClient(std::string base_url, std::optional<std::string> secret, std::shared_ptr<const Settings> settings)
        : base_url_(std::move(base_url)), secret_(std::move(secret)), settings_(std::move(settings)) {}

    std::string base_url_;
    std::optional<std::string> secret_;
    std::shared_ptr<const Settings> settings_;
};

// One controller path segment, percent-encoded: A-Z a-z 0-9 - . _ ~ kept, every other byte as
// "%" and two upper-case hex digits.
std::string encode_path_segment(std::string_view text);

// GET /version within kHealthCheckTimeout: the reply, E4003 for a transport or decoding failure,
// E3002 for a status outside 200-299 (the body is not read).
AppResult<VersionResponse> health_check(const CoreApiClient& client);

// PUT /configs (or /configs?force=true) with {"path": path, "payload": ""}: E4003 when no answer
// comes, E5002 with field path "config" and the reply body for a status outside 200-299.
AppResult<Unit> reload_core_config(const CoreApiClient& client, std::string_view path, bool force);

// GET /proxies/<encoded name>: E4001 carrying the name as given for 404, E4003 for any other
// failure, decoding included.
AppResult<ProxyInfo> get_core_proxy(const CoreApiClient& client, std::string_view name);

// GET /connections, decoded whatever the status: E4003 for a transport or decoding failure.
AppResult<ConnectionsResponse> get_connections(const CoreApiClient& client);
// The (upload, download) totals of the snapshot.
AppResult<std::pair<std::uint64_t, std::uint64_t>> get_traffic_totals(const CoreApiClient& client);
// GET /configs, decoded whatever the status.
AppResult<ConfigResponse> get_core_config(const CoreApiClient& client);
// GET /rules, decoded whatever the status.
AppResult<RulesResponse> get_rules(const CoreApiClient& client);
// GET /proxies, decoded whatever the status.
AppResult<ProxiesResponse> fetch_core_proxies(const CoreApiClient& client);

// PUT /proxies/<encoded group> {"name": proxy}: E4003 when no answer comes, E3003
// "选择代理失败: <status> - <body>" for a status outside 200-299.
AppResult<Unit> select_core_proxy(const CoreApiClient& client, std::string_view group, std::string_view proxy);

// The largest timeout the core accepts for a delay test (it reads the number as 16 bits signed).
inline constexpr std::uint32_t kMaxDelayTimeoutMs = 32767;

// The delay test's request: GET /proxies/<name>/delay?url=<url>&timeout=<ms>, the timeout clamped
// to kMaxDelayTimeoutMs, its own time limit the timeout plus one second.
utils::HttpRequest delay_request(const CoreApiClient& client, std::string_view name, std::string_view url,
                                 std::uint32_t timeout_ms);
// The answer to a delay request: the delay; E3002 for 504, E4001 carrying `name` for any other
// status outside 200-299, E4003 for a transport or decoding failure.
AppResult<std::uint32_t> delay_result(const utils::HttpResult& response, std::string_view name);
AppResult<std::uint32_t> get_proxy_delay(const CoreApiClient& client, std::string_view name, std::string_view url,
                                         std::uint32_t timeout_ms);

// DELETE /connections/<encoded id>: E4003 when no answer comes, E3003 "关闭连接失败: <status>" for
// a status outside 200-299.
AppResult<Unit> close_core_connection(const CoreApiClient& client, std::string_view id);
// DELETE /connections: E4003, or E3003 "关闭所有连接失败: <status>".
AppResult<Unit> close_all_core_connections(const CoreApiClient& client);

// "404 Not Found"; "<unknown status code>" in place of an unregistered code's phrase.
std::string status_line(long status);
// A reply body as UTF-8 text, decoded with the charset its content type names (UTF-8 when it names
// none); undecodable bytes become U+FFFD.
std::string body_text(const utils::HttpResponse& response);

}  // namespace tavrel::core
