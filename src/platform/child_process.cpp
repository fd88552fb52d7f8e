#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace tavrel::platform {

struct ChildProcess::Shared {
    pid_t pid = -1;
    mutable std::mutex mutex;
    mutable std::condition_variable reaped_cv;
    bool reaped = false;
    std::optional<ChildTermination> termination;
};

namespace {

// Without a pidfd the reader looks for the child's end this often.
constexpr int kExitPollMs = 20;
// Reads of what is left in the pipes once the child has ended.
constexpr int kMaxDrainRounds = 256;

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// One output pipe and the part of a line read so far.
struct Stream {
    Fd fd;
    ChildEvent::Kind kind;
    std::string pending;
};

class Reader {
public:
    Reader(std::shared_ptr<ChildProcess::Shared> shared, ChildEventHandler handler, Fd out, Fd err, Fd pidfd)
        : shared_(std::move(shared)), handler_(std::move(handler)), pidfd_(std::move(pidfd)) {
        streams_[0] = Stream{std::move(out), ChildEvent::Kind::Stdout, {}};
        streams_[1] = Stream{std::move(err), ChildEvent::Kind::Stderr, {}};
    }

    void run() {
        bool exited = false;
        int drain_rounds = 0;
        for (;;) {
            std::array<pollfd, 3> fds{};
            std::array<int, 3> owner{};  // 0/1: stream, 2: pidfd
            nfds_t n = 0;
            for (int i = 0; i < 2; ++i) {
                if (!streams_[i].fd.valid()) continue;
                fds[n] = pollfd{streams_[i].fd.get(), POLLIN, 0};
                owner[n++] = i;
            }
            if (!exited && pidfd_.valid()) {
                fds[n] = pollfd{pidfd_.get(), POLLIN, 0};
                owner[n++] = 2;
            }
            // A grandchild still writing into inherited pipes is not followed for long.
            if (exited && (n == 0 || ++drain_rounds > kMaxDrainRounds)) break;
            // Once the child has ended, only what is already in the pipes is read: a grandchild
            // that inherited them must not keep the end from being reported.
            const int timeout = exited ? 0 : (pidfd_.valid() ? -1 : kExitPollMs);
            const int ready = ::poll(fds.data(), n, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                emit_error("poll failed: " + errno_text(errno));
                if (!exited) exited = wait_exit_blocking();
                break;
            }
            if (ready == 0 && exited) break;
            for (nfds_t i = 0; i < n; ++i) {
                if (fds[i].revents == 0) continue;
                if (owner[i] == 2) {
                    exited = true;
                } else {
                    read_stream(streams_[owner[i]]);
                }
            }
            if (!exited && !pidfd_.valid()) exited = child_has_ended();
        }
        for (auto& s : streams_) flush(s);
        streams_[0].fd.reset();
        streams_[1].fd.reset();
        pidfd_.reset();
        ChildEvent end{ChildEvent::Kind::Terminated, {}, reap()};
        deliver(end);
    }

private:
    void read_stream(Stream& s) {
        char buf[16384];
        const ssize_t r = ::read(s.fd.get(), buf, sizeof buf);
        if (r > 0) {
            s.pending.append(buf, static_cast<std::size_t>(r));
            deliver_lines(s);
            return;
        }
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (r < 0) emit_error("read failed: " + errno_text(errno));
        flush(s);
        s.fd.reset();
    }

