/*
 * Sends HTTP requests to the controller of a running core and turns its JSON replies into records.
 * A client holds the base address, an optional secret and shared settings, from which
 * authorized_request() prepares each request. The calls then add a body or their own timeout where
 * needed, pass the request through send() and map the outcome to a record or an AppError. A
 * request that gets no reply becomes an HTTP error carrying the transport's text, while the
 * meaning of a bad status depends on the call. Names and ids must go through encode_path_segment()
 * before they are joined to a path.
 */
#include "core/api.hpp"

#include <iconv.h>

#include <cerrno>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/json.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace tavrel::core {

namespace json = utils::json;
using utils::HttpMethod;
using utils::HttpRequest;
using utils::HttpResult;

namespace {

constexpr std::string_view kTarget = utils::log_target::kCoreApi;

// The lambda holds the request by reference. That works because the result is returned from here,
// so the call has finished before the caller's request can go out of scope.
utils::HttpResult send(const HttpRequest& request) {
    return utils::run_blocking([&] { return utils::perform(request); });
}

// Used for log lines. A status without a known phrase gives the bare number, where status_line()
// adds a placeholder.
std::string status_text(long status) {
    auto reason = utils::http_reason_phrase(static_cast<int>(status));
    return reason ? fmt::format("{} {}", status, *reason) : std::to_string(status);
}

// Well-formed UTF-8 as it is; every byte that starts no valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view in) {
    if (utils::is_valid_utf8(in)) return std::string(in);
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        // The high bits of the first byte give the sequence length: 0xxxxxxx is 1, 110xxxxx is 2,
        // 1110xxxx is 3 and 11110xxx is 4. For example 0xE4 >> 4 is 0xE, so 3 bytes are expected.
        // A continuation byte such as 0x80 matches none of these and gets 0, which leads to a
        // replacement.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length test comes first because substr would silently shorten a sequence cut off at
        // the end of the input. A body ending in E4 B8 needs 3 bytes but has 2, so each of the two
        // becomes a replacement character.
        if (len != 0 && i + len <= in.size() && utils::is_valid_utf8(in.substr(i, len))) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Only one byte is skipped, so good text right after a broken lead byte survives: E4
            // 41 gives one replacement character and then "A".
            ++i;
        }
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is required: tolower is undefined for negative values, which a
    // signed char holds for bytes from 0x80 up.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The charset parameter of a content type, lower-cased; empty when it names none.
std::string charset_of(std::string_view content_type) {
    const std::string lowered = lower(content_type);
    auto at = lowered.find("charset=");
    if (at == std::string::npos) return {};
    // 8 is the length of "charset=". For the header text/plain; Charset="GBK" ; x=1 the value
    // starts as "gbk" ; x=1 with its quotes, the cut at the semicolon and the trim leave "gbk" in
    // quotes, and the last step strips those. The trim has to precede the quote test, which looks
    // at the last character.
    std::string value = lowered.substr(at + 8);
    // Without a semicolon find gives npos, and substr then keeps the whole rest.
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

// `bytes` in `charset` turned into UTF-8 by iconv; nothing when iconv does not know the charset.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    // iconv_open signals failure with the value -1 cast to its handle type, not with a null
    // pointer.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    // iconv wants a pointer to non-const input and moves it forward as it reads, so it works on a
    // copy.
    std::string input(bytes);
    char* in_ptr = input.data();
    std::size_t in_left = input.size();
    char buffer[4096];
    while (in_left > 0) {
        char* out_ptr = buffer;
        std::size_t out_left = sizeof buffer;
        const std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
        // Whatever was converted is kept before the return code is looked at, because iconv may
        // have filled part of the buffer before it stopped. out_left is the unused room, so the
        // difference is the number of bytes produced.
        out.append(buffer, sizeof buffer - out_left);
        // E2BIG only means that the 4096-byte buffer is full; the next round goes on from in_ptr
        // with an empty one. Other errors, including a character cut off at the end of the input,
        // drop one byte, so the loop moves forward and ends.
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // An undecodable byte: one replacement character, then go on after it.
            out.append("\xEF\xBF\xBD");
            ++in_ptr;
            --in_left;
        }
    }
    iconv_close(cd);
    return out;
}

