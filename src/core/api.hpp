#pragma once
// The client of the proxy core's HTTP controller on 127.0.0.1: the request builder with the
// bearer secret, the path-segment encoder, and the controller operations the core process and its
// commands use. Every operation blocks for its request (the shared runtime's blocking pool does the
// network work) and never holds a lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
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
inline constexpr std::string_view kDefaultControllerUrl = "http://127.0.0.1:9090";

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

// A plain value: copies share the request settings and keep their own address and secret.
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

}  // namespace tavrel::core
