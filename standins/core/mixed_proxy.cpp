/*
 * Accepts HTTP and SOCKS5 proxy clients on a loopback port and relays their traffic over a direct
 * connection. The listener's accept loop starts one serve coroutine per client, which picks the
 * protocol from the first byte and passes the socket on with the bytes already read. Both protocol
 * handlers end in tunnel, which checks and dials the destination, registers the connection with
 * the tracker and runs one pump per direction. The pumps share ownership of a Pipe, whose
 * destructor takes the entry out of the tracker again. The services and the bound port reach the
 * coroutines through one Shared object.
 */
#include "mixed_proxy.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "log.hpp"

namespace tavrel::standins::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// Caps the request head that serve_http parses; beyond it the read fails and the client gets a
// 400.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Covers the attempts on all resolved addresses together, but not the name lookup before them.
constexpr auto kDialTimeout = std::chrono::seconds(10);

// Held through shared_ptr by the listener's state and by each running connection, so a connection
// can outlast the listener that accepted it.
struct Shared {
    ProxyServices services;
    InboundKind kind;
    // Zero until listen() has bound the port.
    std::uint16_t inbound_port = 0;
};

// Both ends of one proxied connection. It lives while either direction is still being relayed;
// its end removes the entry from the tracker.
struct Pipe {
    Pipe(tcp::socket c, tcp::socket r) : client(std::move(c)), remote(std::move(r)) {}
    ~Pipe() {
        // `connection` is set once tunnel has built the entry; a Pipe that ends before that has
        // nothing to remove and must not touch the tracker.
        if (connection) tracker->remove(connection->id);
    }
    // Closing makes pending reads and writes in both pumps fail, which ends them and releases
    // their hold on the Pipe. Errors are ignored because either socket may be closed already.
    void close_both() {
        boost::system::error_code ignored;
        client.close(ignored);
        remote.close(ignored);
    }
    tcp::socket client;
    tcp::socket remote;
    // Not owned: the tracker has to outlive every Pipe, since the destructor calls it.
    ConnectionTracker* tracker = nullptr;
    std::shared_ptr<TrackedConnection> connection;
};

struct Destination {
    std::string host;  // as the client named it (a name or an address)
    std::uint16_t port = 0;
};

std::string base64(const std::string& text) {
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock appends: 5
    // bytes need 4 * 2 + 1 = 9. The resize below then drops the NUL and keeps 8.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A credential without a colon is returned whole.
std::string user_of(const std::string& credential) { return credential.substr(0, credential.find(':')); }

// True for a literal IPv4 or IPv6 address; no name is looked up.
bool is_address(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// "host:port", "[v6]:port"; nullopt when malformed.
std::optional<Destination> split_host_port(std::string_view text, std::uint16_t default_port) {
    Destination dest;
    std::string_view port_text;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        dest.host = std::string(text.substr(1, close - 1));
        const auto rest = text.substr(close + 1);
        if (rest.starts_with(':'))
            port_text = rest.substr(1);
        else if (!rest.empty())
            return std::nullopt;
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            dest.host = std::string(text);
        } else {
            dest.host = std::string(text.substr(0, colon));
            port_text = text.substr(colon + 1);
        }
    }
    if (dest.host.empty()) return std::nullopt;
    // "host" and "host:" both take the default port. A default of 0 makes the port compulsory,
    // which is how CONNECT targets are read.
    if (port_text.empty()) {
        if (default_port == 0) return std::nullopt;
        dest.port = default_port;
        return dest;
    }
    unsigned long port = 0;
    for (const char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned long>(c - '0');
        // Checked after each digit, so a long run of digits cannot overflow: "70000" is refused at
        // its fifth digit.
        if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    dest.port = static_cast<std::uint16_t>(port);
    return dest;
}

// Shows the last entry with the first in brackets and leaves out those between: {"a", "b", "c"}
// gives "c[a]".
std::string chains_text(const std::vector<std::string>& chains) {
    if (chains.size() <= 1) return chains.empty() ? "DIRECT" : chains.front();
    return chains.back() + "[" + chains.front() + "]";
}

// Copies one direction until it ends. The shared_ptr parameter keeps both sockets alive for the
// references below, and the Pipe goes away when the last holder lets go.
awaitable<void> pump(std::shared_ptr<Pipe> pipe, bool upstream) {
    tcp::socket& from = upstream ? pipe->client : pipe->remote;
    tcp::socket& to = upstream ? pipe->remote : pipe->client;
    std::array<char, 16 * 1024> data;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await from.async_read_some(asio::buffer(data), asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::eof && upstream) {
                // The client finished sending; its answer may still be on the way down.
                to.shutdown(tcp::socket::shutdown_send, ec);
            } else {
                // Once the destination is done the connection is over, as in mihomo's relay: a
                // client that keeps its end open must not keep the entry alive.
                pipe->close_both();
            }
            break;
        }
        co_await asio::async_write(to, asio::buffer(data.data(), n), asio::redirect_error(use_awaitable, ec));
        if (ec) {
            pipe->close_both();
            break;
        }
        // Counted after the write has completed, so bytes that could not be passed on do not show
        // up in the totals.
        if (upstream) {
            pipe->tracker->count_upload(*pipe->connection, n);
        } else {
            pipe->tracker->count_download(*pipe->connection, n);
        }
    }
}