    void deliver_lines(Stream& s) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t nl = s.pending.find('\n', start);
            if (nl == std::string::npos) break;
            std::size_t end = nl;
            if (end > start && s.pending[end - 1] == '\r') --end;
            deliver(ChildEvent{s.kind, s.pending.substr(start, end - start), {}});
            start = nl + 1;
        }
        s.pending.erase(0, start);
        while (s.pending.size() >= kMaxChildLine) {
            deliver(ChildEvent{s.kind, s.pending.substr(0, kMaxChildLine), {}});
            s.pending.erase(0, kMaxChildLine);
        }
    }

    // A last line without a line break.
    void flush(Stream& s) {
        if (s.pending.empty()) return;
        deliver(ChildEvent{s.kind, std::move(s.pending), {}});
        s.pending.clear();
    }

    void emit_error(std::string text) { deliver(ChildEvent{ChildEvent::Kind::Error, std::move(text), {}}); }

    void deliver(const ChildEvent& e) {
        if (!handler_) return;
        try {
            handler_(e);
        } catch (...) {
            // A failing handler must not end the reading: the child would block on a full pipe.
        }
    }

    // Whether the child has ended, without reaping it (its pid stays reserved for us).
    bool child_has_ended() const {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(shared_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            return errno == ECHILD;  // someone else reaped it; nothing more will come
        }
        return info.si_pid != 0;
    }

    bool wait_exit_blocking() const {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(shared_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        return true;
    }

    // The child has ended: collect its status under the lock that kill() takes, so no signal can
    // reach a pid that is no longer ours.
    ChildTermination reap() {
        ChildTermination t;
        std::lock_guard lock(shared_->mutex);
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(shared_->pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (r == shared_->pid) {
            if (WIFEXITED(status)) t.code = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) t.signal = WTERMSIG(status);
        }
        shared_->reaped = true;
        shared_->termination = t;
        shared_->reaped_cv.notify_all();
        return t;
    }

    std::shared_ptr<ChildProcess::Shared> shared_;
    ChildEventHandler handler_;
    std::array<Stream, 2> streams_;
    Fd pidfd_;
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

std::string describe(const ChildTermination& t) {
    auto opt = [](const std::optional<int>& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
    return fmt::format("TerminatedPayload {{ code: {}, signal: {} }}", opt(t.code), opt(t.signal));
}

ChildProcess::ChildProcess(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const { return shared_->pid; }

Status<std::string> ChildProcess::kill() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->reaped) return Unit{};
    if (::kill(shared_->pid, SIGKILL) != 0 && errno != ESRCH) return fail(errno_text(errno));
    return Unit{};
}

bool ChildProcess::has_exited() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->reaped;
}

std::optional<ChildTermination> ChildProcess::termination() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->termination;
}

std::optional<ChildTermination> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mutex);
    shared_->reaped_cv.wait_for(lock, limit, [this] { return shared_->reaped; });
    return shared_->termination;
}

Result<std::filesystem::path, std::string> current_exe() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return path;
}

Result<std::shared_ptr<ChildProcess>, std::string> spawn_child(const ChildSpec& launch, ChildEventHandler on_event) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + errno_text(errno));
    Fd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + errno_text(errno));
    Fd err_r(err[0]), err_w(err[1]);

    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.actions, out_w.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa.actions, err_w.get(), STDERR_FILENO);

    // The child starts with nothing blocked and default handlers: this process blocks its stop
    // signals for a waiting thread and ignores SIGPIPE, and both would be inherited.
    SpawnAttr sa;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = launch.program.string();
    std::vector<std::string> args;
    args.reserve(launch.args.size() + 1);
    args.push_back(program);
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), environ);
    if (rc != 0) return fail(errno_text(rc));
    out_w.reset();
    err_w.reset();

    auto shared = std::make_shared<ChildProcess::Shared>();
    shared->pid = pid;
    // Until the child is reaped its pid cannot be reused, so the pidfd names this very child.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    auto reader = std::make_shared<Reader>(shared, std::move(on_event), std::move(out_r), std::move(err_r),
                                           std::move(pidfd));
    try {
        std::thread([reader] { reader->run(); }).detach();
    } catch (const std::system_error& e) {
        // No reader: the child must not run unobserved.
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::lock_guard lock(shared->mutex);
        shared->reaped = true;
        return fail(std::string("cannot start the output reader: ") + e.what());
    }
    return std::make_shared<ChildProcess>(std::move(shared));
}

}  // namespace tavrel::platform
