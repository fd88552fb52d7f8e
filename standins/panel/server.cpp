/*
 * Runs a local HTTP server in front of a Panel and lets tests steer how it replies. Requests under
 * /__standin/ go to knob and are neither journaled, delayed nor overridden. Other requests pass
 * through serve, which journals them, looks for a matching override, waits out the delay, takes
 * the reply from the override or the panel, and then fills in the journal entry. The mutex guards
 * the journal, the overrides and the default delay; calls into the panel are made without holding
 * it. Call bind before listen, which blocks until stop is called.
 */
#include "server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace tavrel::standins::panel {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// httplib's own bookkeeping entries in the request headers, not sent by the client.
bool internal_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 0x7F would be where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Journal entries hold request bytes as they arrived, which need not be valid UTF-8. With the
// replace handler a bad byte becomes U+FFFD; the default handler would throw from dump instead.
void knob_reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(2, ' ', false, json::error_handler_t::replace) + "\n", "application/json");
}

// Wall-clock time, for the journal's time_ms. Durations are measured with the steady clock
// instead, so that a clock change can't distort them.
std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Keeps a reference to the panel, so the panel must outlive the server. The options are copied,
// and their delay_ms stays the value that /reset goes back to after /delay has changed the current
// one.
Server::Server(Panel& panel, ServerOptions options) : panel_(panel), options_(options) {
    default_delay_ms_ = options_.delay_ms;
    // Delays and stalled replies hold a worker each; probes and link downloads arrive together.
    http_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    http_.set_keep_alive_max_count(100);
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    // httplib also routes HEAD requests to the Get handlers, which is why serve has to deal with
    // HEAD itself.
    http_.Get(".*", handler);
    http_.Post(".*", handler);
    http_.Put(".*", handler);
    http_.Patch(".*", handler);
    http_.Delete(".*", handler);
    http_.Options(".*", handler);
}

int Server::bind() {
    // bind_to_any_port gives the chosen port or -1, while bind_to_port gives a bool, so the second
    // form is turned into the same port-or-minus-one result.
    if (options_.port == 0) return http_.bind_to_any_port("127.0.0.1");
    return http_.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
}
void Server::listen() { http_.listen_after_bind(); }
void Server::stop() { http_.stop(); }

// Finds the first override, in the order they were added, whose path is equal and whose method is
// equal or empty, and uses up one of its times. An older override therefore hides a newer one for
// the same route until it is used up or cleared.
std::optional<Server::Override> Server::take_override(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = overrides_.begin(); it != overrides_.end(); ++it) {
        if (it->path != path || (!it->method.empty() && it->method != method)) continue;
        // Copied before the erase below, which destroys the element, and so that the caller can
        // use it after the lock is released.
        Override o = *it;
        if (it->times) {
            // With times 2, the first match leaves 1 and keeps the entry, and the second reaches 0
            // and removes it. A value of 0 or less still serves one request, since the count is
            // checked after the match.
            if (--*it->times <= 0) overrides_.erase(it);
        }
        return o;
    }
    return std::nullopt;
}

