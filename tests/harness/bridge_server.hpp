#pragma once
// The loopback bridge: the page's command calls and event stream over HTTP on 127.0.0.1, so a
// browser driven by the end-to-end tests (or any test) can talk to the real native half.
//
//   POST /invoke       {"cmd": NAME, "args": {...}}  ->  {"ok": RESULT} or {"err": REJECTION}, through
//                      the same page bridge as the windowed shell (plug-in calls included)
//   POST /invoke?cmd=NAME with Content-Type application/octet-stream: the body as a bytes payload
//   GET  /events       Server-Sent Events, data {"event": NAME, "payload": ...}
//   POST /test/emit    {"event": NAME, "payload": ...}: emits through the shell (tests)
//   GET  /test/windows {LABEL: {"visible", "minimized", "focused", "operations": [...]}}: the
//                      headless shell's recorded windows (tests)
//   GET  /test/heap    {"in_use", "arena", "free"}: this process's heap in bytes, from glibc (benchmarks)
//   GET  /support-chat?address=A  the support chat's frame document (src/shell/chat_frame.hpp)
//   GET  /...          the page's files: the embedded page, or the web root's files when one is
//                      given, with the page's lookup and fall-backs (an unknown path answers
//                      index.html)
//
// Every bridge route needs the token, as "Authorization: Bearer T" or "?token=T" (EventSource
// cannot set headers); anything else gets 401. The page's files need none.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "utils/result.hpp"

namespace tavrel::shell {
class PageBridge;
}
namespace tavrel::shell::headless {
class HeadlessShell;
}

namespace tavrel::harness {

struct BridgeConfig {
    std::string token;
    std::optional<std::filesystem::path> web_root;  // unset: the page built into the executable
    // The remote configuration's chat identifier at the moment the chat is opened; unset: none.
    std::function<std::optional<std::string>()> chat_id;
};

class BridgeServer {
public:
    // Throws std::runtime_error when the web root is not a directory.
    BridgeServer(BridgeConfig config, std::shared_ptr<shell::headless::HeadlessShell> shell,
                 std::shared_ptr<shell::PageBridge> bridge);
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // Binds 127.0.0.1 at `port` (0: any free port) and returns the bound port.
    Result<int, std::string> bind(int port);
    // Serves until stop(); call from a thread of its own.
    void serve();
    // Ends the event streams and stops the server; serve() then returns.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Constant-time token comparison (neither content nor length leaks through timing).
bool token_matches(const std::string& expected, const std::string& given);

}  // namespace tavrel::harness
