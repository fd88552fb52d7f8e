#pragma once
// HTTP requests over libcurl: http and https only, TLS always verified, header values checked
// before anything is sent. All calls block; run them through run_blocking.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/result.hpp"

namespace tavrel::utils {

class StopSignal;

enum class HttpMethod { Get, Head, Post, Put, Patch, Delete };
std::string_view to_string(HttpMethod m);

// Which proxy a request goes through.
struct ProxyChoice {
    enum class Kind {
        None,         // straight to the host, whatever the environment says
        Environment,  // http_proxy / https_proxy / all_proxy / no_proxy, as curl reads them
        Explicit,     // `url`, for every host
    };
    Kind kind = Kind::Environment;
    std::string url;

    static ProxyChoice none() { return {Kind::None, {}}; }
    static ProxyChoice environment() { return {Kind::Environment, {}}; }
    static ProxyChoice explicit_url(std::string url) { return {Kind::Explicit, std::move(url)}; }
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Kept-alive connections for the requests that name the same pool, so a client that talks to one
// server again and again (the core's controller) skips the TCP handshake after the first request.
// Used by perform() only (a fan-out connects afresh). Safe to share between threads; connections
// close when the last holder drops the pool.
class HttpConnectionPool {
public:
    HttpConnectionPool();
    ~HttpConnectionPool();
    HttpConnectionPool(const HttpConnectionPool&) = delete;
    HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    HttpHeaders headers;
    std::string body;
    // Limit on the whole exchange, connecting included; zero means none (streams).
    std::chrono::milliseconds timeout{30000};
    std::chrono::milliseconds connect_timeout{10000};
    ProxyChoice proxy;
    // Empty: no User-Agent header.
    std::string user_agent;
    // Redirects: never from https to http; a request that carries credentials (this flag, an
    // Authorization or a Cookie header) never follows one to another host or port: it fails.
    bool follow_redirects = true;
    // The body holds credentials (a password).
    bool credentials = false;
    // A larger body (or, for streams, a longer line) fails the request instead of filling memory.
    std::size_t max_body_bytes = 64u << 20;
    // Send the path exactly as written: "." and ".." stay segments of their own instead of being
    // folded away (names that travel as path segments may be just that).
    bool path_as_is = false;
    // Reuse kept-alive connections of this pool; none: a fresh connection per request.
    std::shared_ptr<HttpConnectionPool> pool;

    static HttpRequest get(std::string url) {
        HttpRequest r;
        r.url = std::move(url);
        return r;
    }
    // Sets the body to `json` (compact) and Content-Type to application/json.
    HttpRequest& json_body(const nlohmann::json& json);
    HttpRequest& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

struct HttpResponse {
    long status = 0;
    // The final response's headers (after redirects), names as the server sent them.
    HttpHeaders headers;
    std::string body;
    // Where the final response came from, after redirects.
    std::string final_url;

    bool success() const { return status >= 200 && status < 300; }
    // The first header of that name, compared without case.
    std::optional<std::string> header(std::string_view name) const;
    // The body as JSON; the error text says why it is not.
    Result<nlohmann::json, std::string> json() const;
};

struct HttpError {
    enum class Kind {
        Timeout,  // the request's time limit (or the connect limit) ran out
        Connect,  // name resolution or the connection (to the host or the proxy) failed
        Tls,      // handshake or certificate verification failed
        Invalid,  // refused before sending: bad URL, scheme, header, proxy
        Other,    // anything else, a body over the size limit included
    };
    Kind kind = Kind::Other;
    std::string text;

    // "<kind>: <text>", e.g. "timeout: Operation timed out after 200 milliseconds ..."
    std::string display() const;
};
std::string_view to_string(HttpError::Kind k);

using HttpResult = Result<HttpResponse, HttpError>;

// One request.
HttpResult perform(const HttpRequest& request);

// All requests started at once on one curl multi handle (not a thread each); results come back in
// the order of the requests. Each request keeps its own time limit. With `cancel` set, unfinished
// transfers end as errors of kind Other with text "cancelled".
std::vector<HttpResult> perform_all(const std::vector<HttpRequest>& requests, const StopSignal* cancel = nullptr);

// The same fan-out, handing each result to `on_done` as soon as its transfer ends (on the calling
// thread, in completion order). When `on_done` returns true the wait ends: transfers still running
// are dropped without a result, as are the later ones of a race that has been won. Returns the
// number of results handed over.
using DoneHandler = std::function<bool(std::size_t index, HttpResult result)>;
std::size_t perform_each(const std::vector<HttpRequest>& requests, const DoneHandler& on_done,
                         const StopSignal* cancel = nullptr);

// For bodies that never end (JSON lines): `on_line` gets each line as it arrives, without its line
// break ("\r\n" or "\n"); a last line without a break is delivered when the body ends. Returning
// false from `on_line`, or setting `cancel`, ends the transfer at once, which is no error. Lines
// are delivered only for a 2xx status; otherwise the body is collected into the response as usual.
// The response carries status and headers; its body is empty for a 2xx status. Set
// request.timeout to zero for a stream that is meant to run until cancelled.
using LineHandler = std::function<bool(std::string_view line)>;
HttpResult perform_lines(const HttpRequest& request, const LineHandler& on_line, const StopSignal* cancel = nullptr);

// The check done before sending, exposed for callers validating user input early: the URL must be
// http(s) without control characters or spaces, header names must be tokens and header values free
// of control characters other than tab. Returns the reason when refused.
std::optional<std::string> check_request(const HttpRequest& request);

}  // namespace tavrel::utils