// Decodes a reply body as record R: E4003 carrying the reader's error.
template <class R>
AppResult<R> decode(const std::string& body) {
    auto decoded = json::read_text<R>(body);
    if (!decoded.ok()) return fail(AppError::http(decoded.error()));
    return std::move(decoded).value();
}

}  // namespace

// Builds text for error messages, such as "404 Not Found". A status without a known phrase keeps
// its number, followed by the placeholder.
std::string status_line(long status) {
    auto reason = utils::http_reason_phrase(static_cast<int>(status));
    return fmt::format("{} {}", status, reason ? std::string(*reason) : std::string("<unknown status code>"));
}

// The result is well-formed UTF-8 whatever bytes the server sent, so it can go into an error
// message. The charset comes back in lower case, which is why two lower-case spellings are enough
// to recognise "UTF-8".
std::string body_text(const utils::HttpResponse& response) {
    const std::string charset = charset_of(response.header("Content-Type").value_or(""));
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return lossy_utf8(response.body);
    // A charset that iconv does not know gives no value here, and the body is then read as UTF-8
    // by the last line.
    if (auto converted = convert_to_utf8(response.body, charset)) return lossy_utf8(*converted);
    return lossy_utf8(response.body);
}

// Ties each JSON key to the member that holds it. The table is a local static, so it is built
// once, on first use, and C++ makes that thread-safe; the other records below follow the same
// pattern. A new member needs a line in its table to take part.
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

const json::Record<ProxiesResponse>& ProxiesResponse::json_record() {
    static const json::Record<ProxiesResponse> r{"ProxiesResponse",
                                                 {json::field("proxies", &ProxiesResponse::proxies)}};
    return r;
}

const json::Record<DelayResponse>& DelayResponse::json_record() {
    static const json::Record<DelayResponse> r{"DelayResponse", {json::field("delay", &DelayResponse::delay)}};
    return r;
}

// The keys are the spelling used in the JSON and cannot be derived from the member names by one
// rule: source_ip belongs to "sourceIP", but dns_mode to "dnsMode".
const json::Record<ConnectionMetadata>& ConnectionMetadata::json_record() {
    using M = ConnectionMetadata;
    static const json::Record<M> r{"ConnectionMetadata",
                                   {
                                       json::field("network", &M::network),
                                       json::field("type", &M::type),
                                       json::field("sourceIP", &M::source_ip),
                                       json::field("destinationIP", &M::destination_ip),
                                       json::field("sourcePort", &M::source_port),
                                       json::field("destinationPort", &M::destination_port),
                                       json::field("host", &M::host, json::defaulted),
                                       json::field("dnsMode", &M::dns_mode, json::defaulted),
                                       json::field("processPath", &M::process_path),
                                       json::field("process", &M::process),
                                       json::field("specialProxy", &M::special_proxy),
                                   }};
    return r;
}

const json::Record<Connection>& Connection::json_record() {
    static const json::Record<Connection> r{"Connection",
                                            {
                                                json::field("id", &Connection::id),
                                                json::field("metadata", &Connection::metadata),
                                                json::field("upload", &Connection::upload),
                                                json::field("download", &Connection::download),
                                                json::field("start", &Connection::start),
                                                json::field("chains", &Connection::chains),
                                                json::field("rule", &Connection::rule),
                                                json::field("rulePayload", &Connection::rule_payload, json::defaulted),
                                            }};
    return r;
}

const json::Record<ConnectionsResponse>& ConnectionsResponse::json_record() {
    using C = ConnectionsResponse;
    static const json::Record<C> r{"ConnectionsResponse",
                                   {
                                       json::field("downloadTotal", &C::download_total),
                                       json::field("uploadTotal", &C::upload_total),
                                       json::field("connections", &C::connections),
                                       json::field("memory", &C::memory),
                                   }};
    return r;
}

