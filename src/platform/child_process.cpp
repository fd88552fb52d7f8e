#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "utils/fs.hpp"

extern char** environ;

namespace tavrel::platform {

struct ChildProcess::Shared {
    pid_t pid = -1;       // the keeper: the process we fork, wait for and reap
    pid_t core_pid = -1;  // the program itself, the keeper's child
    mutable std::mutex mutex;
    mutable std::condition_variable reaped_cv;
    bool reaped = false;
    std::optional<ChildTermination> termination;
};

namespace {

// kill(), to the keeper: SIGKILL the core now. Only the keeper may signal the core by pid, as only
// its parent knows it has not been reaped; and the keeper then reaps the core before it ends, so
// the core is gone, not a zombie left to init, once we have reaped the keeper.
constexpr int kKillRequest = SIGUSR1;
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
        while (::waitid(P_PID, static_cast<id_t>(shared_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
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

}  // namespace

std::string describe(const ChildTermination& t) {
    auto opt = [](const std::optional<int>& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
    return fmt::format("TerminatedPayload {{ code: {}, signal: {} }}", opt(t.code), opt(t.signal));
}

ChildProcess::ChildProcess(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const { return shared_->core_pid; }

Status<std::string> ChildProcess::kill() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->reaped) return Unit{};
    // The keeper kills the core, reaps it and ends the same way.
    if (::kill(shared_->pid, kKillRequest) != 0 && errno != ESRCH) return fail(errno_text(errno));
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

namespace {

// The thread every child is forked from. A parent-death signal fires when the thread that forked
// the child ends, not only the process: children forked from a pool thread or a test's short-lived
// thread would be killed with it. This one lives as long as the process.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();  // never destroyed: its thread may still run
        return *spawner;
    }

    // Runs `job` on the spawner thread and waits for it.
    void run(const std::function<void()>& job) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back([&job, done] {
                job();
                done->set_value();
            });
        }
        cv_.notify_one();
        finished.wait();
    }

private:
    Spawner() {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    cv_.wait(lock, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

// Everything the forked keeper and core touch, prepared before the fork: after a fork in a
// process with threads only async-signal-safe calls are allowed (another thread may have held the
// allocator's lock at that instant, and the keeper never execs to get a fresh image).
struct ExecPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    int out_w;
    int err_w;
    int report_w;  // close-on-exec: carries Report records
    pid_t parent;
    int max_fd;  // for closing descriptors one by one where close_range is missing
};

// What the keeper and the core tell spawn_child on the report pipe. Each is one write far below
// PIPE_BUF, so records never interleave, though they may arrive in either order.
struct Report {
    int kind;
    int value;
};
constexpr int kReportCorePid = 1;
constexpr int kReportError = 2;  // value: the errno that kept the program from running

// How long the core gets to stop on its own once we are gone, before it is killed.
constexpr int kOrphanGraceMs = 2000;

// The keeper blocks every signal and reads these through a signalfd.
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};

void send_report(int fd, int kind, int value) {
    const Report r{kind, value};
    ssize_t ignored = ::write(fd, &r, sizeof r);
    (void)ignored;
}

[[noreturn]] void fail_start(const ExecPlan& plan, int err) {
    send_report(plan.report_w, kReportError, err);
    ::_exit(127);
}

void reset_handlers() {
    // This process ignores SIGPIPE and may handle others; a child must start from the defaults
    // (an ignored SIGCHLD would even have the keeper's core reaped behind its back).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        ::sigaction(sig, &dfl, nullptr);
}

void close_fds(unsigned first, unsigned last, int max_fd) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(max_fd); ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void core_after_fork(const ExecPlan& plan, pid_t keeper) {
    // For a core file without capabilities this survives the exec: a keeper killed on its own
    // still takes the core along.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail_start(plan, errno);
    if (::getppid() != keeper) ::_exit(127);
    // Nothing blocked: the keeper blocks everything, and this process blocks its stop signals for
    // a waiting thread.
    reset_handlers();
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    fail_start(plan, errno);
}

// The core's end, once it has ended (and is reaped).
bool core_ended(pid_t core, siginfo_t& info) {
    info = siginfo_t{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(core), &info, WEXITED | WNOHANG);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Not ours any more (cannot happen: SIGCHLD is at its default); report a failure.
        info.si_code = CLD_EXITED;
        info.si_status = 127;
        return true;
    }
    return info.si_pid == core;
}

// SIGKILL to whatever the core left in the keeper's group, and to the keeper with it; never to
// our own group, should the keeper not lead one.
void kill_own_group() {
    if (::getpgrp() == ::getpid()) ::kill(0, SIGKILL);
}

// Ends the keeper the way its core ended, so our reaper sees the core's exit code or signal.
[[noreturn]] void end_like(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) ::_exit(info.si_status);
    const int sig = info.si_status;
    // The core already dumped if it was going to; the keeper holds a copy of our memory.
    const rlimit no_dump{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_dump);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::kill(::getpid(), sig);
    sigset_t one;
    ::sigemptyset(&one);
    ::sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::_exit(128 + sig);
}

long monotonic_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the core's end or a signal, up to `timeout_ms` (-1: no limit), and takes the signals
// that came. True with `info` filled when the core has ended. `forwarded` gets a forwarded
// signal's number, or 0; `killed` is set once kill() has asked for the core's end.
bool await_core(pid_t core, int sigfd, int timeout_ms, siginfo_t& info, int& forwarded, bool& killed) {
    forwarded = 0;
    if (core_ended(core, info)) return true;
    pollfd p{sigfd, POLLIN, 0};
    ::poll(&p, 1, timeout_ms);
    signalfd_siginfo si;
    while (::read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (static_cast<int>(si.ssi_signo) == kKillRequest) {
            ::kill(core, SIGKILL);
            killed = true;
        }
        for (int sig : kForwarded) {
            if (static_cast<int>(si.ssi_signo) == sig) forwarded = sig;
        }
    }
    return core_ended(core, info);
}

// We are gone (killed, crashed or ended without stopping the core): the core gets a moment to
// stop on its own, then is killed, and the keeper goes with it and with whatever the core left
// in its group.
[[noreturn]] void stop_orphaned_core(pid_t core, int sigfd) {
    siginfo_t info{};
    int forwarded = 0;
    bool killed = false;
    ::kill(core, SIGTERM);
    const long until = monotonic_ms() + kOrphanGraceMs;
    bool ended = false;
    for (long left = kOrphanGraceMs; !ended && left > 0; left = until - monotonic_ms())
        ended = await_core(core, sigfd, static_cast<int>(left), info, forwarded, killed);
    if (!ended) {
        ::kill(core, SIGKILL);
        while (!await_core(core, sigfd, -1, info, forwarded, killed)) {}
    }
    kill_own_group();
    end_like(info);
}

// The keeper: the process between us and the core. The kernel clears the parent-death signal
// when it executes a file with capabilities (or a set-user-ID or set-group-ID one), which a core
// granted TUN rights is; the keeper never execs, so its parent-death signal holds, and it stops
// the core when we are gone.
[[noreturn]] void keeper_after_fork(const ExecPlan& plan) {
    // Every signal waits for the loop below, before the parent-death signal can arrive.
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail_start(plan, errno);
    // We may have ended between the fork and the line above: then nobody would send the signal.
    if (::getppid() != plan.parent) ::_exit(127);
    // A group of its own with the core: a terminal's Ctrl+C or hang-up reaches us, and we stop the
    // core, instead of reaching the core behind our back.
    ::setpgid(0, 0);
    reset_handlers();

    // The core's standard streams, set up here so the core inherits them and the keeper keeps
    // nothing else of ours open: no listening socket, connection, lock or other child's pipe.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) fail_start(plan, errno);
    const int moves[3][2] = {{null_fd, STDIN_FILENO}, {plan.out_w, STDOUT_FILENO}, {plan.err_w, STDERR_FILENO}};
    for (const auto& m : moves) {
        if (m[0] == m[1]) {
            if (::fcntl(m[1], F_SETFD, 0) != 0) fail_start(plan, errno);  // dup2 onto itself keeps close-on-exec
        } else if (::dup2(m[0], m[1]) < 0) {
            fail_start(plan, errno);
        }
    }
    const auto report = static_cast<unsigned>(plan.report_w);
    if (report > STDERR_FILENO) {
        close_fds(STDERR_FILENO + 1, report - 1, plan.max_fd);
        close_fds(report + 1, ~0U, plan.max_fd);
    } else {
        close_fds(STDERR_FILENO + 1, ~0U, plan.max_fd);
    }

    sigset_t watched;
    ::sigemptyset(&watched);
    ::sigaddset(&watched, SIGCHLD);
    ::sigaddset(&watched, kKillRequest);
    for (int sig : kForwarded) ::sigaddset(&watched, sig);
    const int sigfd = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigfd < 0) fail_start(plan, errno);