// Judged without a lookup: apart from "localhost", a name does not count as loopback, even if it
// would resolve to 127.0.0.1.
bool is_loopback_name(const std::string& host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

// Dials the destination directly and relays both ways; `initial` goes upstream first (a
// rewritten request head, or bytes the client sent ahead of the handshake's end). False when no
// connection was made (the client socket is then still the caller's).
awaitable<bool> tunnel(tcp::socket& client, std::shared_ptr<Shared> shared, Destination dest, std::string type,
                       std::string user, std::string initial) {
    auto executor = co_await asio::this_coro::executor;
    // Read now because the client socket is moved into the Pipe later. It throws when the client
    // has already gone, and serve catches that.
    const auto source = client.remote_endpoint();
    const std::string source_text = fmt::format("{}:{}", source.address().to_string(), source.port());
    // A colon in the host means an IPv6 address, which needs brackets to keep it apart from the
    // port.
    const std::string dest_text = dest.host.find(':') != std::string::npos
                                      ? fmt::format("[{}]:{}", dest.host, dest.port)
                                      : fmt::format("{}:{}", dest.host, dest.port);

    // An empty callback counts as not allowed. It is asked for each connection, so a changed
    // answer applies from the next one on.
    const bool allow_remote = shared->services.allow_remote && shared->services.allow_remote();
    // Comes before the resolver, so a refused name causes no lookup.
    if (!allow_remote && !is_loopback_name(dest.host)) {
        log_warn(
            "[TCP] dial DIRECT {} --> {} error: the stand-in only connects to this machine "
            "(x-standin: allow-remote)",
            source_text, dest_text);
        co_return false;
    }

    tcp::resolver resolver(executor);
    boost::system::error_code ec;
    const auto endpoints =
        co_await resolver.async_resolve(dest.host, std::to_string(dest.port), asio::redirect_error(use_awaitable, ec));
    if (ec || endpoints.empty()) {
        log_warn("[TCP] dial DIRECT {} --> {} error: {}", source_text, dest_text, ec.message());
        co_return false;
    }
    const bool by_address = is_address(dest.host);
    // The rules see the first resolved address, while the dial may succeed on a later one; the
    // tracker entry therefore takes its address from `connected`.
    const std::string resolved_ip = endpoints.begin()->endpoint().address().to_string();
    const Route route = shared->services.route(by_address ? "" : dest.host, resolved_ip, dest.port);
    const std::string using_text = chains_text(route.chains);
    if (route.rule.empty()) {
        log_info("[TCP] {} --> {} using {}", source_text, dest_text, using_text);
    } else {
        log_info("[TCP] {} --> {} match {}({}) using {}", source_text, dest_text, route.rule, route.rule_payload,
                 using_text);
    }
    // Returned before the dial and with the client socket untouched, so the caller can still
    // answer on it.
    if (route.reject) co_return false;

    tcp::socket remote(executor);
    asio::steady_timer timer(executor, kDialTimeout);
    // Closing the socket is what makes a dial that takes too long fail. A cancelled wait arrives
    // with an error and closes nothing.
    timer.async_wait([&remote](boost::system::error_code wait_ec) {
        if (!wait_ec) {
            boost::system::error_code ignored;
            remote.close(ignored);
        }
    });
    const auto connected = co_await asio::async_connect(remote, endpoints, asio::redirect_error(use_awaitable, ec));
    timer.cancel();
    if (ec) {
        log_warn("[TCP] dial {} {} --> {} error: {}", using_text, source_text, dest_text, ec.message());
        co_return false;
    }

    // From here on the client socket belongs to the Pipe. Later exits therefore return true, even
    // when relaying fails, and the caller must not write to its own socket any more.
    auto pipe = std::make_shared<Pipe>(std::move(client), std::move(remote));
    pipe->tracker = shared->services.tracker;
    auto connection = std::make_shared<TrackedConnection>();
    connection->id = new_uuid();
    connection->type = type;
    connection->source_ip = source.address().to_string();
    connection->source_port = source.port();
    connection->destination_ip = connected.address().to_string();
    connection->destination_port = dest.port;
    // Left empty when the client named an address, so the entry carries a host just when there was
    // a name.
    connection->host = by_address ? "" : dest.host;
    connection->inbound_port = shared->inbound_port;
    connection->inbound_name = shared->kind == InboundKind::mixed  ? "DEFAULT-MIXED"
                               : shared->kind == InboundKind::http ? "DEFAULT-HTTP"
                                                                   : "DEFAULT-SOCKS";
    connection->inbound_user = user;
    connection->remote_destination = connected.address().to_string();
    connection->start = rfc3339_now();
    connection->chains = route.chains;
    connection->rule = route.rule;
    connection->rule_payload = route.rule_payload;
    // The Pipe owns the connection and the connection owns this callback, so a strong pointer here
    // would form a cycle: the Pipe would not be destroyed and its entry would stay in the tracker.
    std::weak_ptr<Pipe> weak = pipe;
    connection->close = [executor, weak] {
        // Posted so that the sockets are closed on their own executor, whichever thread calls
        // close.
        asio::post(executor, [weak] {
            if (auto p = weak.lock()) p->close_both();
        });
    };
    // Set before the entry is added, so the destructor can find its id on any way out from here.
    pipe->connection = connection;
    shared->services.tracker->add(connection);

    if (!initial.empty()) {
        co_await asio::async_write(pipe->remote, asio::buffer(initial), asio::redirect_error(use_awaitable, ec));
        // Leaving here drops the last strong reference to the Pipe, which closes both sockets and
        // removes the entry.
        if (ec) co_return true;
        shared->services.tracker->count_upload(*connection, initial.size());
    }
    // The downstream pump runs on its own while this coroutine runs the upstream one. After the
    // client has finished sending, tunnel can return while the answer is still being relayed,
    // because that pump holds the Pipe.
    asio::co_spawn(executor, pump(pipe, false), asio::detached);
    co_await pump(pipe, true);
    co_return true;
}

// Reads until `buffer` holds at least `n` bytes.
awaitable<void> fill(tcp::socket& socket, beast::flat_buffer& buffer, std::size_t n) {
    // May read more than asked for; the surplus stays in the buffer for the next step. A closed
    // connection throws, which ends the handshake in serve.
    while (buffer.size() < n) {
        const std::size_t got = co_await socket.async_read_some(buffer.prepare(4096), use_awaitable);
        buffer.commit(got);
    }
}

std::uint8_t byte_at(const beast::flat_buffer& buffer, std::size_t i) {
    return static_cast<const std::uint8_t*>(buffer.data().data())[i];
}

// The buffer must already hold `n` bytes, so calls with a fixed length come after fill.
std::string take(beast::flat_buffer& buffer, std::size_t n) {
    std::string out(static_cast<const char*>(buffer.data().data()), n);
    buffer.consume(n);
    return out;
}

std::string rest_of(beast::flat_buffer& buffer) { return take(buffer, buffer.size()); }

awaitable<void> serve_socks5(tcp::socket client, std::shared_ptr<Shared> shared, beast::flat_buffer buffer) {
    co_await fill(client, buffer, 2);
    // The greeting is a version, a count and that many method bytes: 05 02 00 02 has a count of 2,
    // needs 4 bytes in all and sets both flags below.
    const std::size_t method_count = byte_at(buffer, 1);
    co_await fill(client, buffer, 2 + method_count);
    bool offers_none = false, offers_password = false;
    for (std::size_t i = 0; i < method_count; ++i) {
        offers_none |= byte_at(buffer, 2 + i) == 0x00;
        offers_password |= byte_at(buffer, 2 + i) == 0x02;
    }
    buffer.consume(2 + method_count);

    const auto credentials = shared->services.credentials();
    std::string user;
    // Once credentials are configured, the password method is required, even from a client that
    // also offers to go without.
    if (!credentials.empty()) {
        if (!offers_password) {
            // 0xFF tells the client that none of its methods is acceptable.
            co_await asio::async_write(client, asio::buffer("\x05\xFF", 2), use_awaitable);
            co_return;
        }
        co_await asio::async_write(client, asio::buffer("\x05\x02", 2), use_awaitable);
        // The login is a version, a length and the user, then a length and the password. For "ab"
        // and "xyz" the reads grow to 2, 5 and 8 bytes: the second length sits at offset 4 and the
        // password starts at offset 5.
        co_await fill(client, buffer, 2);
        const std::size_t user_len = byte_at(buffer, 1);
        co_await fill(client, buffer, 2 + user_len + 1);
        const std::size_t pass_len = byte_at(buffer, 2 + user_len);
        co_await fill(client, buffer, 3 + user_len + pass_len);
        const std::string given = take(buffer, 3 + user_len + pass_len);
        const std::string pair = given.substr(2, user_len) + ":" + given.substr(3 + user_len, pass_len);
        if (std::find(credentials.begin(), credentials.end(), pair) == credentials.end()) {
            log_warn("[Inbound] SOCKS5 authentication failed for user {}", given.substr(2, user_len));
            co_await asio::async_write(client, asio::buffer("\x01\x01", 2), use_awaitable);
            co_return;
        }
        user = given.substr(2, user_len);
        co_await asio::async_write(client, asio::buffer("\x01\x00", 2), use_awaitable);
    } else {
        if (!offers_none) {
            co_await asio::async_write(client, asio::buffer("\x05\xFF", 2), use_awaitable);
            co_return;
        }
        co_await asio::async_write(client, asio::buffer("\x05\x00", 2), use_awaitable);
    }

    // VER CMD RSV ATYP DST.ADDR DST.PORT
    co_await fill(client, buffer, 5);
    const std::uint8_t command = byte_at(buffer, 1);
    const std::uint8_t address_type = byte_at(buffer, 3);
    std::size_t address_len = 0;
    switch (address_type) {
        case 0x01: address_len = 4; break;
        // The length byte counts as part of the address: "localhost" gives 10, so the request has
        // 16 bytes, the name starts at offset 5 and the port at offset 14.
        case 0x03: address_len = 1 + byte_at(buffer, 4); break;
        case 0x04: address_len = 16; break;
        default: {
            // Code 8 reports an unsupported address type. The length of the request is unknown in
            // this case, so reading on is not possible.
            static const char reply[] = {5, 8, 0, 1, 0, 0, 0, 0, 0, 0};
            co_await asio::async_write(client, asio::buffer(reply, sizeof reply), use_awaitable);
            co_return;
        }
    }
    co_await fill(client, buffer, 4 + address_len + 2);
    const std::string request = take(buffer, 4 + address_len + 2);
    // CONNECT is the one command served; others get code 7.
    if (command != 0x01) {
        static const char reply[] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
        co_await asio::async_write(client, asio::buffer(reply, sizeof reply), use_awaitable);
        co_return;
    }
    Destination dest;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(request.data());
    if (address_type == 0x01) {
        dest.host = asio::ip::address_v4({raw[4], raw[5], raw[6], raw[7]}).to_string();
    } else if (address_type == 0x04) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(raw + 4, raw + 20, bytes.begin());
        dest.host = asio::ip::address_v6(bytes).to_string();
    } else {
        dest.host = request.substr(5, address_len - 1);
    }
    // The port arrives with its high byte first: 01 BB is 443.
    dest.port = static_cast<std::uint16_t>((raw[4 + address_len] << 8) | raw[5 + address_len]);

    // Like mihomo, the reply comes before the dial; a failed dial closes the connection.
    const auto local = client.local_endpoint();
    const auto local_bytes = local.address().to_v4().to_bytes();
    const char reply[] = {5,
                          0,
                          0,
                          1,
                          static_cast<char>(local_bytes[0]),
                          static_cast<char>(local_bytes[1]),
                          static_cast<char>(local_bytes[2]),
                          static_cast<char>(local_bytes[3]),
                          static_cast<char>(local.port() >> 8),
                          static_cast<char>(local.port() & 0xFF)};
    co_await asio::async_write(client, asio::buffer(reply, sizeof reply), use_awaitable);
    // A client may send data without waiting for the reply; those bytes are in the buffer by now
    // and have to go upstream first.
    std::string initial = rest_of(buffer);
    co_await tunnel(client, shared, std::move(dest), "Socks5", std::move(user), std::move(initial));
}

