#pragma once
// The inbound proxy ports: HTTP (CONNECT and absolute-form requests), SOCKS5 CONNECT, or both on
// one mixed port. Every connection leaves directly for its destination; the route only decides
// what the controller reports (and whether REJECT drops it).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connections.hpp"
#include "model.hpp"
#include "utils/result.hpp"

namespace boost::asio {
class io_context;
}

namespace tavrel::standins::core {

enum class InboundKind { mixed, http, socks };

struct ProxyServices {
    ConnectionTracker* tracker = nullptr;
    // Names the route for a destination; `host` is empty for an address, `ip` empty when unknown.
    std::function<Route(const std::string& host, const std::string& ip, std::uint16_t port)> route;
    // The accepted "user:pass" pairs; empty means no authentication.
    std::function<std::vector<std::string>()> credentials;
    // Whether destinations off this machine may be dialled (`x-standin: allow-remote`).
    std::function<bool()> allow_remote;
};

class ProxyListener {
public:
    ProxyListener(boost::asio::io_context& io, ProxyServices services, InboundKind kind);
    ~ProxyListener();
    ProxyListener(const ProxyListener&) = delete;
    ProxyListener& operator=(const ProxyListener&) = delete;

    // Binds 127.0.0.1 at `port` (0: the system chooses) and starts accepting; the bound port or
    // the reason it failed.
    Result<std::uint16_t, std::string> listen(std::uint16_t port);
    // Stops accepting; open connections carry on. Call it on the io_context's thread (or once
    // that thread has ended): the acceptor is that thread's.
    void close();

    InboundKind kind() const { return kind_; }
    std::uint16_t port() const { return port_; }

    struct State;  // the acceptor and what every session shares

private:
    std::shared_ptr<State> state_;
    InboundKind kind_;
    std::uint16_t port_ = 0;
};

const char* inbound_title(InboundKind kind);

}  // namespace tavrel::standins::core