    const pid_t keeper = ::getpid();
    const pid_t core = ::fork();
    if (core < 0) fail_start(plan, errno);
    if (core == 0) core_after_fork(plan, keeper);
    send_report(plan.report_w, kReportCorePid, core);
    ::close(plan.report_w);
    // The output pipes belong to the core alone: their end of file comes when the core's end closes.
    ::dup2(STDIN_FILENO, STDOUT_FILENO);
    ::dup2(STDIN_FILENO, STDERR_FILENO);

    siginfo_t info{};
    int forwarded = 0;
    bool killed = false;
    for (;;) {
        if (::getppid() != plan.parent) stop_orphaned_core(core, sigfd);
        if (await_core(core, sigfd, -1, info, forwarded, killed)) {
            // A forced end also takes what the core left in our group (a child of its own): the
            // keeper goes with them, by the same SIGKILL as the core.
            if (killed && info.si_code != CLD_EXITED && info.si_status == SIGKILL) kill_own_group();
            end_like(info);
        }
        // The parent-death signal is a SIGTERM too: only one from someone else is passed on.
        if (forwarded != 0 && ::getppid() == plan.parent) ::kill(core, forwarded);
    }
}

}  // namespace

Result<std::shared_ptr<ChildProcess>, std::string> spawn_child(const ChildSpec& launch, ChildEventHandler on_event) {
    int out[2], err[2], report[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + errno_text(errno));
    Fd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + errno_text(errno));
    Fd err_r(err[0]), err_w(err[1]);
    if (::pipe2(report, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + errno_text(errno));
    Fd report_r(report[0]), report_w(report[1]);

    std::string program = launch.program.string();
    std::vector<std::string> args;
    args.reserve(launch.args.size() + 1);
    args.push_back(program);
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int max_fd = open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) : (1 << 20);

    pid_t pid = -1;
    int fork_error = 0;
    Spawner::instance().run([&] {
        // The environment as it is now, copied while no other thread may be changing it.
        std::vector<std::string> env;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const ExecPlan plan{program.c_str(), argv.data(),    envp.data(), out_w.get(),
                            err_w.get(),     report_w.get(), ::getpid(),  max_fd};
        pid = ::fork();
        if (pid == 0) keeper_after_fork(plan);
        if (pid < 0) fork_error = errno;
        // Also here, so the group exists before spawn_child returns, whichever runs first.
        if (pid > 0) ::setpgid(pid, pid);
    });
    if (pid < 0) return fail(errno_text(fork_error));
    out_w.reset();
    err_w.reset();
    report_w.reset();

    // The pipe closes once the keeper has reported and the core has exec'd; an errno on it means
    // the program never ran.
    pid_t core = -1;
    int exec_error = 0;
    for (;;) {
        Report r{};
        const ssize_t got = ::read(report_r.get(), &r, sizeof r);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof r)) break;
        if (r.kind == kReportCorePid) core = r.value;
        if (r.kind == kReportError) exec_error = r.value;
    }
    if (exec_error != 0 || core <= 0) {
        if (exec_error == 0) ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return fail(exec_error != 0 ? errno_text(exec_error) : std::string("the process ended before it started"));
    }

    auto shared = std::make_shared<ChildProcess::Shared>();
    shared->pid = pid;
    shared->core_pid = core;
    // Until the keeper is reaped its pid cannot be reused, so the pidfd names this very keeper.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    auto reader =
        std::make_shared<Reader>(shared, std::move(on_event), std::move(out_r), std::move(err_r), std::move(pidfd));
    try {
        std::thread([reader] { reader->run(); }).detach();
    } catch (const std::system_error& e) {
        // No reader: the child must not run unobserved.
        ::kill(pid, kKillRequest);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::lock_guard lock(shared->mutex);
        shared->reaped = true;
        return fail(std::string("cannot start the output reader: ") + e.what());
    }
    return std::make_shared<ChildProcess>(std::move(shared));
}