// `extra` has to consist of complete header lines, each ending in CRLF. Write errors are dropped
// because the connection ends after this in any case.
awaitable<void> write_status(tcp::socket& client, std::string_view status_line, std::string_view extra = {}) {
    const std::string response =
        fmt::format("HTTP/1.1 {}\r\n{}Connection: close\r\nContent-Length: 0\r\n\r\n", status_line, extra);
    boost::system::error_code ec;
    co_await asio::async_write(client, asio::buffer(response), asio::redirect_error(use_awaitable, ec));
}

awaitable<void> serve_http(tcp::socket client, std::shared_ptr<Shared> shared, beast::flat_buffer buffer) {
    // Parses the head alone. Body bytes stay in the buffer or the socket and are relayed without
    // being interpreted.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    boost::system::error_code ec;
    co_await http::async_read_header(client, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) {
        co_await write_status(client, "400 Bad Request");
        co_return;
    }
    auto& request = parser.get();

    std::string user;
    const auto credentials = shared->services.credentials();
    if (!credentials.empty()) {
        const auto given = request[http::field::proxy_authorization];
        bool accepted = false;
        for (const auto& credential : credentials) {
            // Compares encoded forms, so what the client sent does not have to be decoded.
            if (given == "Basic " + base64(credential)) {
                accepted = true;
                user = user_of(credential);
                break;
            }
        }
        if (!accepted) {
            // The connection ends after this answer, so a client that has credentials tries again
            // on a new one.
            co_await write_status(client, "407 Proxy Authentication Required", "Proxy-Authenticate: Basic\r\n");
            co_return;
        }
    }

    if (request.method() == http::verb::connect) {
        const auto dest = split_host_port(std::string_view(request.target().data(), request.target().size()), 0);
        if (!dest) {
            co_await write_status(client, "400 Bad Request");
            co_return;
        }
        // Like mihomo, the tunnel is confirmed before the dial; a failed dial closes it.
        static constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(established.data(), established.size()), use_awaitable);
        std::string initial = rest_of(buffer);
        co_await tunnel(client, shared, *dest, "HTTPS", std::move(user), std::move(initial));
        co_return;
    }

    // Absolute form: http://host[:port]/path
    const std::string target(request.target());
    static constexpr std::string_view scheme = "http://";
    // Just the target is lowered, as the constant is lower case already. The size check comes
    // first because std::equal reads as many characters as the scheme has.
    if (target.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), target.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        co_await write_status(client, "400 Bad Request");
        co_return;
    }
    const auto authority_end = target.find_first_of("/?#", scheme.size());
    std::string authority = target.substr(
        scheme.size(), authority_end == std::string::npos ? std::string::npos : authority_end - scheme.size());
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    const auto dest = split_host_port(authority, 80);
    if (!dest) {
        co_await write_status(client, "400 Bad Request");
        co_return;
    }
    std::string path = authority_end == std::string::npos ? "/" : target.substr(authority_end);
    if (path.starts_with('?')) path.insert(path.begin(), '/');
    if (const auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);

    // One request per upstream connection keeps the relay simple: every request through the
    // proxy is its own connection, as the controller then lists it.
    std::string head = fmt::format("{} {} HTTP/{}.{}\r\n", std::string(request.method_string()), path,
                                   request.version() / 10, request.version() % 10);
    bool has_host = false;
    for (const auto& field : request) {
        const std::string name(field.name_string());
        // Proxy credentials are meant for this hop and must not reach the destination. The
        // connection headers are dropped because the head ends with its own "Connection: close".
        if (beast::iequals(name, "Proxy-Authorization") || beast::iequals(name, "Proxy-Connection") ||
            beast::iequals(name, "Connection") || beast::iequals(name, "Keep-Alive")) {
            continue;
        }
        has_host |= beast::iequals(name, "Host");
        head += fmt::format("{}: {}\r\n", name, std::string(field.value()));
    }
    // Uses the authority without its user part, and with the port if the client gave one.
    if (!has_host) head += fmt::format("Host: {}\r\n", authority);
    head += "Connection: close\r\n\r\n";
    // Whatever part of the body came in with the head follows it directly; the upstream pump
    // carries the rest.
    head += rest_of(buffer);
    // No answer has been sent at this point, unlike for CONNECT and SOCKS5, so a refused or failed
    // dial can still be reported. False also guarantees that the client socket was not moved away.
    if (!co_await tunnel(client, shared, *dest, "HTTP", std::move(user), std::move(head))) {
        co_await write_status(client, "502 Bad Gateway");
    }
}

