/*
 * Keeps one running instance per config directory and lets a later start ask that instance to show
 * itself. An exclusive flock on a file in the directory decides who runs; an abstract Unix socket,
 * named from a hash of the directory's path, carries the request. The holder calls acquire and
 * then listen, which answers requests on a thread of its own. A start that gets HeldElsewhere can
 * call hand_over, which derives the same socket name, sends one line and waits for the reply.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "utils/fs.hpp"

namespace tavrel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockFile = "instance.lock";
// Both messages end in a line break because that is what stops read_line early, and both must stay
// within its 16-byte limit. They are compared whole, so "show\nx" arriving in one read is refused.
constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShownReply = "ok\n";
// A peer that connects and says nothing is not waited for longer than this.
constexpr int kPeerTimeoutMs = 1000;

std::string errno_text(int err) { return std::strerror(err); }

// The abstract address for `name`; its length goes with it (abstract names are not NUL-ended).
socklen_t channel_address(const std::string& name, sockaddr_un& addr) {
    // The zeroed first byte of sun_path is what makes the address abstract, so the name is copied
    // in from index 1.
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);
    // The length counts the family field, the leading zero byte and the name: 2 + 1 + 57 = 60 for
    // a name from instance_channel_name. Binder and connector must pass the same length, since it
    // is part of an abstract name.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a peer that has already hung up into an error return; otherwise
        // SIGPIPE could end the process.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until a line break, the peer's end, 16 bytes or `timeout_ms`.
std::string read_line(int fd, int timeout_ms) {
    std::string got;
    // The deadline is fixed once, so a peer sending a byte at a time cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < 16 && got.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[16];
        // Asking for no more than the space left keeps the total at 16 bytes: with 5 already read,
        // at most 11 more are taken.
        const ssize_t n = ::recv(fd, buf, sizeof buf - got.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace

std::string instance_channel_name(const fs::path& config_dir) {
    std::error_code ec;
    // Both processes must arrive at the same text, so relative paths and symlinks are resolved
    // before hashing.
    fs::path key = fs::weakly_canonical(fs::absolute(config_dir, ec), ec);
    if (ec) key = config_dir.lexically_normal();
    const std::string text = key.string();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    // Half of the 32-byte digest gives 32 hex digits, which keeps the name well within sun_path
    // however long the directory's path is.
    for (int i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
    return "com.core.Tavrel/instance/" + hex;
}

struct InstanceLock::Listener {
    int socket_fd = -1;
    int wake_fd = -1;
    std::thread thread;

    // The order matters: wake the thread, join it, then close the descriptors it polls. Closing
    // first could leave it polling a number already reused for something else. The checks let a
    // partly built Listener be destroyed too. A running on_show is waited for, so it must not
    // destroy the Listener itself.
    ~Listener() {
        if (wake_fd >= 0) {
            const std::uint64_t one = 1;
            ssize_t ignored = ::write(wake_fd, &one, sizeof one);
            (void)ignored;
        }
        if (thread.joinable()) thread.join();
        if (socket_fd >= 0) ::close(socket_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void serve(const std::function<bool()>& on_show) const {
        for (;;) {
            pollfd fds[2] = {{socket_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The eventfd is never read, so once written it stays readable and the stop request
            // cannot be missed, even if it came while a peer was being served.
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            const int peer = ::accept4(socket_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            ucred cred{};
            socklen_t len = sizeof cred;
            // Abstract names have no file permissions, so the kernel's record of the peer's user
            // id decides who may ask.
            const bool same_user =
                ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
            if (same_user && read_line(peer, kPeerTimeoutMs) == kShowRequest) {
                bool shown = false;
                try {
                    shown = on_show && on_show();
                } catch (...) {
                    // The caller asked for a window; failing to show one must not end the listening.
                }
                // Without a reply the other side's hand_over reports failure, so "ok" is sent just
                // when on_show returned true.
                if (shown) write_all(peer, kShownReply);
            }
            ::close(peer);
        }
    }
};

InstanceLock::InstanceLock(fs::path dir, int fd) : dir_(std::move(dir)), fd_(fd) {}

InstanceLock::~InstanceLock() {
    // Listening ends before the lock is released, so the next holder does not find the socket name
    // still bound by this one.
    listener_.reset();
    if (fd_ >= 0) ::close(fd_);  // drops the flock
}

InstanceLock::Attempt InstanceLock::acquire(const fs::path& config_dir) {
    Attempt attempt;
    if (auto made = utils::ensure_dir(config_dir); !made.ok()) {
        attempt.error = made.error();
        return attempt;
    }
    const fs::path file = config_dir / kLockFile;
    // A flock belongs to the open file description, so without O_CLOEXEC a program started from
    // here could keep the lock after this process ends.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        attempt.error = fmt::format("cannot open {}: {}", file.string(), errno_text(errno));
        return attempt;
    }
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            attempt.outcome = Outcome::HeldElsewhere;
        } else {
            attempt.error = fmt::format("cannot lock {}: {}", file.string(), errno_text(err));
        }
        return attempt;
    }
    // The holder's pid, for a person looking at the folder; the lock itself is the flock.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The file is emptied after the lock is won; doing it earlier would let a losing start wipe
    // the holder's pid. A failed write here does not affect the lock.
    if (::ftruncate(fd, 0) == 0) {
        ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)ignored;
    }
    attempt.outcome = Outcome::Acquired;
    attempt.lock.reset(new InstanceLock(config_dir, fd));
    return attempt;
}

void InstanceLock::stop_listening() { listener_.reset(); }

Status<std::string> InstanceLock::listen(std::function<bool()> on_show) {
    if (listener_) return fail(std::string("already listening"));
    // Until the last step the Listener is owned locally, so each early return closes whatever was
    // opened so far.
    auto listener = std::make_unique<Listener>();
    listener->socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener->socket_fd < 0) return fail("cannot create a socket: " + errno_text(errno));
    sockaddr_un addr{};
    const socklen_t len = channel_address(instance_channel_name(dir_), addr);
    if (::bind(listener->socket_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
        return fail("cannot listen for a second start: " + errno_text(errno));
    if (::listen(listener->socket_fd, 8) != 0) return fail("cannot listen for a second start: " + errno_text(errno));
    listener->wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (listener->wake_fd < 0) return fail("cannot create an eventfd: " + errno_text(errno));
    Listener* raw = listener.get();
    // The thread starts once both descriptors are set, as serve reads them without locking. The
    // raw pointer stays valid because moving the unique_ptr does not move the Listener, and its
    // destructor joins the thread.
    listener->thread = std::thread([raw, on_show = std::move(on_show)] { raw->serve(on_show); });
    listener_ = std::move(listener);
    return Unit{};
}

// Failed connects are retried every 50 ms until `limit`, with at least one attempt even for a zero
// limit. Once connected, a missing or wrong answer is final.
Status<std::string> hand_over(const fs::path& config_dir, std::chrono::milliseconds limit) {
    sockaddr_un addr{};
    const socklen_t len = channel_address(instance_channel_name(config_dir), addr);
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string last_error = "no answer";
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail("cannot create a socket: " + errno_text(errno));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            const bool sent = write_all(fd, kShowRequest);
            // The reply gets at least 100 ms: connecting with 30 ms left still waits up to 100, so
            // the call can run slightly past `limit`.
            const std::string answer = sent ? read_line(fd, std::max<int>(100, static_cast<int>(left.count()))) : "";
            ::close(fd);
            if (answer == kShownReply) return Unit{};
            return fail(std::string("the running instance did not answer"));
        }
        last_error = errno_text(errno);
        ::close(fd);
        // The running instance may still be starting up and not listening yet.
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("cannot reach the running instance: " + last_error);
}

}  // namespace tavrel::platform