// Multi-word keys are hyphenated here, unlike the camel-case keys of the connection records, so a
// key copied from another table would not match.
const json::Record<ConfigResponse>& ConfigResponse::json_record() {
    using C = ConfigResponse;
    static const json::Record<C> r{"ConfigResponse",
                                   {
                                       json::field("port", &C::port),
                                       json::field("socks-port", &C::socks_port),
                                       json::field("redir-port", &C::redir_port),
                                       json::field("tproxy-port", &C::tproxy_port),
                                       json::field("mixed-port", &C::mixed_port),
                                       json::field("allow-lan", &C::allow_lan),
                                       json::field("bind-address", &C::bind_address),
                                       json::field("mode", &C::mode),
                                       json::field("log-level", &C::log_level),
                                       json::field("ipv6", &C::ipv6),
                                   }};
    return r;
}

const json::Record<Rule>& Rule::json_record() {
    static const json::Record<Rule> r{"Rule",
                                      {
                                          json::field("type", &Rule::type),
                                          json::field("payload", &Rule::payload),
                                          json::field("proxy", &Rule::proxy),
                                          json::field("size", &Rule::size),
                                      }};
    return r;
}

const json::Record<RulesResponse>& RulesResponse::json_record() {
    static const json::Record<RulesResponse> r{"RulesResponse", {json::field("rules", &RulesResponse::rules)}};
    return r;
}

CoreApiClient CoreApiClient::create(std::string_view base_url, std::optional<std::string> secret) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    // One pool per client: its copies reuse the kept-alive connections to the controller.
    auto settings = std::make_shared<Settings>();
    settings->pool = std::make_shared<utils::HttpConnectionPool>();
    return CoreApiClient(std::string(base_url), std::move(secret), std::move(settings));
}

// The numeric address needs no name lookup and cannot turn into the IPv6 loopback address, as
// "localhost" might.
CoreApiClient CoreApiClient::for_port(std::uint16_t port, std::optional<std::string> secret) {
    return create(fmt::format("http://127.0.0.1:{}", port), std::move(secret));
}

// The path is appended as it stands, so it must begin with a slash and be percent-encoded already.
// The request is returned by value, so a caller can change its timeout or body without touching
// the client.
HttpRequest CoreApiClient::authorized_request(HttpMethod method, std::string_view path) const {
    HttpRequest r;
    r.method = method;
    r.url = base_url_ + std::string(path);
    // This is the default limit; health_check() and delay_request() replace it with their own.
    r.timeout = settings_->timeout;
    // The controller is on loopback: a proxy from the environment must never see the secret.
    r.proxy = utils::ProxyChoice::none();
    // A redirect comes back as an ordinary 3xx reply, so the request and its Authorization header
    // are not carried on to another address.
    r.follow_redirects = false;
    // Names travel as path segments and may be "." or "..": they must reach the controller as such.
    r.path_as_is = true;
    r.pool = settings_->pool;
    if (secret_) r.header("Authorization", "Bearer " + *secret_);
    return r;
}

