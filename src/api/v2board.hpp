#pragma once
// The V2Board panel client: the one road every panel request takes.
//
//     auto client = panel.client();                   // "E_API_NOT_INIT" before init_oss_config
//     if (!client.ok()) return reject(client.error());
//     PanelRequest req = PanelRequest::get("/user/plan/fetch").with_auth(creds.auth_data);
//     req.fallback = "获取套餐列表失败";
//     AppResult<std::vector<Plan>> plans = client->fetch_records<Plan>(req, "解析套餐列表失败: ");
//
// A request goes: join_api_url -> headers (User-Agent, Authorization = auth_data verbatim for
// "/user/" paths, Content-Type for POST, Accept-Language for sign-in) -> send with the client's
// time limit and body-size limit (http/https only, TLS verified, at most 10 redirects, the
// Authorization header never follows a redirect to another host, a header value with a control
// character refused before sending) -> the whole body parsed as JSON (before the status is looked
// at) -> the status mapping of the request's family -> the envelope test (2xx, an object, "data").
//
// Status mapping families (`PanelRequest::mapping`):
//   Shared      - 401 -> E4005; the real panel's 403 "未登录或登陆已过期" -> E4005 as well (V2Board
//                 never answers 401 for an expired or unknown sign-in); other 403 -> E4004 with the
//                 message; 5xx -> E4003 "服务器错误: " + message. Transport failures are
//                 classified (E4006 time limit, E4003 "无法连接到服务器", E4003 with the text).
//   SessionOnly - only the session rejection (401, the 403 form) -> E4005; transport as Own.
//   Own         - no status mapping; transport and decoding failures -> E4003 with the text.
// A refusal (the envelope test fails) is `refusal_kind` (E4004 unless the command says
// otherwise) carrying the reply's "message", or `fallback`; a 422 whose message is Laravel's
// generic "The given data was invalid." carries the first text of its "errors" instead.
//
// E4005 is the signal for the session-expiry steps (api/session.hpp); this layer only returns it.
// No log line or error text of this layer holds auth_data or the token; URLs are logged without
// their query.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/v2board_records.hpp"
#include "error.hpp"
#include "shell/shell.hpp"
#include "utils/http.hpp"
#include "utils/log_targets.hpp"
#include "utils/result.hpp"

namespace tavrel::api {

class PanelState;

inline constexpr std::string_view kV2boardTarget = utils::log_target::kApiV2board;
// What the real panel answers, with 403, for a missing, unknown or expired sign-in.
inline constexpr std::string_view kPanelSessionRejected = "未登录或登陆已过期";
// Laravel 8's top-level text of every validation failure (422).
inline constexpr std::string_view kPanelValidationMessage = "The given data was invalid.";

// The panel address in use: the base address the remote-configuration start chose and the
// panel's API path prefix.
struct ApiAddress {
    std::string best_api;
    std::string api_path;
    bool operator==(const ApiAddress&) const = default;
};

// base without every trailing "/", "/", api_path without leading/trailing "/", then `path`.
// An empty api_path gives a single "/" (never two).
std::string join_api_url(const ApiAddress& address, std::string_view path);

enum class StatusMapping : std::uint8_t { Shared, SessionOnly, Own };

struct PanelRequest {
    utils::HttpMethod method = utils::HttpMethod::Get;
    std::string path;                            // "/user/info", may carry a query
    std::optional<nlohmann::ordered_json> body;  // POST: a JSON object
    std::optional<std::string> auth_data;        // set for "/user/" requests
    bool sign_in_language = false;               // Accept-Language "zh-CN,zh;q=0.9" (sign-in)
    StatusMapping mapping = StatusMapping::Shared;
    std::string fallback = "请求失败";  // refusal text when the reply has no "message"
    AppError::Kind refusal_kind = AppError::Kind::Api;

    static PanelRequest get(std::string path) {
        PanelRequest r;
        r.path = std::move(path);
        return r;
    }
    static PanelRequest post(std::string path, nlohmann::ordered_json body) {
        PanelRequest r;
        r.method = utils::HttpMethod::Post;
        r.path = std::move(path);
        r.body = std::move(body);
        return r;
    }
    PanelRequest&& with_auth(std::string auth) && {
        auth_data = std::move(auth);
        return std::move(*this);
    }
    PanelRequest&& with_fallback(std::string text) && {
        fallback = std::move(text);
        return std::move(*this);
    }
    PanelRequest&& with_mapping(StatusMapping m) && {
        mapping = m;
        return std::move(*this);
    }
};

// A reply that passed transport, decoding and the status mapping.
struct PanelReply {
    long status = 0;
    nlohmann::ordered_json body;
    utils::HttpHeaders headers;

