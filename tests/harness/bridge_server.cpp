#include "bridge_server.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <utility>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "commands/call.hpp"
#include "shell/assets.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/chat_frame.hpp"
#include "shell/headless/headless_shell.hpp"

namespace tavrel::harness {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto kKeepAlive = std::chrono::seconds(15);
// A client that falls this far behind is dropped rather than letting its queue grow without end.
constexpr std::size_t kMaxQueuedFrames = 10000;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
// Each open event stream holds a worker for as long as it is open. They get at most this many, and
// the pool is larger by kCommandWorkers, so streams can never take every worker from /invoke.
constexpr std::size_t kMaxEventStreams = 128;
constexpr std::size_t kCommandWorkers = 32;

// The page's own content security policy (the meta tag in its index.html), sent as a header too.
std::string page_security_policy(const shell::AssetTable& table) {
    const std::string index = table.resolve("/").body;
    static const std::regex meta(R"re(<meta\s+http-equiv="Content-Security-Policy"\s+content="([^"]*)")re",
                                 std::regex::icase);
    std::smatch m;
    if (std::regex_search(index, m, meta)) return m[1].str();
    // A page without one still gets no scripts, styles or connections from elsewhere.
    return "default-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void send_json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, compact(json{{"error", message}}));
}

// One connected /events client.
struct EventStream {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> frames;
    bool greeted = false;
    bool closed = false;
    std::uint64_t subscription = 0;

    void push(std::string frame) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            if (frames.size() >= kMaxQueuedFrames) {
                closed = true;
                frames.clear();
            } else {
                frames.push_back(std::move(frame));
            }
        }
        cv.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        cv.notify_one();
    }
};

}  // namespace

bool token_matches(const std::string& expected, const std::string& given) {
    // Comparing digests keeps the work independent of where (or whether) the texts differ and of
    // the given text's length.
    unsigned char a[SHA256_DIGEST_LENGTH];
    unsigned char b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), b);
    return !expected.empty() && CRYPTO_memcmp(a, b, sizeof a) == 0;
}

struct BridgeServer::Impl {
    BridgeConfig config;
    std::optional<shell::AssetTable> web_root;  // unset: the embedded page
    std::shared_ptr<shell::headless::HeadlessShell> shell;
    std::shared_ptr<shell::PageBridge> bridge;
    httplib::Server server;

    std::string security_policy;

    std::mutex streams_mutex;
    std::set<std::shared_ptr<EventStream>> streams;
    bool stopping = false;

    bool authorised(const httplib::Request& req) const {
        static constexpr std::string_view kBearer = "Bearer ";
        if (req.has_header("Authorization")) {
            std::string value = req.get_header_value("Authorization");
            if (value.rfind(kBearer, 0) == 0 && token_matches(config.token, value.substr(kBearer.size()))) return true;
        }
        if (req.has_param("token") && token_matches(config.token, req.get_param_value("token"))) return true;
        return false;
    }

    // Waits for the call's one answer and writes it as {"ok": ...} or {"err": ...}.
    void invoke(std::string name, commands::Payload payload, httplib::Response& res) {
        auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = answer->get_future();
        bridge->route(std::move(name), std::move(payload), [answer](bool ok, std::string text) {
            try {
                answer->set_value({ok, std::move(text)});
            } catch (const std::future_error&) {
                // A second answer: the first one stands.
            }
        });
        auto [ok, text] = future.get();
        std::string body;
        body.reserve(text.size() + 8);
        body += ok ? "{\"ok\":" : "{\"err\":";
        body += text;
        body += '}';
        send_json(res, 200, body);
    }

