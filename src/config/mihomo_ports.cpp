// Free local ports for the core, and the ports our own running core already holds.
#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/mihomo.hpp"

namespace tavrel::config {
namespace {

bool contains(const std::vector<std::uint16_t>& list, std::uint16_t port) {
    return std::find(list.begin(), list.end(), port) != list.end();
}

}  // namespace

bool is_port_available(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // As the core binds: a port whose last connection lingers in TIME_WAIT is still usable.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0;
    ::close(fd);
    return ok;
}

namespace detail {

// Free for our core: nobody holds it, or our own running core does.
bool port_usable(std::uint16_t port, const std::vector<std::uint16_t>& held) {
    return contains(held, port) || is_port_available(port);
}

std::uint16_t find_free_port_with(std::uint16_t start, const std::vector<std::uint16_t>& taken,
                                  const std::vector<std::uint16_t>& held) {
    for (std::uint32_t p = start;; ++p) {
        const auto port = static_cast<std::uint16_t>(p);
        const bool usable = !contains(taken, port) && port_usable(port, held);
        if (usable) return port;
        if (p == 65535) return start;  // nothing up to the top: keep the configured port
    }
}

}  // namespace detail

std::uint16_t find_free_port(std::uint16_t start, const std::vector<std::uint16_t>& taken) {
    return detail::find_free_port_with(start, taken, {});
}

}  // namespace tavrel::config
