#include "core/api.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/json.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace tavrel::core {

namespace json = utils::json;
using utils::HttpMethod;
using utils::HttpRequest;

namespace {

constexpr std::string_view kTarget = "brimvale_lib::core::api";

utils::HttpResult send(const HttpRequest& request) {
    return utils::run_blocking([&] { return utils::perform(request); });
}

std::string status_text(long status) {
    auto reason = utils::http_reason_phrase(static_cast<int>(status));
    return reason ? fmt::format("{} {}", status, *reason) : std::to_string(status);
}

}  // namespace

const json::Record<VersionResponse>& VersionResponse::json_record() {
    static const json::Record<VersionResponse> r{"VersionResponse",
                                                 {
                                                     json::field("version", &VersionResponse::version),
                                                     json::field("premium", &VersionResponse::premium),
                                                     json::field("meta", &VersionResponse::meta),
                                                 }};
    return r;
}

const json::Record<DelayHistory>& DelayHistory::json_record() {
    static const json::Record<DelayHistory> r{"DelayHistory",
                                              {
                                                  json::field("time", &DelayHistory::time),
                                                  json::field("delay", &DelayHistory::delay),
                                              }};
    return r;
}

const json::Record<ProxyInfo>& ProxyInfo::json_record() {
    static const json::Record<ProxyInfo> r{"ProxyInfo",
                                           {
                                               json::field("name", &ProxyInfo::name),
                                               json::field("type", &ProxyInfo::type),
                                               json::field("udp", &ProxyInfo::udp),
                                               json::field("xudp", &ProxyInfo::xudp),
                                               json::field("tfo", &ProxyInfo::tfo),
                                               json::field("history", &ProxyInfo::history),
                                               json::field("all", &ProxyInfo::all),
                                               json::field("now", &ProxyInfo::now),
                                               json::field("hidden", &ProxyInfo::hidden),
                                               json::field("icon", &ProxyInfo::icon),
                                           }};
    return r;
}

CoreApiClient CoreApiClient::create(std::string_view base_url, std::optional<std::string> secret) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    static const auto shared_settings = std::make_shared<const Settings>();
    return CoreApiClient(std::string(base_url), std::move(secret), shared_settings);
}

CoreApiClient CoreApiClient::for_port(std::uint16_t port, std::optional<std::string> secret) {
    return create(fmt::format("http://127.0.0.1:{}", port), std::move(secret));
}

HttpRequest CoreApiClient::authorized_request(HttpMethod method, std::string_view path) const {
    HttpRequest r;
    r.method = method;
    r.url = base_url_ + std::string(path);
    r.timeout = settings_->timeout;
    // The controller is on loopback: a proxy from the environment must never see the secret.
    r.proxy = utils::ProxyChoice::none();
    r.follow_redirects = false;
    if (secret_) r.header("Authorization", "Bearer " + *secret_);
    return r;
}

std::string encode_path_segment(std::string_view text) {
    auto unreserved = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~';
    };
    std::string out;
    out.reserve(text.size());
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

AppResult<VersionResponse> health_check(const CoreApiClient& client) {
    HttpRequest request = client.authorized_request(HttpMethod::Get, "/version");
    request.timeout = kHealthCheckTimeout;
    auto response = send(request);
    if (!response.ok()) {
        TLOG_TRACE(kTarget, "Health check request failed: " + response.error().display());
        return fail(AppError::http(response.error().display()));
    }
    if (!response->success()) {
        TLOG_TRACE(kTarget, "Health check returned non-success status: " + status_text(response->status));
        return fail(AppError::core_start_timeout());
    }
    auto decoded = json::read_text<VersionResponse>(response->body);
    if (!decoded.ok()) {
        TLOG_TRACE(kTarget, "Health check response parse failed: " + decoded.error());
        return fail(AppError::http(decoded.error()));
    }
    return std::move(decoded).value();
}

AppResult<Unit> reload_core_config(const CoreApiClient& client, std::string_view path, bool force) {
    nlohmann::ordered_json body;
    body["path"] = std::string(path);
    body["payload"] = "";
    HttpRequest request = client.authorized_request(HttpMethod::Put, force ? "/configs?force=true" : "/configs");
    request.body = json::dump(body);
    request.header("Content-Type", "application/json");
    auto response = send(request);
    if (!response.ok()) return fail(AppError::http(response.error().display()));
    if (response->success()) return Unit{};
    return fail(AppError::validation("config", response->body));
}

AppResult<ProxyInfo> get_core_proxy(const CoreApiClient& client, std::string_view name) {
    auto response = send(client.authorized_request(HttpMethod::Get, "/proxies/" + encode_path_segment(name)));
    if (!response.ok()) return fail(AppError::http(response.error().display()));
    if (response->status == 404) return fail(AppError::network(std::string(name)));
    auto decoded = json::read_text<ProxyInfo>(response->body);
    if (!decoded.ok()) return fail(AppError::http(decoded.error()));
    return std::move(decoded).value();
}

}  // namespace tavrel::core