void Server::serve(const httplib::Request& req, httplib::Response& res) {
    // rfind with position 0 is a starts-with test. Leaving here keeps knob calls out of the
    // journal, so reading it does not change it.
    if (req.path.rfind("/__standin/", 0) == 0) {
        if (!knob(req, res)) knob_reply(res, 404, {{"error", "unknown knob route"}});
        return;
    }
    // Taken before the delay, so duration_ms includes the time slept.
    const auto started = Clock::now();
    Request r;
    // The panel and the overrides see HEAD as GET; the journal and the log line below keep the
    // method as sent.
    r.method = req.method == "HEAD" ? "GET" : req.method;
    r.path = req.path;
    r.body = req.body;
    // Names are stored in lower case so that lookups such as header("content-type") work however
    // the client spelled them. A header sent twice ends up with one value.
    for (const auto& [name, value] : req.headers)
        if (!internal_header(name)) r.headers[lower(name)] = value;
    r.content_type = r.header("content-type");
    // httplib folds a form body into params; the query alone is what the target carries.
    const auto q = req.target.find('?');
    if (q != std::string::npos) httplib::detail::parse_query_text(req.target.substr(q + 1), r.query);
    if (r.content_type.find("application/x-www-form-urlencoded") != std::string::npos)
        httplib::detail::parse_query_text(req.body, r.query);

    json entry;
    std::size_t index = 0;
    {
        // Parsed again from the target because r.query may by now hold form fields too; those show
        // up in the journal through body. A key repeated in the query keeps its last value here.
        json query = json::object();
        if (q != std::string::npos) {
            httplib::Params only_query;
            httplib::detail::parse_query_text(req.target.substr(q + 1), only_query);
            for (const auto& [k, v] : only_query) query[k] = v;
        }
        json headers = json::object();
        for (const auto& [name, value] : r.headers) headers[name] = value;
        // Status and duration start as null, so a request still waiting in a delay is already
        // visible in the journal as pending.
        entry = {{"seq", 0},       {"time_ms", unix_ms()}, {"method", req.method},
                 {"path", r.path}, {"query", query},       {"headers", headers},
                 {"body", r.body}, {"status", nullptr},    {"duration_ms", nullptr}};
        std::lock_guard lock(mutex_);
        // Numbered under the same lock as the append, so seq rises in journal order. The local
        // entry keeps its number for the check after the reply.
        entry["seq"] = next_seq_++;
        // A long-running demo keeps the latest entries only.
        if (journal_.size() >= 10000) journal_.erase(journal_.begin());
        journal_.push_back(entry);
        index = journal_.size() - 1;
    }

    const auto over = take_override(r.method, r.path);
    // The override's delay and the default one add up: 200 ms and 300 ms make 500 ms for a path
    // under /api/v1/, and 200 ms for other paths.
    std::int64_t delay = over ? over->delay_ms : 0;
    if (r.path.rfind("/api/v1/", 0) == 0) {
        std::lock_guard lock(mutex_);
        delay += default_delay_ms_;
    }
    // Slept without the mutex, so other requests and the knobs carry on meanwhile.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    Reply reply;
    // A status or a body is enough to replace the panel's reply: a body alone goes out with 200, a
    // status alone with an empty body. An override with neither still lets the panel answer and
    // adds just its delay, headers or stall.
    if (over && (over->status || over->body)) {
        reply.status = over->status.value_or(200);
        reply.body = over->body.value_or("");
        reply.content_type = over->content_type;
    } else {
        reply = panel_.handle(r);
    }
    if (over)
        for (const auto& h : over->headers) reply.headers.push_back(h);

    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // Echoes the caller's origin on panel and overridden replies alike, so a browser page from
    // another origin can read them.
    if (const auto origin = r.header("origin"); !origin.empty()) res.set_header("Access-Control-Allow-Origin", origin);
    if (req.method == "HEAD") {
        // A HEAD reply carries no body, so the size and type that the GET would have had are set
        // by hand.
        res.set_header("Content-Length", std::to_string(reply.body.size()));
        res.set_header("Content-Type", reply.content_type);
    } else if (over && over->stall_after_bytes && *over->stall_after_bytes < reply.body.size()) {
        // The headers and the first bytes go out, then nothing for a while: a reply that stalls
        // mid-body.
        auto body = std::make_shared<std::string>(std::move(reply.body));
        const std::size_t first = *over->stall_after_bytes;
        const std::int64_t pause = over->stall_ms;
        // The provider runs after serve has returned, so it shares ownership of the body, and
        // duration_ms leaves the stall out. httplib calls it again until the full size is written:
        // with 10 bytes and a stall after 4, it sends 4, is called at offset 4, sleeps, then sends
        // 6. A stall after 0 sleeps before the first body byte.
        res.set_content_provider(body->size(), reply.content_type.c_str(),
                                 [body, first, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset < first) return sink.write(body->data() + offset, first - offset);
                                     if (offset == first) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                                     return sink.write(body->data() + offset, body->size() - offset);
                                 });
    } else {
        res.set_content(reply.body, reply.content_type.c_str());
    }

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    {
        std::lock_guard lock(mutex_);
        // While the lock was released the journal may have been cleared or trimmed, which moves or
        // removes entries. Comparing seq keeps this result from landing on another request's
        // entry.
        if (index < journal_.size() && journal_[index]["seq"] == entry["seq"]) {
            journal_[index]["status"] = reply.status;
            journal_[index]["duration_ms"] = ms;
        }
    }
    if (options_.log_requests) {
        std::fprintf(stderr, "standin-panel: %s %s %d (%lld ms)\n", req.method.c_str(), r.path.c_str(), reply.status,
                     static_cast<long long>(ms));
    }
}