    void handle_invoke(const httplib::Request& req, const httplib::ContentReader& reader, httplib::Response& res) {
        if (!authorised(req)) return send_error(res, 401, "unauthorized");
        // Read here rather than by the server, whose own reading refuses a form-encoded body over
        // 8 KiB: a long custom-rules list is larger. The page may send up to kMaxBodyBytes.
        if (req.is_multipart_form_data()) return send_error(res, 415, "multipart bodies are not accepted");
        std::string body_text;
        const bool complete = reader([&](const char* data, std::size_t n) {
            if (body_text.size() + n > kMaxBodyBytes) return false;
            body_text.append(data, n);
            return true;
        });
        if (!complete) return send_error(res, 413, "the body is too large or incomplete");
        const std::string content_type = req.get_header_value("Content-Type");
        if (content_type.rfind("application/octet-stream", 0) == 0) {
            if (!req.has_param("cmd")) return send_error(res, 400, "a bytes call names its command in ?cmd=");
            return invoke(req.get_param_value("cmd"), commands::Bytes(body_text.begin(), body_text.end()), res);
        }
        // Strict: one JSON value and nothing after it but white space.
        json body = json::parse(body_text, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return send_error(res, 400, "the body must be a JSON object");
        auto cmd = body.find("cmd");
        if (cmd == body.end() || !cmd->is_string()) return send_error(res, 400, "\"cmd\" must be a string");
        std::string name = cmd->get<std::string>();
        auto args = body.find("args");
        json payload = args == body.end() || args->is_null() ? json::object() : std::move(*args);
        invoke(std::move(name), std::move(payload), res);
    }

    void handle_emit(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req)) return send_error(res, 401, "unauthorized");
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("event") || !body["event"].is_string()) {
            return send_error(res, 400, "the body must be {\"event\": NAME, \"payload\": ...}");
        }
        ordered_json payload = body.contains("payload") ? ordered_json(body["payload"]) : ordered_json();
        auto sent = shell->emit(body["event"].get<std::string>(), payload);
        if (!sent.ok()) return send_json(res, 200, compact(json{{"err", sent.error()}}));
        send_json(res, 200, "{\"ok\":null}");
    }

    void handle_windows(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req)) return send_error(res, 401, "unauthorized");
        ordered_json out = ordered_json::object();
        for (const std::string& label : {std::string(shell::kMainWindow)}) {
            auto w = shell->window(label);
            if (!w) continue;
            out[label] = {{"visible", w->visible},
                          {"minimized", w->minimized},
                          {"focused", w->focused},
                          {"operations", w->operations}};
        }
        send_json(res, 200, out.dump(-1, ' ', false, json::error_handler_t::replace));
    }

    // The heap this process has in use (glibc's count of bytes in allocated chunks, mapped ones
    // included) and the arena it holds, for benchmarks that look for what calls leave behind.
    void handle_heap(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req)) return send_error(res, 401, "unauthorized");
        const struct mallinfo2 m = mallinfo2();
        send_json(
            res, 200,
            compact(json{{"in_use", m.uordblks + m.hblkhd}, {"arena", m.arena + m.hblkhd}, {"free", m.fordblks}}));
    }

    // The page's own files need no token: the page learns the token from its address.
    void handle_page_file(const httplib::Request& req, httplib::Response& res) {
        // The bridge routes answer other methods only; they are never page files.
        if (req.path == "/invoke" || req.path == "/test/emit") return send_error(res, 405, "method not allowed");
        if (shell::is_chat_frame_request(req.path)) {
            // Answered from the configuration in hand now, so never kept by the browser.
            auto doc = shell::chat_frame_document(req.target, config.chat_id ? config.chat_id() : std::nullopt);
            res.status = 200;
            res.set_header("Cache-Control", "no-store");
            res.set_header("Content-Security-Policy", doc.security_policy);
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_content(doc.body, "text/html; charset=utf-8");
            return;
        }
        const shell::AssetTable& table = web_root ? *web_root : shell::AssetTable::embedded();
        shell::AssetResponse asset = table.resolve(req.path);
        if (asset.key.empty()) return send_error(res, 404, "the web root has no index.html");
        res.status = 200;
        res.set_header("Cache-Control", "no-cache");
        res.set_header("Content-Security-Policy", security_policy);
        res.set_header("X-Content-Type-Options", "nosniff");
        // Given as a body, cpp-httplib would brotli-compress every text file at its top quality for
        // each browser request (half a second for the boot script); a provider of known length is
        // sent as it is.
        if (asset.body.empty()) return res.set_content("", std::string(asset.content_type));
        auto body = std::make_shared<std::string>(std::move(asset.body));
        const std::size_t size = body->size();
        res.set_content_provider(size, std::string(asset.content_type),
                                 [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     return sink.write(body->data() + offset, std::min(length, body->size() - offset));
                                 });
    }

    void handle_events(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req)) return send_error(res, 401, "unauthorized");
        auto stream = std::make_shared<EventStream>();
        {
            std::lock_guard lock(streams_mutex);
            if (stopping) return send_error(res, 503, "shutting down");
            if (streams.size() >= kMaxEventStreams) return send_error(res, 503, "too many event streams");
            streams.insert(stream);
        }
        std::weak_ptr<EventStream> weak = stream;
        stream->subscription = shell->subscribe([weak](const shell::headless::EmittedEvent& e) {
            auto s = weak.lock();
            if (!s) return;
            ordered_json data;
            data["event"] = e.event;
            data["payload"] = e.payload;
            s->push("data: " + data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n");
        });

        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [stream](std::size_t, httplib::DataSink& sink) {
                std::deque<std::string> batch;
                bool greet = false;
                {
                    std::unique_lock lock(stream->mutex);
                    if (!stream->greeted) {
                        stream->greeted = greet = true;
                    } else {
                        stream->cv.wait_for(lock, kKeepAlive,
                                            [&] { return !stream->frames.empty() || stream->closed; });
                    }
                    if (stream->closed) {
                        lock.unlock();
                        sink.done();
                        return true;
                    }
                    batch.swap(stream->frames);
                }
                // The greeting tells a client that its subscription is in place.
                if (greet) return sink.write(": connected\n\n", 13);
                if (batch.empty()) return sink.write(": keep-alive\n\n", 14);
                for (const auto& frame : batch) {
                    if (!sink.write(frame.data(), frame.size())) return false;
                }
                return true;
            },
            [this, stream](bool) {
                shell->unsubscribe(stream->subscription);
                stream->close();
                std::lock_guard lock(streams_mutex);
                streams.erase(stream);
            });
    }
};