// Works on bytes, not characters, so a UTF-8 "é" (C3 A9) becomes %C3%A9. A slash becomes %2F,
// which keeps a name that contains one within a single path segment. Dots pass through unchanged,
// which is why authorized_request() asks for the path to be sent as it is.
std::string encode_path_segment(std::string_view text) {
    // Explicit ranges are used since isalnum depends on the locale and could let other bytes
    // through.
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
            // The high half of the byte comes first, then the low half: a space is 0x20, giving
            // '2' and '0', so "%20". Without the unsigned conversion above, a byte from 0x80 up
            // could give a negative index.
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
    // The error made here carries no status, so the trace line is the only place where the number
    // appears.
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

// The file path travels in the JSON body and needs no percent-encoding; only the force flag is
// part of the URL. A reply that is not a success becomes a validation error with the core's own
// text, which keeps a refused configuration apart from a request that got no reply.
AppResult<Unit> reload_core_config(const CoreApiClient& client, std::string_view path, bool force) {
    nlohmann::ordered_json body;
    body["path"] = std::string(path);
    body["payload"] = "";
    HttpRequest request = client.authorized_request(HttpMethod::Put, force ? "/configs?force=true" : "/configs");
    request.body = json::dump(body);
    // The body was assigned as ready-made text, so its type is stated by hand.
    request.header("Content-Type", "application/json");
    auto response = send(request);
    if (!response.ok()) return fail(AppError::http(response.error().display()));
    if (response->success()) return Unit{};
    return fail(AppError::validation("config", body_text(*response)));
}

AppResult<ProxyInfo> get_core_proxy(const CoreApiClient& client, std::string_view name) {
    auto response = send(client.authorized_request(HttpMethod::Get, "/proxies/" + encode_path_segment(name)));
    if (!response.ok()) return fail(AppError::http(response.error().display()));
    // Tested before decoding, so that an unknown name is reported as such and not as a malformed
    // record. The error holds the name as the caller gave it, without percent-encoding.
    if (response->status == 404) return fail(AppError::network(std::string(name)));
    return decode<ProxyInfo>(response->body);
}

AppResult<ConnectionsResponse> get_connections(const CoreApiClient& client) {
    auto response = send(client.authorized_request(HttpMethod::Get, "/connections"));
    if (!response.ok()) return fail(AppError::http(response.error().display()));
    // Stray bytes, for example in a process path, are replaced before parsing, so that the parser
    // sees only well-formed text. The log extract below relies on this too.
    const std::string text = lossy_utf8(response->body);
    // The check avoids cutting and copying the extract when debug logging is off.
    if (utils::log_enabled(utils::LogLevel::Debug, kTarget)) {
        // At most 500 bytes, cut before a character that would not fit whole.
        std::size_t cut = std::min<std::size_t>(text.size(), 500);
        while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        TLOG_DEBUG(kTarget, "[get_connections] Raw response: " + text.substr(0, cut));
    }
    auto decoded = json::read_text<ConnectionsResponse>(text);
    if (!decoded.ok()) {
        TLOG_ERROR(kTarget, "[get_connections] Parse error: " + decoded.error());
        return fail(AppError::http(decoded.error()));
    }
    // The reference is only good until the return below, which moves the record out, so the totals
    // are logged first.
    const ConnectionsResponse& snapshot = decoded.value();
    TLOG_DEBUG(kTarget, fmt::format("[get_connections] Parsed: up={}, down={}, conns={}", snapshot.upload_total,
                                    snapshot.download_total, snapshot.count()));
    return std::move(decoded).value();
}

// Fetches and parses the whole connection list to get two numbers. The pair is upload first, then
// download; both have the same type, so the compiler would not notice a swap.
AppResult<std::pair<std::uint64_t, std::uint64_t>> get_traffic_totals(const CoreApiClient& client) {
    auto snapshot = get_connections(client);
    if (!snapshot.ok()) return fail(std::move(snapshot).error());
    return std::pair{snapshot->upload_total, snapshot->download_total};
}

// Reads with GET the same path that reload_core_config() writes with PUT.
AppResult<ConfigResponse> get_core_config(const CoreApiClient& client) {
    auto response = send(client.authorized_request(HttpMethod::Get, "/configs"));
    if (!response.ok()) return fail(AppError::http(response.error().display()));
    return decode<ConfigResponse>(response->body);
}

AppResult<RulesResponse> get_rules(const CoreApiClient& client) {
    auto response = send(client.authorized_request(HttpMethod::Get, "/rules"));
    if (!response.ok()) return fail(AppError::http(response.error().display()));
    return decode<RulesResponse>(response->body);
}

// Fetches the whole set in one request, where get_core_proxy() asks for a single entry below the
// same path.
AppResult<ProxiesResponse> fetch_core_proxies(const CoreApiClient& client) {
    auto response = send(client.authorized_request(HttpMethod::Get, "/proxies"));
    if (!response.ok()) return fail(AppError::http(response.error().display()));
    return decode<ProxiesResponse>(response->body);
}

// The group is part of the path and is percent-encoded, while the proxy goes into the JSON body as
// plain text. Encoding it there would make the core look for a different name.
AppResult<Unit> select_core_proxy(const CoreApiClient& client, std::string_view group, std::string_view proxy) {
    HttpRequest request = client.authorized_request(HttpMethod::Put, "/proxies/" + encode_path_segment(group));
    nlohmann::ordered_json body;
    body["name"] = std::string(proxy);
    request.json_body(body);
    auto response = send(request);
    if (!response.ok()) return fail(AppError::http(response.error().display()));
    if (response->success()) return Unit{};
    return fail(
        AppError::runtime(fmt::format("选择代理失败: {} - {}", status_line(response->status), body_text(*response))));
}

// Only builds the request. Sending is left to the caller and reading the reply to delay_result();
// get_proxy_delay() joins the three steps.
HttpRequest delay_request(const CoreApiClient& client, std::string_view name, std::string_view url,
                          std::uint32_t timeout_ms) {
    // The core refuses a timeout it cannot read as 16 bits, which would fail every node alike.
    const std::uint32_t timeout = std::min(timeout_ms, kMaxDelayTimeoutMs);
    HttpRequest request = client.authorized_request(
        HttpMethod::Get, fmt::format("/proxies/{}/delay?url={}&timeout={}", encode_path_segment(name),
                                     encode_path_segment(url), timeout));
    // The client waits one second longer than the core, so that the core's own timeout reply can
    // still arrive: a limit of 5000 ms gives 6000 ms here. The limited value is used, not the
    // caller's, so that both sides agree.
    request.timeout = std::chrono::milliseconds(std::uint64_t{timeout} + 1000);
    return request;
}

// The name is used only for the error text and should be the one given to delay_request().
AppResult<std::uint32_t> delay_result(const utils::HttpResult& response, std::string_view name) {
    if (!response.ok()) return fail(AppError::http(response.error().display()));
    // 504 is the core's answer when the test ran out of time. It has to be tested before the
    // general check, which would otherwise report it as a network error for the node.
    if (response->status == 504) return fail(AppError::core_start_timeout());
    if (!response->success()) return fail(AppError::network(std::string(name)));
    auto decoded = decode<DelayResponse>(response->body);
    // The two results hold different value types, so the error is moved into a new one.
    if (!decoded.ok()) return fail(std::move(decoded).error());
    return decoded->delay;
}

AppResult<std::uint32_t> get_proxy_delay(const CoreApiClient& client, std::string_view name, std::string_view url,
                                         std::uint32_t timeout_ms) {
    return delay_result(send(delay_request(client, name, url, timeout_ms)), name);
}

// Only the status of the reply counts; its body is not read, so the error text holds the status
// line alone.
AppResult<Unit> close_core_connection(const CoreApiClient& client, std::string_view id) {
    auto response = send(client.authorized_request(HttpMethod::Delete, "/connections/" + encode_path_segment(id)));
    if (!response.ok()) return fail(AppError::http(response.error().display()));
    if (response->success()) return Unit{};
    return fail(AppError::runtime("关闭连接失败: " + status_line(response->status)));
}

AppResult<Unit> close_all_core_connections(const CoreApiClient& client) {
    // This is the path get_connections() reads. The method and the absence of an id are what make
    // it close every connection.
    auto response = send(client.authorized_request(HttpMethod::Delete, "/connections"));
    if (!response.ok()) return fail(AppError::http(response.error().display()));
    if (response->success()) return Unit{};
    return fail(AppError::runtime("关闭所有连接失败: " + status_line(response->status)));
}

}  // namespace tavrel::core