awaitable<void> serve(tcp::socket client, std::shared_ptr<Shared> shared) {
    try {
        beast::flat_buffer buffer;
        const std::size_t n = co_await client.async_read_some(buffer.prepare(4096), use_awaitable);
        buffer.commit(n);
        // A SOCKS5 greeting starts with the byte 5, which no HTTP method does. The byte stays in
        // the buffer for the handler, and a protocol this port does not serve is closed without an
        // answer.
        const bool socks = byte_at(buffer, 0) == 0x05;
        if (socks && shared->kind != InboundKind::http) {
            co_await serve_socks5(std::move(client), shared, std::move(buffer));
        } else if (!socks && shared->kind != InboundKind::socks) {
            co_await serve_http(std::move(client), shared, std::move(buffer));
        }
    } catch (const std::exception& e) {
        // Reads and writes without redirect_error throw, so a client that leaves during the
        // handshake ends here, at debug level.
        log_debug("[Inbound] connection ended: {}", e.what());
    }
}

}  // namespace

const char* inbound_title(InboundKind kind) {
    switch (kind) {
        case InboundKind::mixed: return "Mixed(http+socks)";
        case InboundKind::http: return "HTTP";
        case InboundKind::socks: return "SOCKS";
    }
    return "";
}

// Shared with the accept loop, which still has to resume and see the closed acceptor after the
// listener object is gone.
struct ProxyListener::State {
    explicit State(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    std::shared_ptr<Shared> shared;
};

namespace {

awaitable<void> accept_loop(std::shared_ptr<ProxyListener::State> state);

}  // namespace

ProxyListener::ProxyListener(asio::io_context& io, ProxyServices services, InboundKind kind)
    : state_(std::make_shared<State>(io)), kind_(kind) {
    state_->shared = std::make_shared<Shared>(Shared{std::move(services), kind, 0});
}

ProxyListener::~ProxyListener() { close(); }

// Port 0 lets the system choose, so the number returned is read back from the socket. Each step is
// skipped once one has failed, and the acceptor is closed again before the error is returned.
Result<std::uint16_t, std::string> ProxyListener::listen(std::uint16_t port) {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    state_->acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted process bind the port while old connections on it are still in TIME_WAIT.
    if (!ec) state_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) state_->acceptor.bind(endpoint, ec);
    if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        state_->acceptor.close(ignored);
        return fail(fmt::format("listen tcp 127.0.0.1:{}: {}", port, ec.message()));
    }
    port_ = state_->acceptor.local_endpoint().port();
    // Stored before the accept loop starts, so no connection can be tracked with port 0.
    state_->shared->inbound_port = port_;
    auto state = state_;
    asio::co_spawn(state_->acceptor.get_executor(), accept_loop(state), asio::detached);
    return port_;
}

// Stops accepting; connections already being served hold their own state and run on. A second
// call, as from the destructor, does no harm.
void ProxyListener::close() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
}

namespace {

awaitable<void> accept_loop(std::shared_ptr<ProxyListener::State> state) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket client = co_await state->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            // A closed acceptor ends the loop; other errors, such as a client that gave up before
            // being accepted, concern one attempt, and the loop goes on.
            if (!state->acceptor.is_open()) co_return;
            continue;
        }
        // Started on its own, so a slow client does not hold up the next accept.
        asio::co_spawn(state->acceptor.get_executor(), serve(std::move(client), state->shared), asio::detached);
    }
}

}  // namespace

}  // namespace tavrel::standins::core
