/*
 * Sends requests to the panel and turns its replies into records or errors. A request passes
 * through layers: transfer() performs it and decodes the JSON, exchange() turns transport failures
 * into application errors, send() applies the request's status mapping, and fetch_data() takes out
 * the "data" member or builds a refusal. The account fetches enter at the layer whose error
 * handling they need: fetch_invite_info stops at send() and fetch_traffic_log at exchange(), as
 * both read the status themselves. A status that the mapping lets through is still checked for 2xx
 * before its data is used.
 */
#include "api/v2board.hpp"

#include "app_info.hpp"

#include <fmt/format.h>

#include "api/panel_state.hpp"
#include "api/session.hpp"
#include "auth/credentials.hpp"
#include "utils/json_external.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace tavrel::api {

namespace {

using nlohmann::ordered_json;

// Text for log lines: 404 becomes "404 Not Found", and a status without a known phrase keeps its
// number beside the placeholder.
std::string status_text(long status) {
    auto phrase = utils::http_reason_phrase(static_cast<int>(status));
    return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

// The message member when it is a JSON string.
std::optional<std::string> message_of(const ordered_json& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("message");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

AppError http_error(std::string text) { return AppError::http(std::move(text)); }

// The body as JSON, or the decoding failure as the client's kind of error.
// A reply nested past the bound is refused before any tree is built.
Result<ordered_json, utils::HttpError> decode(const std::string& body) {
    auto parsed = utils::json::parse_external_ordered(body);
    if (!parsed.ok())
        return fail(utils::HttpError{utils::HttpError::Kind::Other, "error decoding response body: " + parsed.error()});
    return std::move(parsed).value();
}

}  // namespace

// Exactly one slash ends up between the parts, however the address and path were written: "base/",
// "/api/v1/" and "/user/info" give "base/api/v1/user/info". An empty API path drops out whole,
// giving "base/user/info".
std::string join_api_url(const ApiAddress& address, std::string_view path) {
    std::string_view base = address.best_api;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string_view api = address.api_path;
    while (!api.empty() && api.front() == '/') api.remove_prefix(1);
    while (!api.empty() && api.back() == '/') api.remove_suffix(1);
    std::string url(base);
    if (!api.empty()) {
        url += '/';
        url += api;
    }
    // Only a missing slash is added; leading slashes already in the path are kept as they are.
    if (path.empty() || path.front() != '/') url += '/';
    url += path;
    return url;
}

std::string panel_user_agent() {
    // 12 bytes: the product and its version.
    return std::string(kProductName) + "/" + std::string(kAppVersion);
}

PanelClient::PanelClient(ApiAddress address, std::chrono::seconds timeout)
    : address_(std::move(address)), timeout_(timeout) {}

utils::HttpRequest PanelClient::http_request(const PanelRequest& request) const {
    utils::HttpRequest r;
    r.method = request.method;
    r.url = url(request.path);
    r.timeout = timeout_;
    // Connecting may take 10 s at most and never longer than the whole request: a 15 s limit gives
    // 10 s here, a 5 s limit gives 5 s.
    r.connect_timeout = std::min<std::chrono::milliseconds>(timeout_, std::chrono::seconds(10));
    r.user_agent = panel_user_agent();
    r.proxy = utils::ProxyChoice::environment();
    r.max_body_bytes = max_body_bytes;
    // The saved value is sent as it stands, with no scheme word such as "Bearer" put before it.
    if (request.auth_data) r.header("Authorization", *request.auth_data);
    // A body is sent with POST only; a POST request without one still sends the empty object "{}".
    if (request.method == utils::HttpMethod::Post) {
        r.header("Content-Type", "application/json; charset=utf-8");
        // Keys in alphabetical order, as the panel's request bodies are written.
        const nlohmann::json sorted = request.body ? nlohmann::json(*request.body) : nlohmann::json::object();
        // With the replace handler, bytes that are not valid UTF-8 go out as U+FFFD; the default
        // handler would throw from dump() instead.
        r.body = sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // A sign-in, registration or password reset form never follows a redirect to another host.
        r.credentials = sorted.contains("password");
    }
    if (request.sign_in_language) r.header("Accept-Language", "zh-CN,zh;q=0.9");
    return r;
}

// An HTTP error status is no failure at this layer and travels on in the reply. The body is
// decoded before anyone looks at the status, so a 502 carrying an HTML page ends as a Decode
// failure and never reaches the status mapping.
Result<PanelReply, ExchangeFailure> PanelClient::transfer(const PanelRequest& request) const {
    const utils::HttpRequest http = http_request(request);
    utils::HttpResult sent = utils::run_blocking([&] { return utils::perform(http); });
    if (!sent.ok()) return fail(ExchangeFailure{ExchangeFailure::Step::Send, std::move(sent).error()});
    auto body = decode(sent->body);
    if (!body.ok()) return fail(ExchangeFailure{ExchangeFailure::Step::Decode, std::move(body).error()});
    return PanelReply{sent->status, std::move(body).value(), std::move(sent->headers)};
}

// With `classify`, timeouts and connection failures get their own errors and a log line; without
// it, each failure becomes an HTTP error with the transport's own text. Whether sending or
// decoding failed is not passed on.
AppResult<PanelReply> PanelClient::exchange(const PanelRequest& request, bool classify) const {
    auto reply = transfer(request);
    if (!reply.ok()) {
        const utils::HttpError& e = reply.error().error;
        return fail(classify ? classify_request_error(e) : http_error(e.display()));
    }
    return std::move(reply).value();
}

AppResult<PanelReply> PanelClient::send(const PanelRequest& request) const {
    // Only the shared mapping classifies transport failures; the other two report the raw text.
    auto exchanged = exchange(request, request.mapping == StatusMapping::Shared);
    if (!exchanged.ok()) return exchanged;
    PanelReply reply = std::move(exchanged).value();
    switch (request.mapping) {
        case StatusMapping::Shared:
            // A status such as 404 or 422 yields no error here and returns as a normal reply, so
            // the caller still has to check for 2xx.
            if (auto e = map_api_status_error(reply.status, reply.body)) return fail(std::move(*e));
            break;
        // Nothing but a rejected sign-in is an error in this mode; even a 500 is returned as a
        // reply.
        case StatusMapping::SessionOnly:
            if (is_session_rejection(reply.status, reply.body)) {
                TLOG_WARN(kV2boardTarget, fmt::format("[API] Token expired ({}): {}", reply.status,
                                                      message_of(reply.body).value_or("请求失败")));
                return fail(AppError::session_expired());
            }
            break;
        case StatusMapping::Own: break;
    }
    return reply;
}

// For a 200 with {"data": {"id": 1}} the result is {"id": 1}. Statuses the mapping let through
// become refusals of the request's own kind, with its fallback text when the panel gives no
// message.
AppResult<ordered_json> PanelClient::fetch_data(const PanelRequest& request) const {
    auto reply = send(request);
    if (!reply.ok()) return fail(std::move(reply).error());
    return read_panel_reply(reply->status, std::move(reply->body), request.fallback, request.refusal_kind);
}

// Decoding failures carry the kind Other, so they pass both tests below and keep their "error
// decoding response body" text.
AppError classify_request_error(const utils::HttpError& error) {
    using Kind = utils::HttpError::Kind;
    if (error.kind == Kind::Timeout) {
        TLOG_WARN(kV2boardTarget, fmt::format("[API] Request timeout: {}", error.display()));
        return AppError::timeout();
    }
    if (error.kind == Kind::Connect || error.kind == Kind::Tls) {
        TLOG_WARN(kV2boardTarget, fmt::format("[API] Connection error: {}", error.display()));
        // The caller gets a fixed text; the transport's detail is only in the log line above.
        return http_error("无法连接到服务器");
    }
    TLOG_WARN(kV2boardTarget, fmt::format("[API] Request error: {}", error.display()));
    return http_error(error.display());
}

bool is_session_rejection(long status, const ordered_json& body) {
    // A 403 counts only when its message equals the panel's text exactly. A missing message is an
    // empty optional, which equals no text, so an ordinary 403 does not end the session.
    return status == 401 || (status == 403 && message_of(body) == kPanelSessionRejected);
}

std::optional<AppError> map_api_status_error(long status, const ordered_json& body) {
    const std::string message = message_of(body).value_or("请求失败");
    // Must come before the plain 403 test, which would otherwise report a rejected sign-in as an
    // ordinary API error and the expiry steps would not run.
    if (is_session_rejection(status, body)) {
        TLOG_WARN(kV2boardTarget, fmt::format("[API] Token expired ({}): {}", status, message));
        return AppError::session_expired();
    }
    if (status == 403) {
        TLOG_WARN(kV2boardTarget, fmt::format("[API] Forbidden (403): {}", message));
        return AppError::api(message);
    }
    if (status >= 500 && status <= 599) {
        TLOG_ERROR(kV2boardTarget, fmt::format("[API] Server error ({}): {}", status, message));
        return http_error("服务器错误: " + message);
    }
    // Everything else, 2xx as well as 404 or 422, is left to the caller, which can build a more
    // exact refusal from the body.
    return std::nullopt;
}

// Picks the most useful text: for a 422 with the generic validation message and "errors":
// {"email": ["taken"]} the result is "taken". When no field offers a text, the generic message
// itself is used, and the fallback only when there is no message at all.
std::string refusal_message(long status, const ordered_json& body, std::string_view fallback) {
    auto message = message_of(body);
    if (status == 422 && message == kPanelValidationMessage) {
        // Laravel puts the reason a person can act on into "errors": {"field": ["text", ...]}.
        auto errors = body.find("errors");
        // The message matched, so the body is known to be an object and `errors` can be compared
        // with its end.
        if (errors != body.end() && errors->is_object()) {
            // The ordered JSON type keeps the order of the reply, so the first field the panel
            // listed with a usable text wins.
            for (const auto& [field, texts] : errors->items()) {
                (void)field;
                // An empty list, or one that starts with something other than text, is passed over
                // and the next field is tried.
                if (texts.is_array() && !texts.empty() && texts.front().is_string())
                    return texts.front().get<std::string>();
                if (texts.is_string()) return texts.get<std::string>();
            }
        }
    }
    return message ? *message : std::string(fallback);
}

// Takes the body by value so that "data" can be moved out instead of copied; callers move their
// reply in.
AppResult<ordered_json> read_panel_reply(long status, ordered_json body, std::string_view fallback,
                                         AppError::Kind kind) {
    if (status >= 200 && status < 300 && body.is_object()) {
        auto it = body.find("data");
        // Presence is all that counts: "data": null is a success holding JSON null, so callers
        // must check the type themselves.
        if (it != body.end()) return std::move(*it);
    }
    // Also reached by a 2xx reply that has no "data" or is not an object.
    return fail(AppError::make(kind, refusal_message(status, body, fallback)));
}

// ---- account fetches -------------------------------------------------------------------------

namespace {

// Missing, null and non-text members all read as the empty text.
std::string text_or_empty(const ordered_json& data, const char* key) {
    if (!data.is_object()) return {};
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads whole numbers only; a missing member, text, a fraction or even 5.0 gives nothing.
std::optional<std::int64_t> int_of(const ordered_json& data, const char* key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end()) return std::nullopt;
    // is_number_integer() is true for unsigned values too, hence the second test. The parser
    // stores non-negative numbers as unsigned, so this branch mainly serves negative ones.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    // The bound keeps the cast from wrapping: 9223372036854775807 is accepted, one more gives
    // nothing.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return std::nullopt;
}

// Unlike text_or_empty, this keeps an absent member apart from one that is present but empty.
std::optional<std::string> opt_text_of(const ordered_json& data, const char* key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Fails on an absent or non-text member; an empty text is still returned as a success.
AppResult<std::string> member_text(const ordered_json& data, const char* key, const char* missing) {
    if (data.is_object()) {
        auto it = data.find(key);
        if (it != data.end() && it->is_string()) return it->get<std::string>();
    }
    return fail(AppError::api(missing));
}

}  // namespace

AppResult<UserInfo> fetch_user_info(const PanelClient& client, const std::string& auth_data) {
    return client.fetch_record<UserInfo>(
        PanelRequest::get("/user/info").with_auth(auth_data).with_fallback("获取用户信息失败"), "解析用户信息失败: ");
}

// Builds one User from two requests made in turn: the subscription gives traffic, expiry and
// links, the account record gives plan id, balances, uuid and the ban flag. Either request failing
// fails the whole call, but a missing member of the subscription does not.
AppResult<User> fetch_subscribe(const PanelClient& client, const std::string& auth_data) {
    auto data = client.fetch_data(
        PanelRequest::get("/user/getSubscribe").with_auth(auth_data).with_fallback("获取订阅信息失败"));
    if (!data.ok()) return fail(std::move(data).error());
    const ordered_json& d = data.value();

    User user;
    user.email = text_or_empty(d, "email");
    // Missing traffic figures count as 0, while the expiry and reset day below stay empty, so an
    // absent expiry is not mistaken for the timestamp 0.
    user.transfer_enable = int_of(d, "transfer_enable").value_or(0);
    user.upload_traffic = int_of(d, "u").value_or(0);
    user.download_traffic = int_of(d, "d").value_or(0);
    user.expired_at = int_of(d, "expired_at");
    user.reset_day = int_of(d, "reset_day");
    user.subscribe_token = opt_text_of(d, "token");
    user.subscribe_url = opt_text_of(d, "subscribe_url");
    if (d.is_object()) {
        if (auto plan = d.find("plan"); plan != d.end()) {
            // A plan that is null or does not read leaves the plan name unset instead of failing
            // the fetch.
            if (auto p = read_json<SubscribePlan>(*plan); p.ok()) user.plan_name = p->name;
        }
    }

    auto info = fetch_user_info(client, auth_data);
    if (!info.ok()) return fail(std::move(info).error());
    user.plan_id = info->plan_id;
    user.balance = info->balance;
    user.commission_balance = info->commission_balance;
    user.uuid = info->uuid;
    user.banned = info->banned;
    return user;
}

// A successful reply may still lack what the sign-in needs; this and the three functions below
// turn that into an API error naming the missing member.
AppResult<std::string> login_token_or_error(const ordered_json& data) {
    return member_text(data, "token", "登录响应缺少 token");
}
AppResult<std::string> login_auth_data_or_error(const ordered_json& data) {
    return member_text(data, "auth_data", "登录响应缺少 auth_data");
}
AppResult<std::string> register_token_or_error(const ordered_json& data) {
    return member_text(data, "token", "注册响应缺少 token");
}
AppResult<std::string> register_auth_data_or_error(const ordered_json& data) {
    return member_text(data, "auth_data", "注册响应缺少 auth_data");
}

// ---- invitations and traffic log -------------------------------------------------------------

namespace {

// The saved sign-in and a client, or the plain text the command fails with.
Result<std::pair<auth::AuthCredentials, PanelClient>, std::string> account_setup(const PanelState& panel) {
    // Loading can fail, find nothing saved, or give a sign-in; the first two end here with
    // different texts. Credentials come before the address, so a signed-out user gets "未登录" even
    // when no address is set yet.
    auto creds = auth::load_credentials(panel.folders());
    if (!creds.ok()) return fail(creds.error().display());
    if (!creds.value()) return fail(std::string("未登录"));
    auto client = panel.client();
    if (!client.ok()) return fail(std::move(client).error());
    return std::make_pair(std::move(*creds.value()), std::move(client).value());
}

}  // namespace

// Uses its own mapping, so a 401 here is an HTTP error with the panel's message, not a session
// expiry, and does not set off the expiry steps.
AppResult<InviteData> fetch_invite_info(const PanelClient& client, const std::string& auth_data) {
    auto reply =
        client.send(PanelRequest::get("/user/invite/fetch").with_auth(auth_data).with_mapping(StatusMapping::Own));
    if (!reply.ok()) return fail(std::move(reply).error());
    auto data = read_panel_reply(reply->status, std::move(reply->body), "获取邀请信息失败", AppError::Kind::Http);
    if (!data.ok()) return fail(std::move(data).error());

    InviteData out;
    const ordered_json& d = data.value();
    if (d.is_object()) {
        if (auto codes = d.find("codes"); codes != d.end()) {
            // The two parts are read independently: a list that does not parse leaves `codes`
            // empty and the statistics are still read.
            if (auto list = read_records<InviteCode>(*codes); list.ok()) out.codes = std::move(list).value();
        }
        if (auto stat = d.find("stat"); stat != d.end()) out.stat = read_invite_stat(*stat);
    }
    return out;
}

// Setup, transport and mapped status failures return an error; a reply that gets past those but
// holds no readable log gives an empty list and a log line, so callers cannot tell it from an
// account without traffic.
Result<std::vector<TrafficLog>, std::string> fetch_traffic_log(PanelState& panel) {
    auto setup = account_setup(panel);
    if (!setup.ok()) return fail(std::move(setup).error());
    // These names refer into `setup`, which therefore has to live until the end of the function.
    auto& [creds, client] = setup.value();
    const PanelRequest request = PanelRequest::get("/user/stat/getTrafficLog").with_auth(creds.auth_data);
    TLOG_DEBUG(kV2boardTarget,
               fmt::format("[TrafficLog API] Requesting: {}", utils::redact_url(client.url(request.path))));

    // The shared mapping, with the status logged between decoding and mapping.
    auto sent = client.exchange(request, true);
    // exchange() does not look at the status, so no session expiry can come from here.
    if (!sent.ok()) return handle_token_expired<std::vector<TrafficLog>>(panel, fail(std::move(sent).error()));
    const long status = sent->status;
    const ordered_json& body = sent->body;
    TLOG_DEBUG(kV2boardTarget, fmt::format("[TrafficLog API] Status: {}, Response: {}", status_text(status),
                                           utils::clip_text(utils::json::dump(body), 300)));
    // Runs before the 2xx test, so a rejected sign-in, a 403 or a 5xx is an error and not an empty
    // list.
    if (auto e = map_api_status_error(status, body))
        return handle_token_expired<std::vector<TrafficLog>>(panel, fail(std::move(*e)));
    if (status >= 200 && status < 300) {
        auto data = body.is_object() ? body.find("data") : body.end();
        // The type test comes first because `data` is only a found member when the body is an
        // object.
        if (!body.is_object() || data == body.end()) {
            TLOG_WARN(kV2boardTarget, "[TrafficLog API] No 'data' field in response");
            return std::vector<TrafficLog>{};
        }
        TLOG_DEBUG(kV2boardTarget,
                   fmt::format("[TrafficLog API] Data field: {}", utils::clip_text(utils::json::dump(*data), 300)));
        auto logs = deserialize_traffic_logs(*data);
        if (!logs.ok()) {
            TLOG_ERROR(kV2boardTarget, fmt::format("[TrafficLog API] Parse error: {}. Raw data: {}", logs.error(),
                                                   utils::clip_text(utils::json::dump(*data), 300)));
            return std::vector<TrafficLog>{};
        }
        TLOG_INFO(kV2boardTarget, fmt::format("[TrafficLog API] Parsed {} logs successfully", logs->size()));
        return std::move(logs).value();
    }
    // Statuses the mapping leaves alone, such as 404 or 422, end here.
    TLOG_WARN(kV2boardTarget, fmt::format("[TrafficLog API] Request failed with status: {}", status_text(status)));
    return std::vector<TrafficLog>{};
}

}  // namespace tavrel::api