    bool success() const { return status >= 200 && status < 300; }
};

// Where an exchange stopped before the reply could be judged: the send (no reply) or the reading
// of its body as JSON.
struct ExchangeFailure {
    enum class Step : std::uint8_t { Send, Decode };
    Step step = Step::Send;
    utils::HttpError error;
};

// The panel's 12-byte User-Agent.
std::string panel_user_agent();

// One command's panel client (never shared between commands).
class PanelClient {
public:
    PanelClient(ApiAddress address, std::chrono::seconds timeout);

    const ApiAddress& address() const { return address_; }
    std::uint64_t timeout_secs() const { return static_cast<std::uint64_t>(timeout_.count()); }
    // Replies larger than this fail (E4003) instead of filling memory.
    std::size_t max_body_bytes = 16u << 20;

    std::string url(std::string_view path) const { return join_api_url(address_, path); }

    // The HTTP request for `request` with every header and limit, for callers that need the raw
    // reply (the subscription download).
    utils::HttpRequest http_request(const PanelRequest& request) const;

    // Send, decode, map the status by the request's family.
    AppResult<PanelReply> send(const PanelRequest& request) const;
    // Send and decode only (no status mapping); transport and decoding failures classified as the
    // shared family does when `classify`, else E4003 with the client's text.
    AppResult<PanelReply> exchange(const PanelRequest& request, bool classify) const;
    // Send and decode, the failure told by its step (sign-in words each step its own way).
    Result<PanelReply, ExchangeFailure> transfer(const PanelRequest& request) const;
    // send + the envelope test: the "data" value.
    AppResult<nlohmann::ordered_json> fetch_data(const PanelRequest& request) const;
    // fetch_data + reading "data" as a record (E5001 `parse_prefix` + reader's text on failure).
    template <class T>
    AppResult<T> fetch_record(const PanelRequest& request, std::string_view parse_prefix) const {
        auto data = fetch_data(request);
        if (!data.ok()) return fail(std::move(data).error());
        auto rec = read_json<T>(data.value());
        if (!rec.ok()) return fail(AppError::config_parse(std::string(parse_prefix) + rec.error()));
        return std::move(rec).value();
    }
    template <class T>
    AppResult<std::vector<T>> fetch_records(const PanelRequest& request, std::string_view parse_prefix) const {
        return fetch_record<std::vector<T>>(request, parse_prefix);
    }

private:
    ApiAddress address_;
    std::chrono::seconds timeout_;
};

// ---- the mapping steps, also usable on their own ---------------------------------------------

// Transport failures: E4006 (time limit), E4003 "无法连接到服务器" (no connection), else E4003
// with the client's text. Logs one WARN line.
AppError classify_request_error(const utils::HttpError& error);
// Shared family: E4005 / E4004 / E4003 by status, or nothing. Logs one line per error.
std::optional<AppError> map_api_status_error(long status, const nlohmann::ordered_json& body);
// True for 401 and for the real panel's 403 "未登录或登陆已过期".
bool is_session_rejection(long status, const nlohmann::ordered_json& body);
// The text a refusal shows: "message" (or, for a generic 422, the first text of "errors"), else
// `fallback`.
std::string refusal_message(long status, const nlohmann::ordered_json& body, std::string_view fallback);
// The envelope test: "data" (moved out of `body`), or `kind` carrying the refusal message.
AppResult<nlohmann::ordered_json> read_panel_reply(long status, nlohmann::ordered_json body, std::string_view fallback,
                                                   AppError::Kind kind = AppError::Kind::Api);

// ---- the account fetches ---------------------------------------------------------------------

// GET /user/getSubscribe merged with GET /user/info into the page's User.
AppResult<User> fetch_subscribe(const PanelClient& client, const std::string& auth_data);
// GET /user/info, read strictly (E5001 "解析用户信息失败: ...").
AppResult<UserInfo> fetch_user_info(const PanelClient& client, const std::string& auth_data);

// The member texts of a sign-in / registration reply's "data" (E4004 with the fixed texts).
AppResult<std::string> login_token_or_error(const nlohmann::ordered_json& data);
AppResult<std::string> login_auth_data_or_error(const nlohmann::ordered_json& data);
AppResult<std::string> register_token_or_error(const nlohmann::ordered_json& data);
AppResult<std::string> register_auth_data_or_error(const nlohmann::ordered_json& data);

// GET /user/invite/fetch with its own failure rule (never a session expiry): InviteData, or the
// request's failure or the panel's refusal (E4003 with its message) as an AppError.
AppResult<InviteData> fetch_invite_info(const PanelClient& client, const std::string& auth_data);
// GET /user/stat/getTrafficLog: the list (empty when the reply is unusable) or a failure text:
// plain before the request, the CommandError JSON after it; a rejected session runs the
// session-expiry steps first (on `panel`, whose address the request goes to).
Result<std::vector<TrafficLog>, std::string> fetch_traffic_log(PanelState& panel);

}  // namespace tavrel::api