BridgeServer::BridgeServer(BridgeConfig config, std::shared_ptr<shell::headless::HeadlessShell> shell,
                           std::shared_ptr<shell::PageBridge> bridge)
    : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->shell = std::move(shell);
    impl_->bridge = std::move(bridge);
    if (impl_->config.web_root) {
        auto table = shell::AssetTable::from_directory(*impl_->config.web_root);
        if (!table.ok()) throw std::runtime_error(table.error());
        impl_->web_root = std::move(table).value();
    }

    auto& server = impl_->server;
    Impl* impl = impl_.get();
    impl_->security_policy = page_security_policy(impl_->web_root ? *impl_->web_root : shell::AssetTable::embedded());
    server.new_task_queue = [] { return new httplib::ThreadPool(kMaxEventStreams + kCommandWorkers); };
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_keep_alive_timeout(2);
    // Headers and body go out as separate writes: under Nagle's algorithm the body would wait for
    // the browser's delayed acknowledgement (about 40 ms per response on loopback).
    server.set_tcp_nodelay(true);
    server.Post("/invoke", [impl](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) { impl->handle_invoke(req, reader, res); });
    server.Post("/test/emit",
                [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_emit(req, res); });
    server.Get("/test/windows",
               [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_windows(req, res); });
    server.Get("/test/heap",
               [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_heap(req, res); });
    server.Get("/events",
               [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_events(req, res); });
    // Registered last: routes match in order, so this answers every other GET (and HEAD).
    server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_page_file(req, res); });
}

BridgeServer::~BridgeServer() { stop(); }

Result<int, std::string> BridgeServer::bind(int port) {
    int bound = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                          : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) return fail(std::string("cannot listen on 127.0.0.1:") + std::to_string(port));
    return bound;
}

void BridgeServer::serve() { impl_->server.listen_after_bind(); }

void BridgeServer::stop() {
    std::set<std::shared_ptr<EventStream>> open;
    {
        std::lock_guard lock(impl_->streams_mutex);
        impl_->stopping = true;
        open = impl_->streams;
    }
    for (const auto& s : open) s->close();
    impl_->server.stop();
}

}  // namespace tavrel::harness
