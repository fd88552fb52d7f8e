/*
 * Runs an HTTP server on a background thread and records what it is asked. A test registers its
 * routes first, then calls start(), which returns once the server is accepting, and points its
 * client at base(). Requests pass through a hook that journals them before routing, so unknown
 * paths are recorded as well. The journal is shared between server and test threads and is guarded
 * by a mutex.
 */
#pragma once
// A small panel on 127.0.0.1 for the panel-client tests: routes answered by lambdas, every request
// journaled (method, path, headers), ports chosen by the OS.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tavrel::testing {

struct SeenRequest {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<none>") : it->second;
    }
};

class TestPanel {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    TestPanel() {
        // Noted before the handler runs, so a client that has its answer finds its request here.
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mutex_);
            seen_.push_back({req.method, req.path, req.headers, req.body});
            // Unhandled lets routing go on to the registered handler.
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    ~TestPanel() { stop(); }
    TestPanel(const TestPanel&) = delete;
    TestPanel& operator=(const TestPanel&) = delete;

    void get(const std::string& path, Handler h) { server_.Get(path, std::move(h)); }
    void post(const std::string& path, Handler h) { server_.Post(path, std::move(h)); }
    // A fixed JSON reply.
    void answer(const std::string& path, int status, std::string body, const std::string& type = "application/json") {
        // The lambda captures copies, since it runs long after answer() has returned.
        server_.Get(path, [status, body, type](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, type);
        });
    }

    void start() {
        // Binding here, before the thread starts, settles port_ without a race; the wait below
        // ensures that a later stop() finds a running server to stop.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    void stop() {
        // Makes stop() harmless on a panel that was never started or is already stopped, so a test
        // may call it before the destructor does.
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy, so the caller can go through it while more requests arrive.
    std::vector<SeenRequest> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t count(const std::string& path) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        // An exact match on the path without its query: after "/a", "/a?x=1" and "/ab",
        // count("/a") is 2.
        for (const auto& r : seen_) n += r.path == path ? 1 : 0;
        return n;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
};

}  // namespace tavrel::testing
