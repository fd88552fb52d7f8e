/*
 * Turns a host into TCP endpoints and connects to them in turn until one answers or time runs out.
 * A literal address is parsed on the spot and a name is looked up on the blocking pool; an Attempt
 * then works through the endpoints on a private io_context run by the calling thread. Lookup and
 * connecting count against the same deadline. Attempt's handlers run one at a time on that thread,
 * so its fields need no lock.
 */
#include "browser/reachability.hpp"

#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "utils/runtime.hpp"

namespace tavrel::browser {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// System errors carry their number, such as "Connection refused (os error 111)" on Linux; numbers
// of other categories are not OS codes, so the message stands alone.
std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

// One test: resolve, then try the addresses in order; the timer ends whatever is under way.
struct Attempt : std::enable_shared_from_this<Attempt> {
    asio::io_context& io;
    tcp::socket socket;
    asio::steady_timer timer;
    std::vector<tcp::endpoint> endpoints;
    std::size_t next = 0;
    std::optional<boost::system::error_code> last_error;
    std::optional<ProxyCheckResult> result;
    std::chrono::steady_clock::time_point started;

    explicit Attempt(asio::io_context& ctx) : io(ctx), socket(ctx), timer(ctx) {}

    // The first result wins and later calls change nothing. Cancelling the timer and closing the
    // socket make the waiting handlers complete with an error, so io.run() can return without
    // sitting out the deadline.
    void finish(ProxyCheckResult r) {
        if (result) return;
        result = std::move(r);
        timer.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    void try_next() {
        if (result) return;
        if (next >= endpoints.size()) {
            finish({false, std::nullopt,
                    "Connection failed: " +
                        (last_error ? error_text(*last_error) : std::string("could not resolve to any address"))});
            return;
        }
        const tcp::endpoint ep = endpoints[next++];
        boost::system::error_code ignored;
        // Each endpoint gets a freshly opened socket, since the next address may be of the other
        // family. An error from open can be dropped: async_connect opens a closed socket itself
        // and passes a failure to its handler.
        socket.close(ignored);
        socket.open(ep.protocol(), ignored);
        socket.async_connect(ep, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (self->result) return;
            if (!ec) {
                // Counted from the entry of check_proxy_reachable(), so 30 ms of lookup and 20 ms
                // of connecting give 50.
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                      self->started);
                self->finish({true, static_cast<std::uint64_t>(ms.count()), std::nullopt});
                return;
            }
            self->last_error = ec;
            self->try_next();
        });
    }
};

}  // namespace

ProxyCheckResult check_proxy_reachable(const std::string& host, std::uint16_t port,
                                       std::chrono::milliseconds deadline) {
    const auto started = std::chrono::steady_clock::now();
    const auto deadline_at = started + deadline;

    std::vector<tcp::endpoint> endpoints;
    // A literal address (dotted IPv4, or IPv6 between brackets) needs no lookup.
    boost::system::error_code literal_error;
    std::string literal = host;
    const bool bracketed = literal.size() >= 2 && literal.front() == '[' && literal.back() == ']';
    if (bracketed) literal = literal.substr(1, literal.size() - 2);
    const auto address = asio::ip::make_address(literal, literal_error);
    // "[::1]" is used directly without its brackets; a bare "::1" goes through the lookup.
    if (!literal_error && (address.is_v4() || bracketed)) {
        endpoints.emplace_back(address, port);
    } else {
        // The system resolver cannot be interrupted, so it runs on the blocking pool and is
        // abandoned (left to finish on its own) when the deadline comes first.
        struct Lookup {
            std::vector<tcp::endpoint> endpoints;
            boost::system::error_code error;
        };
        // The job copies host and port and has its own io_context because it may still be running
        // after this function has returned.
        auto pending = utils::run_blocking_async([host, port] {
            asio::io_context ctx;
            tcp::resolver resolver(ctx);
            Lookup out;
            auto results = resolver.resolve(host, std::to_string(port), out.error);
            if (!out.error) {
                for (const auto& entry : results) out.endpoints.push_back(entry.endpoint());
            }
            return out;
        });
        if (pending.wait_until(deadline_at) != std::future_status::ready) {
            return {false, std::nullopt, "Connection timeout"};
        }
        Lookup lookup;
        try {
            lookup = pending.get();
        } catch (const std::exception& e) {
            return {false, std::nullopt, std::string("Connection failed: ") + e.what()};
        }
        if (lookup.error) return {false, std::nullopt, "Connection failed: " + error_text(lookup.error)};
        endpoints = std::move(lookup.endpoints);
    }

    asio::io_context io;
    auto attempt = std::make_shared<Attempt>(io);
    attempt->started = started;
    attempt->endpoints = std::move(endpoints);
    attempt->timer.expires_at(deadline_at);
    // The wait must start before try_next(): with no endpoints finish() runs at once, and its
    // cancel reaches just a wait already under way. A cancelled wait arrives with an error and is
    // ignored.
    attempt->timer.async_wait([attempt](const boost::system::error_code& ec) {
        if (!ec) attempt->finish({false, std::nullopt, "Connection timeout"});
    });
    attempt->try_next();
    io.run();
    return attempt->result.value_or(ProxyCheckResult{false, std::nullopt, "Connection timeout"});
}

}  // namespace tavrel::browser
