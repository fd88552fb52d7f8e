#include "controller.hpp"

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core.hpp"
#include "log.hpp"

namespace tavrel::standins::core {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kBodyInvalid = "Body invalid";
constexpr const char* kNotFound = "Resource not found";
// Delay tests of a whole group arrive at once and each holds its worker for up to its timeout, and
// every kept-alive connection holds one: the pool grows with the demand, up to this bound.
constexpr std::size_t kMaxWorkerThreads = 4096;

// httplib's fixed pool would queue the 129th of 200 simultaneous delay tests behind the others.
class GrowingPool final : public httplib::TaskQueue {
public:
    // Joins any workers still running, since destroying a joinable std::thread ends the process.
    ~GrowingPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(fn));
        if (idle_ > 0 || threads_.size() >= kMaxWorkerThreads) {
            cv_.notify_one();
            return;
        }
        // The new thread blocks on the mutex until this function returns, then finds the job
        // already queued and takes it without sleeping.
        threads_.emplace_back([this] { work(); });
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            // httplib shuts the pool down itself and the destructor does so again; the second call
            // must return here, because joining a thread twice throws.
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_all();
        // Joined without the lock, which the workers need in order to finish the remaining jobs.
        for (auto& t : threads_) t.join();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            // The predicate is tested before sleeping, so a job queued before this thread reached
            // the wait is not missed.
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            // Tests the queue and not the stop flag, so jobs queued before the shutdown still run.
            if (jobs_.empty()) return;  // stopping, nothing left
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // A job can last as long as a kept-alive connection; holding the lock through it would
            // block enqueue and the other workers.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    // Guards the queue, the thread list, the idle count and the stop flag.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    // Workers inside the wait in work(); a thread that has just been started is not counted until
    // it gets there.
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// Like mihomo's listeners: SO_REUSEADDR (a port in TIME_WAIT can be bound again) but never
// SO_REUSEPORT, so a second program cannot bind the same port and share the requests.
void exclusive_socket_options(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void reply_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    // Names from a configuration may hold invalid UTF-8, on which a plain dump() throws; the
    // replace handler writes the replacement character instead.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n",
                    "application/json; charset=utf-8");
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
    reply_json(res, status, {{"message", message}});
}

void reply_no_content(httplib::Response& res) { res.status = 204; }

void reply_page_not_found(httplib::Response& res) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // No hex digit has this value, so decode_segment can detect a malformed escape by its sign.
    return -1;
}

// One path segment, percent-decoded; a malformed escape keeps the segment as it came.
std::string decode_segment(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out.push_back(raw[i]);
            continue;
        }
        // Both digits must exist: "a%4" has size 3 and its "%" at index 1, so 1 + 2 >= 3 returns
        // it unchanged.
        if (i + 2 >= raw.size()) return raw;
        const int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
        if (hi < 0 || lo < 0) return raw;
        // "%41" gives 4 * 16 + 1 = 65, the letter A.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// The route's segments, split on the raw target so that an encoded "/" stays inside a name.
