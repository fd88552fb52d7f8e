#pragma once
// Shared pieces of the core tests: a scripted controller on loopback and the log read back as
// messages, beside the common temp folders, files and ports.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/temp_env.hpp"
#include "utils/logger.hpp"

namespace tavrel::testing_support {

namespace fs = std::filesystem;

using tavrel::testing::DeadPort;
using tavrel::testing::read_text;
using tavrel::testing::TempDir;
using tavrel::testing::write_text;

// One request as the fake controller saw it.
struct SeenRequest {
    std::string method;
    std::string target;  // path and query as sent, still encoded
    std::string authorization;
    bool has_authorization = false;
    std::string content_type;
    std::string body;
    int remote_port = 0;  // the client's port: equal across requests on one kept-alive connection
};

// A controller on 127.0.0.1 whose replies the test scripts per request.
class FakeController {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
    };
    using Script = std::function<Reply(const SeenRequest&)>;

    explicit FakeController(Script script) : script_(std::move(script)) {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            SeenRequest seen;
            seen.method = req.method;
            seen.target = req.target;
            seen.has_authorization = req.has_header("Authorization");
            seen.authorization = req.get_header_value("Authorization");
            seen.content_type = req.get_header_value("Content-Type");
            seen.body = req.body;
            seen.remote_port = req.remote_port;
            Script script;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(seen);
                script = script_;
            }
            // Outside the lock: requests that arrive together are answered together.
            const Reply reply = script(seen);
            res.status = reply.status;
            res.set_content(reply.body, reply.content_type);
        };
        server_.Get(".*", handler);
        server_.Put(".*", handler);
        server_.Patch(".*", handler);
        server_.Delete(".*", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the accept loop runs would be lost and the loop would never end.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeController() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<SeenRequest> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void set_script(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }

    // Answers GET /version like the core, everything else 404.
    static Reply version_only(const SeenRequest& r) {
        if (r.target == "/version") return {200, R"({"meta":true,"version":"v-test"})"};
        return {404, R"({"message":"Resource not found"})"};
    }

private:
    mutable std::mutex mutex_;
    Script script_;
    std::vector<SeenRequest> seen_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// The logger writing into a temp folder; messages() reads back what was logged.
class LogCapture {
public:
    explicit LogCapture(utils::LogLevel level = utils::LogLevel::Info) {
        utils::reset_logger_for_tests();
        auto started = utils::init_logger(utils::LoggerConfig{level, dir_.path()});
        if (!started.ok()) throw std::runtime_error("logger: " + started.error().text);
    }
    ~LogCapture() { utils::reset_logger_for_tests(); }

    struct Line {
        std::string level;
        std::string target;
        std::string message;
        nlohmann::json fields;
    };

    std::vector<Line> lines() const {
        std::vector<Line> out;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            std::istringstream in(read_text(entry.path()));
            for (std::string raw; std::getline(in, raw);) {
                auto decoded = utils::decode_log_line(raw);
                if (!decoded.ok()) continue;
                auto record = nlohmann::json::parse(decoded.value());
                out.push_back(Line{record.value("level", ""), record.value("target", ""),
                                   record["fields"].value("message", ""), record["fields"]});
            }
        }
        return out;
    }

    // The messages logged under targets that start with `target_prefix`, in order.
    std::vector<std::string> messages(const std::string& target_prefix = "") const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.target.rfind(target_prefix, 0) == 0 && l.message != "Logger initialized") out.push_back(l.message);
        }
        return out;
    }

    bool contains(const std::string& message) const {
        for (const auto& m : messages()) {
            if (m == message) return true;
        }
        return false;
    }

private:
    TempDir dir_;
};

}  // namespace tavrel::testing_support