Status<std::string> PidFile::record(int pid) const {
    return utils::write_file_atomic(path, std::to_string(pid) + "\n");
}

void PidFile::clear() const {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

namespace {

// Same file: by path, or by device and inode (a deleted or moved executable keeps its inode while
// running, and /proc/PID/exe then reads "PATH (deleted)").
bool same_executable(const std::filesystem::path& running, const std::filesystem::path& wanted) {
    std::error_code ec;
    const auto canonical_wanted = std::filesystem::weakly_canonical(wanted, ec);
    std::string r = running.string();
    static constexpr std::string_view kDeleted = " (deleted)";
    if (r.ends_with(kDeleted)) r.resize(r.size() - kDeleted.size());
    return !ec && std::filesystem::path(r) == canonical_wanted;
}

}  // namespace

std::optional<int> PidFile::live_child(const std::filesystem::path& executable,
                                       const std::filesystem::path& home_dir) const {
    auto text = utils::read_file_if_exists(path, 64);
    if (!text.ok() || !text.value()) return std::nullopt;
    int pid = 0;
    const std::string& t = *text.value();
    const auto end = t.find_first_not_of("0123456789");
    if (end == 0 || (end != std::string::npos && t.find_first_not_of("\r\n", end) != std::string::npos))
        return std::nullopt;
    try {
        pid = std::stoi(t.substr(0, end));
    } catch (...) {
        return std::nullopt;
    }
    if (pid <= 1 || pid == ::getpid()) return std::nullopt;

    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(proc / "exe", ec);
    if (ec || !same_executable(exe, executable)) return std::nullopt;
    // Our core for this very folder, not one another user of the same program started.
    auto cmdline = utils::read_file_if_exists(proc / "cmdline", 1024 * 1024);
    if (!cmdline.ok() || !cmdline.value()) return std::nullopt;
    std::vector<std::string> argv;
    std::string_view rest = *cmdline.value();
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        argv.emplace_back(rest.substr(0, nul));
        rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    }
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "-d" && std::filesystem::path(argv[i + 1]).lexically_normal() == home_dir.lexically_normal())
            return pid;
    }
    return std::nullopt;
}

bool stop_foreign_process(int pid, std::chrono::milliseconds grace) {
    auto gone_within = [pid](std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
            // A zombie (parent not reaping yet) counts as gone: it holds no port and no traffic.
            std::string stat;
            if (auto s = utils::read_file_if_exists("/proc/" + std::to_string(pid) + "/stat", 4096);
                s.ok() && s.value())
                stat = *s.value();
            const auto paren = stat.rfind(')');
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    if (::kill(pid, SIGTERM) != 0) return errno == ESRCH;
    if (gone_within(grace)) return true;
    ::kill(pid, SIGKILL);
    return gone_within(grace);
}

}  // namespace tavrel::platform