// Returns true once it has written a reply, errors included, and false when no route matches,
// which serve turns into a 404. A known path with the wrong method counts as no match.
bool Server::knob(const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.path.substr(std::string("/__standin").size());
    // Parsing without exceptions yields a discarded value for bad JSON, which is not an object and
    // so gets the 400 below. An empty body counts as {}, so GET and DELETE need none.
    const json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
        knob_reply(res, 400, {{"error", "the knob body must be a JSON object"}});
        return true;
    }
    try {
        if (path == "/journal" && req.method == "GET") {
            const std::string prefix = req.get_param_value("path");
            json out = json::array();
            std::lock_guard lock(mutex_);
            // The path parameter is a plain text prefix: /api/v1/user also selects /api/v1/users.
            // An absent one reads as empty and selects the whole journal.
            for (const auto& e : journal_)
                if (prefix.empty() || e["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(e);
            knob_reply(res, 200, out);
            return true;
        }
        if (path == "/journal" && req.method == "DELETE") {
            std::lock_guard lock(mutex_);
            // next_seq_ is left running here and in /reset. If it restarted, a request still in
            // progress could match a new entry with the same index and seq.
            journal_ = json::array();
            knob_reply(res, 200, {{"ok", true}});
            return true;
        }
        if (path == "/overrides" && req.method == "POST") {
            // Filled in completely before the lock and the push_back, so a missing path or a
            // wrongly typed field throws without leaving a partial override behind.
            Override o;
            o.method = body.value("method", "");
            o.path = body.at("path").get<std::string>();
            if (body.contains("status")) o.status = body["status"].get<int>();
            if (body.contains("body"))
                o.body = body["body"].is_string() ? body["body"].get<std::string>() : body["body"].dump();
            o.content_type = body.value("content_type", "application/json");
            // Kept in a named variable because items() refers to the object it iterates over; a
            // temporary would be gone before the loop ran.
            const json headers = body.value("headers", json::object());
            for (const auto& [k, v] : headers.items()) o.headers.emplace_back(k, v.get<std::string>());
            o.delay_ms = body.value("delay_ms", 0);
            if (body.contains("stall_after_bytes")) o.stall_after_bytes = body["stall_after_bytes"].get<std::size_t>();
            o.stall_ms = body.value("stall_ms", 0);
            if (body.contains("times")) o.times = body["times"].get<std::int64_t>();
            std::lock_guard lock(mutex_);
            o.id = next_override_id_++;
            overrides_.push_back(o);
            knob_reply(res, 200, {{"id", o.id}});
            return true;
        }
        if (path == "/overrides" && req.method == "GET") {
            json out = json::array();
            std::lock_guard lock(mutex_);
            for (const auto& o : overrides_)
                out.push_back({{"id", o.id},
                               {"method", o.method},
                               {"path", o.path},
                               {"times", o.times ? json(*o.times) : json()}});
            knob_reply(res, 200, out);
            return true;
        }
        if (path == "/overrides" && req.method == "DELETE") {
            std::lock_guard lock(mutex_);
            overrides_.clear();
            knob_reply(res, 200, {{"ok", true}});
            return true;
        }
        if (path == "/delay" && req.method == "POST") {
            std::lock_guard lock(mutex_);
            // A missing or non-numeric ms throws before the assignment, so the old delay stays.
            default_delay_ms_ = body.at("ms").get<std::int64_t>();
            knob_reply(res, 200, {{"ok", true}});
            return true;
        }
        if (path == "/session-rejection" && req.method == "POST") {
            const int status = body.at("status").get<int>();
            if (status != 401 && status != 403) {
                knob_reply(res, 400, {{"error", "status must be 401 or 403"}});
                return true;
            }
            panel_.set_session_rejection_status(status);
            knob_reply(res, 200, {{"ok", true}});
            return true;
        }
        if (path == "/sessions/expire" && req.method == "POST") {
            // Without an email key the panel receives an empty optional; an email that is not a
            // string ends in the 400 below.
            std::optional<std::string> email;
            if (body.contains("email")) email = body["email"].get<std::string>();
            knob_reply(res, 200, {{"expired", panel_.expire_sessions(email)}});
            return true;
        }
        if (path == "/orders/pay" && req.method == "POST") {
            const bool ok = panel_.mark_paid(body.at("trade_no").get<std::string>());
            knob_reply(res, ok ? 200 : 404, ok ? json{{"ok", true}} : json{{"error", "no such order"}});
            return true;
        }
        if (path == "/giftcard" && req.method == "POST") {
            const std::string route = body.at("route").get<std::string>();
            // Checked by name so that a misspelt value is refused instead of being taken for
            // absent.
            if (route != "present" && route != "absent") {
                knob_reply(res, 400, {{"error", "route must be present or absent"}});
                return true;
            }
            panel_.set_giftcard_route(route == "present");
            knob_reply(res, 200, {{"ok", true}});
            return true;
        }
        if (path == "/settings" && req.method == "POST") {
            panel_.patch_settings(body);
            knob_reply(res, 200, {{"ok", true}});
            return true;
        }
        if (path == "/accounts" && req.method == "POST") {
            const bool ok =
                panel_.patch_account(body.at("email").get<std::string>(), body.value("set", json::object()));
            knob_reply(res, ok ? 200 : 404, ok ? json{{"ok", true}} : json{{"error", "no such account"}});
            return true;
        }
        if (path == "/publish" && req.method == "POST") {
            panel_.set_published_domains(body.at("domains").get<std::vector<std::string>>());
            knob_reply(res, 200, {{"ok", true}});
            return true;
        }
        if (path == "/email-codes" && req.method == "GET") {
            knob_reply(res, 200, panel_.email_codes());
            return true;
        }
        if (path == "/state" && req.method == "GET") {
            knob_reply(res, 200, panel_.state_dump());
            return true;
        }
        if (path == "/reset" && req.method == "POST") {
            // Called before taking the mutex, like the other panel calls. Override ids and seq
            // numbers go on from where they were.
            panel_.reset();
            std::lock_guard lock(mutex_);
            overrides_.clear();
            journal_ = json::array();
            default_delay_ms_ = options_.delay_ms;
            knob_reply(res, 200, {{"ok", true}});
            return true;
        }
    } catch (const std::exception& e) {
        // Missing keys and wrong types in a knob body arrive here as JSON exceptions, whose text
        // becomes the 400's message. Lock guards taken inside the try block are released by then.
        knob_reply(res, 400, {{"error", e.what()}});
        return true;
    }
    return false;
}

}  // namespace tavrel::standins::panel
