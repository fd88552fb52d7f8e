#pragma once
// The stand-in panel's HTTP side: one catch-all route per method hands every request to the
// panel (so unknown routes and wrong methods get the panel's own 404/405 pages), after the test
// knobs under /__standin/ have had their say: per-route overrides (status, body, headers, delay,
// a reply that stalls mid-body), and the request journal.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "panel.hpp"

namespace tavrel::standins::panel {

struct ServerOptions {
    int port = 0;               // 0: the system picks
    std::int64_t delay_ms = 0;  // added before every /api/v1 reply: a slow panel
    bool log_requests = true;   // one line per request on standard error (no query, no body)
};

class Server {
public:
    Server(Panel& panel, ServerOptions options);
    // Binds 127.0.0.1 (the port of the options, or one the system picks); the port, or -1.
    int bind();
    void listen();  // blocks until stop()
    void stop();

private:
    struct Override {
        std::int64_t id = 0;
        std::string method;  // empty: any
        std::string path;
        std::optional<int> status;
        std::optional<std::string> body;
        std::string content_type = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
        std::int64_t delay_ms = 0;
        std::optional<std::size_t> stall_after_bytes;
        std::int64_t stall_ms = 0;
        std::optional<std::int64_t> times;  // none: until cleared
    };

    void serve(const httplib::Request& req, httplib::Response& res);
    bool knob(const httplib::Request& req, httplib::Response& res);
    std::optional<Override> take_override(const std::string& method, const std::string& path);

    Panel& panel_;
    ServerOptions options_;
    httplib::Server http_;
    std::mutex mutex_;
    std::vector<Override> overrides_;
    std::int64_t next_override_id_ = 1;
    nlohmann::ordered_json journal_ = nlohmann::ordered_json::array();
    std::int64_t next_seq_ = 1;
    std::int64_t default_delay_ms_ = 0;
};

}  // namespace tavrel::standins::panel