std::vector<std::string> path_segments(const httplib::Request& req) {
    // The query is cut off before splitting, so a "/" inside a url parameter adds no segment.
    // "/proxies/a%2Fb/delay?timeout=5000" becomes "proxies", "a/b" and "delay".
    std::string raw = req.target.empty() ? req.path : req.target;
    raw = raw.substr(0, raw.find('?'));
    std::vector<std::string> out;
    std::size_t start = raw.starts_with('/') ? 1 : 0;
    // The root "/" yields an empty list, while "/proxies/" yields "proxies" and an empty segment,
    // which the router rejects.
    if (start >= raw.size()) return out;
    for (;;) {
        const auto end = raw.find('/', start);
        out.push_back(decode_segment(raw.substr(start, end == std::string::npos ? std::string::npos : end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

bool same_secret(const std::string& given, const std::string& secret) {
    // CRYPTO_memcmp reads a fixed number of bytes, so the sizes must match first; its running time
    // does not depend on where the contents differ.
    return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), given.size()) == 0;
}

// mihomo reads the timeout as a 16-bit signed number.
std::optional<int> parse_timeout(const std::string& text) {
    // Six characters are enough for "-32768" and keep the sum below far from overflow. Empty text,
    // as from an absent parameter, is refused, which makes the timeout mandatory.
    if (text.empty() || text.size() > 6) return std::nullopt;
    std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    if (text[0] == '-') value = -value;
    // "40000" passes the digit loop and is refused here; "-5" is in range and accepted.
    if (value < -32768 || value > 32767) return std::nullopt;
    return static_cast<int>(value);
}

bool within(const fs::path& path, const fs::path& dir) {
    // Works on the path text alone, so the file need not exist. Against /home/x, "/home/x/a.yaml"
    // becomes "a.yaml" and passes, while "/home/x/../y" becomes "../y" and fails. The directory
    // itself becomes "." and passes; mixing an absolute with a relative path gives an empty result
    // and fails.
    const auto relative = path.lexically_normal().lexically_relative(dir.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

// mihomo reloads only files inside its home directory or the SAFE_PATHS list.
bool is_safe_path(const fs::path& path, const std::string& home) {
    if (within(path, home)) return true;
    const char* extra = std::getenv("SAFE_PATHS");
    if (extra == nullptr) return false;
    std::string list = extra;
    std::size_t start = 0;
    for (;;) {
        const auto end = list.find(':', start);
        const std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Empty entries, as in "/a::/b", are skipped and allow nothing.
        if (!dir.empty() && within(path, dir)) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// The checked parameters of one delay request; a group test shares a single instance among all its
// members.
struct DelayQuery {
    std::string url;
    std::chrono::milliseconds timeout{0};
    ExpectedStatus expected;
};

// httplib listens with a backlog of 5: a whole group's delay tests arriving at once would see
// their connections dropped and retried a second later. The listening socket bound to `port` gets
// the system's full backlog, as Go's listeners have.
void widen_backlog(std::uint16_t port) {
    // With an error code, a directory that cannot be opened gives an empty loop, and the socket
    // just keeps its smaller backlog.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        int listening = 0;
        socklen_t len = sizeof listening;
        // getsockopt fails on descriptors that are not sockets, and SO_ACCEPTCONN is zero on
        // connected ones, so only listening sockets get past this line.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
        sockaddr_in addr{};
        socklen_t addr_len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 || addr.sin_family != AF_INET)
            continue;
        // The port arrives in network byte order. Calling listen() again on a listening socket
        // only changes its backlog; other listeners of the process have other ports and stay as
        // they are.
        if (ntohs(addr.sin_port) == port) ::listen(fd, SOMAXCONN);
    }
}

}  // namespace

// Lives on the heap at a fixed address, because the server's handlers keep a raw pointer to it.
struct Controller::Impl {
    explicit Impl(Core& c) : core(c) {}

    void route(const httplib::Request& req, httplib::Response& res);
    bool authorized(const httplib::Request& req) const;

    void get_configs(httplib::Response& res) { reply_json(res, 200, core.configs_json()); }
    void put_configs(const httplib::Request& req, httplib::Response& res);
    void patch_configs(const httplib::Request& req, httplib::Response& res);
    void put_proxy(const std::string& name, const httplib::Request& req, httplib::Response& res);
    void proxy_delay(const std::string& name, const httplib::Request& req, httplib::Response& res);
    void group_delay(const std::string& name, const httplib::Request& req, httplib::Response& res);
    void list_groups(httplib::Response& res);
    // Answers with an endless series of JSON lines, each made by a fresh call of `sample`.
    void stream(httplib::Response& res, std::function<json()> sample);

    // On bad parameters this has already written the 400 reply and returns nothing, so callers
    // just return.
    std::optional<DelayQuery> delay_query(const httplib::Request& req, httplib::Response& res);
    DelayOutcome test_one(const std::string& name, const DelayQuery& query);

    // Held by reference: the core has to outlive the controller and its server thread.
    Core& core;
    std::mutex request_log_mutex;
    httplib::Server server;
    std::thread thread;
};

// An empty secret turns the check off. The secret is fetched again for each request, so a changed
// one applies to the next request, even on a connection that is already open.
bool Controller::Impl::authorized(const httplib::Request& req) const {
    const std::string secret = core.secret();
    if (secret.empty()) return true;
    const std::string header = req.get_header_value("Authorization");
    const auto space = header.find(' ');
    // The scheme must be spelled exactly "Bearer"; everything after the first space counts as the
    // secret.
    if (space == std::string::npos || header.substr(0, space) != "Bearer") return false;
    return same_secret(header.substr(space + 1), secret);
}

void Controller::Impl::route(const httplib::Request& req, httplib::Response& res) {
    const auto segments = path_segments(req);
    const std::string& method = req.method;
    const std::size_t n = segments.size();
    const std::string first = n > 0 ? segments[0] : "";
    auto method_not_allowed = [&] { res.status = 405; };
    // Rejecting empty segments here means that no branch below can receive an empty name:
    // "/proxies/" gets 404 and not a lookup of "".
    for (std::size_t i = 1; i < n; ++i) {
        if (segments[i].empty()) return reply_page_not_found(res);
    }

    if (n == 0) {
        if (method != "GET") return method_not_allowed();
        return reply_json(res, 200, {{"hello", "mihomo"}});
    }
    if (first == "version" && n == 1) {
        if (method != "GET") return method_not_allowed();
        return reply_json(res, 200, {{"meta", true}, {"version", core.version()}});
    }
    if (first == "configs" && n == 1) {
        if (method == "GET") return get_configs(res);
        if (method == "PUT") return put_configs(req, res);
        if (method == "PATCH") return patch_configs(req, res);
        return method_not_allowed();
    }
    if (first == "proxies" && n == 1) {
        if (method != "GET") return method_not_allowed();
        return reply_json(res, 200, core.model()->all_json());
    }
    // The segment count separates the meanings of "delay": "/proxies/delay" addresses a proxy of
    // that name, "/proxies/delay/delay" tests it.
    if (first == "proxies" && (n == 2 || (n == 3 && segments[2] == "delay"))) {
        const std::string& name = segments[1];
        if (n == 3) {
            if (method != "GET") return method_not_allowed();
            return proxy_delay(name, req, res);
        }
        if (method == "GET") {
            const auto proxy = core.model()->one_json(name);
            if (!proxy) return reply_error(res, 404, kNotFound);
            return reply_json(res, 200, *proxy);
        }
        if (method == "PUT") return put_proxy(name, req, res);
        return method_not_allowed();
    }
    if (first == "group" && n == 1) {
        if (method != "GET") return method_not_allowed();
        return list_groups(res);
    }
    if (first == "group" && (n == 2 || (n == 3 && segments[2] == "delay"))) {
        if (method != "GET") return method_not_allowed();
        const std::string& name = segments[1];
        // group_delay does not check the name itself, so unknown names and plain proxies have to
        // be turned away before it.
        if (!core.model()->is_group(name)) return reply_error(res, 404, kNotFound);
        if (n == 3) return group_delay(name, req, res);
        return reply_json(res, 200, *core.model()->one_json(name));
    }
    if (first == "connections" && n == 1) {
        if (method == "GET") return reply_json(res, 200, core.tracker().snapshot_json());
        if (method == "DELETE") {
            const std::size_t closed = core.tracker().close_all();
            log_debug("[Connections] closing all {} connections", closed);
            return reply_no_content(res);
        }
        return method_not_allowed();
    }
    if (first == "connections" && n == 2) {
        if (method != "DELETE") return method_not_allowed();
        // The close call has to stay on the left, so that it runs whatever the setting; the
        // setting only decides how an unknown id is answered.
        if (!core.tracker().close(segments[1]) && core.unknown_connection_404()) {
            return reply_error(res, 404, kNotFound);
        }
        return reply_no_content(res);
    }
    if (first == "rules" && n == 1) {
        if (method != "GET") return method_not_allowed();
        return reply_json(res, 200, core.model()->rules_json());
    }
    if (first == "traffic" && n == 1) {
        if (method != "GET") return method_not_allowed();
        ConnectionTracker& tracker = core.tracker();
        // The lambda runs after this function has returned; the captured reference stays valid
        // because it refers to the core's tracker, not to a local.
        return stream(res, [&tracker] {
            return json{{"up", tracker.upload_rate()},
                        {"down", tracker.download_rate()},
                        {"upTotal", tracker.upload_total()},
                        {"downTotal", tracker.download_total()}};
        });
    }
    if (first == "memory" && n == 1) {
        if (method != "GET") return method_not_allowed();
        return stream(res, [] { return json{{"inuse", resident_memory()}, {"oslimit", 0}}; });
    }
    reply_page_not_found(res);
}

void Controller::Impl::stream(httplib::Response& res, std::function<json()> sample) {
    res.status = 200;
    // httplib calls the provider repeatedly after the handler has returned, so `sample` is moved
    // into the closure. Each open stream occupies one pool worker until it ends.
    res.set_chunked_content_provider(
        "application/json", [this, sample = std::move(sample)](std::size_t offset, httplib::DataSink& sink) {
            // The first sample goes out at once, then one a second until the client leaves.
            if ((offset > 0 && core.wait_for_stop(std::chrono::seconds(1))) || core.stopping()) {
                // Ends the chunked body properly, so the client sees a complete response when the
                // core stops.
                sink.done();
                return true;
            }
            const std::string line = sample().dump() + "\n";
            // A failed write returns false, which makes httplib drop the stream; this is how a
            // departed client is noticed.
            return sink.write(line.data(), line.size());
        });
}

// A non-empty payload wins over the path, and with neither the current configuration file is read
// again. The new text is parsed completely before anything is applied, so a failed reload leaves
// the running configuration alone.
void Controller::Impl::put_configs(const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return reply_error(res, 400, kBodyInvalid);
    // The default is a json value, so a member of the wrong type comes back as it is and gets a
    // 400 below; a string default would make value() throw and end as a 500.
    const json path_value = body.value("path", json(""));
    const json payload_value = body.value("payload", json(""));
    if (!path_value.is_string() || !payload_value.is_string()) return reply_error(res, 400, kBodyInvalid);
    const bool force = req.get_param_value("force") == "true";

    // Starts as a failure with empty text; both branches below replace it.
    Result<CoreConfig, std::string> loaded = fail(std::string());
    std::string reloaded_from = "payload";
    if (!payload_value.get<std::string>().empty()) {
        log_info("[Config] reloading from the request's payload");
        loaded = parse_config_text(payload_value.get<std::string>());
    } else {
        std::string path = path_value.get<std::string>();
        // The fallback path goes through the same absolute-path and home-directory checks as one
        // sent by the client.
        if (path.empty()) path = core.config_path();
        if (!fs::path(path).is_absolute()) return reply_error(res, 400, "path is not a absolute path");
        if (!is_safe_path(path, core.home_dir())) {
            log_error("[Config] reload refused: {} is outside the home directory {}", path, core.home_dir());
            return reply_error(res, 400, "path is not subpath of home directory or SAFE_PATHS: " + path);
        }
        log_info("[Config] reloading {}", path);
        loaded = load_config_file(path);
        reloaded_from = path;
    }
    if (!loaded) {
        log_error("[Config] reload failed: {}", loaded.error());
        return reply_error(res, 400, loaded.error());
    }
    // Copied out first, because the next line moves the configuration away. The log named by the
    // new configuration is the one used.
    const std::string reload_log = loaded.value().standin.reload_log;
    core.apply(std::move(loaded).value(), force);
    if (!reload_log.empty()) {
        // Written after apply, so a line in the log means that the reload has taken place. A
        // payload reload appears as "force payload" or "plain payload".
        std::ofstream(reload_log, std::ios::app) << (force ? "force " : "plain ") << reloaded_from << "\n";
    }
    reply_no_content(res);
}

void Controller::Impl::patch_configs(const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    // The tests run left to right, so the core only ever gets a JSON object; a patch it refuses is
    // answered like a malformed body.
    if (body.is_discarded() || !body.is_object() || !core.patch(body)) return reply_error(res, 400, kBodyInvalid);
    reply_no_content(res);
}

void Controller::Impl::put_proxy(const std::string& name, const httplib::Request& req, httplib::Response& res) {
    // One model is kept for the whole request, so the existence check and the selection work on
    // the same one even if a reload comes between.
    auto model = core.model();
    // The name is checked before the body, so an unknown proxy gets 404 even when the body is
    // malformed.
    if (!model->exists(name)) return reply_error(res, 404, kNotFound);
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string()) {
        return reply_error(res, 400, kBodyInvalid);
    }
    const std::string member = body["name"].get<std::string>();
    switch (model->select(name, member)) {
        case ProxyModel::SelectResult::ok:
            log_debug("[Proxy] {} now uses {}", name, member);
            return reply_no_content(res);
        case ProxyModel::SelectResult::not_found: return reply_error(res, 404, kNotFound);
        case ProxyModel::SelectResult::not_selector: return reply_error(res, 400, "Must be a Selector");
        case ProxyModel::SelectResult::no_such_member:
            return reply_error(res, 400, "Selector update error: proxy not exist");
    }
}

std::optional<DelayQuery> Controller::Impl::delay_query(const httplib::Request& req, httplib::Response& res) {
    DelayQuery query;
    query.url = req.get_param_value("url");
    const auto timeout = parse_timeout(req.get_param_value("timeout"));
    auto expected = parse_expected_status(req.get_param_value("expected"));
    // An absent timeout fails here, since parse_timeout refuses empty text. The url is passed on
    // unchecked.
    if (!timeout || !expected) {
        reply_error(res, 400, kBodyInvalid);
        return std::nullopt;
    }
    query.timeout = std::chrono::milliseconds(*timeout);
    query.expected = std::move(expected).value();
    return query;
}

DelayOutcome Controller::Impl::test_one(const std::string& name, const DelayQuery& query) {
    auto model = core.model();
    DelayOutcome outcome;
    // A name that ends in a reject is reported as an error at once, with no measurement.
    if (model->ends_in_reject(name)) {
        outcome = {DelayOutcome::Kind::error, 0, "REJECT"};
    } else {
        outcome = measure_delay(core.delay_request(name, query.url, query.timeout, query.expected));
    }
    // Failures are recorded too, as a delay of 0, so the model learns of each test. The result
    // goes to the model that was asked at the start.
    model->record_delay(name, outcome.kind == DelayOutcome::Kind::ok ? outcome.ms : 0);
    if (outcome.kind == DelayOutcome::Kind::ok) {
        log_debug("[Delay] {} {}ms", name, outcome.ms);
    } else {
        log_debug("[Delay] {} failed: {}", name, outcome.detail);
    }
    return outcome;
}

void Controller::Impl::proxy_delay(const std::string& name, const httplib::Request& req, httplib::Response& res) {
    if (!core.model()->exists(name)) return reply_error(res, 404, kNotFound);
    const auto query = delay_query(req, res);
    if (!query) return;
    const DelayOutcome outcome = test_one(name, *query);
    // A timeout becomes 504 and other failures 503, so a client can tell a slow node from a broken
    // one.
    switch (outcome.kind) {
        case DelayOutcome::Kind::ok:
            // mihomo counts a 0 ms answer as a failed test.
            if (outcome.ms == 0) return reply_error(res, 503, "An error occurred in the delay test");
            return reply_json(res, 200, {{"delay", outcome.ms}});
        case DelayOutcome::Kind::timeout: return reply_error(res, 504, "Timeout");
        case DelayOutcome::Kind::error: return reply_error(res, 503, "An error occurred in the delay test");
    }
}

// Tests the members in parallel, so the answer takes about as long as the slowest one: ten members
// that each time out after 5000 ms take about 5 seconds, not 50.
void Controller::Impl::group_delay(const std::string& name, const httplib::Request& req, httplib::Response& res) {
    const auto query = delay_query(req, res);
    if (!query) return;
    const auto members = core.model()->members(name);
    std::vector<std::future<DelayOutcome>> running;
    running.reserve(members.size());
    for (const auto& member : members) {
        // async is forced because the default policy may postpone the tests and run them one by
        // one in get(). The query can be captured by reference: `running` is destroyed before it,
        // and such futures wait for their tasks on destruction, even when an exception leaves the
        // function.
        running.push_back(std::async(std::launch::async, [this, member, &query] { return test_one(member, *query); }));
    }
    json results = json::object();
    std::map<std::string, std::uint32_t> delays;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const DelayOutcome outcome = running[i].get();
        // Failed members and 0 ms answers are left out of the reply, not reported as zero.
        if (outcome.kind == DelayOutcome::Kind::ok && outcome.ms > 0) {
            results[members[i]] = outcome.ms;
            delays[members[i]] = outcome.ms;
        }
    }
    // Called even when the map is empty, so the group also learns that no member answered.
    core.model()->settle_group(name, delays);
    // A group without members is not a failure and gets 200 with an empty object.
    if (results.empty() && !members.empty()) return reply_error(res, 504, "get delay: all proxies timeout");
    reply_json(res, 200, results);
}

void Controller::Impl::list_groups(httplib::Response& res) {
    // Takes its own value of the "proxies" part, since the object returned by all_json() is gone
    // after this statement.
    const json all = core.model()->all_json()["proxies"];
    json groups = json::array();
    for (const auto& [name, proxy] : all.items()) {
        // Having an "all" member is what marks an entry as a group here.
        if (proxy.contains("all")) groups.push_back(proxy);
    }
    reply_json(res, 200, {{"proxies", std::move(groups)}});
}

Controller::Controller(Core& core) : impl_(std::make_unique<Impl>(core)) {
    auto& server = impl_->server;
    Impl* impl = impl_.get();
    // httplib takes ownership of the returned pool and deletes it when the server loop ends.
    server.new_task_queue = [] { return new GrowingPool(); };
    // 16 MiB, or 16777216 bytes; httplib refuses a larger body with 413 before any handler sees
    // it.
    server.set_payload_max_length(16 * 1024 * 1024);
    server.set_socket_options(exclusive_socket_options);
    // Headers and body go out in separate writes: without this a kept-alive connection waits for
    // the delayed ACK (about 40 ms) on every answer.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(100000);
    // The logger runs once the response has been handled, so it sees the final status, including
    // 401 and 500. Workers log concurrently, and the mutex keeps their lines whole.
    server.set_logger([impl](const httplib::Request& req, const httplib::Response& res) {
        const std::string path = impl->core.request_log_path();
        if (path.empty()) return;
        std::lock_guard lock(impl->request_log_mutex);
        std::ofstream out(path, std::ios::app);
        out << req.method << ' ' << req.target << ' ' << res.status << '\n';
    });
    // Runs before the method handlers, so the secret protects every route; returning Handled keeps
    // the request from reaching the router.
    server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
        if (impl->authorized(req)) return httplib::Server::HandlerResponse::Unhandled;
        reply_error(res, 401, "Unauthorized");
        return httplib::Server::HandlerResponse::Handled;
    });
    // An exception from any route is turned into a JSON error, so one bad request does not take
    // down its worker.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {}
        log_error("[API] {}", what);
        reply_error(res, 500, what);
    });
    // Every route is matched on the raw target by `route`; "[\s\S]*" also takes decoded newlines.
    const auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->route(req, res); };
    const std::string any = R"([\s\S]*)";
    server.Get(any, handler);
    server.Put(any, handler);
    server.Patch(any, handler);
    server.Delete(any, handler);
    // No route accepts POST or OPTIONS; they are registered so that the router answers them as
    // well, with 405 on a known path and 404 elsewhere.
    server.Post(any, handler);
    server.Options(any, handler);
}

// The thread has to be joined before Impl goes away, because it runs the server stored there.
Controller::~Controller() { stop(); }

// Port 0 lets the system choose, and the returned number is the port really bound. Binding happens
// here and not on the server thread, so a failure comes back to the caller as an error.
Result<std::uint16_t, std::string> Controller::listen(std::uint16_t port) {
    auto& server = impl_->server;
    int bound = port;
    if (port == 0) {
        bound = server.bind_to_any_port("127.0.0.1");
        if (bound < 0) return fail(std::string("listen tcp 127.0.0.1:0: cannot bind"));
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        return fail(fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use or not allowed", port));
    }
    // Must follow the bind, because the socket is found by its port and listening state; doing it
    // before the thread starts lets the first burst use the larger backlog.
    widen_backlog(static_cast<std::uint16_t>(bound));
    impl_->thread = std::thread([&server] { server.listen_after_bind(); });
    return static_cast<std::uint16_t>(bound);
}

void Controller::stop() {
    if (!impl_) return;
    impl_->server.stop();
    // server.stop() makes the listening loop return, which lets the join finish. A repeated call,
    // or one without a prior listen, finds nothing to join.
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace tavrel::standins::core
