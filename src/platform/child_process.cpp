#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

#include "platform/keeper_protocol.hpp"
#include "utils/fs.hpp"

extern char** environ;

namespace tavrel::platform {

struct ChildProcess::Shared {
    pid_t pid = -1;          // the process we fork, wait for and reap: the keeper, or the program
    pid_t program_pid = -1;  // the program itself (the keeper's child, when there is a keeper)
    std::optional<std::filesystem::path> missing_keeper;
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

int ChildProcess::pid() const { return shared_->program_pid; }

const std::optional<std::filesystem::path>& ChildProcess::missing_keeper() const { return shared_->missing_keeper; }

Status<std::string> ChildProcess::kill() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->reaped) return Unit{};
    // A keeper kills the program, reaps it and ends the same way.
    const int sig = shared_->missing_keeper ? SIGKILL : keeper::kKillRequest;
    if (::kill(shared_->pid, sig) != 0 && errno != ESRCH) return fail(errno_text(errno));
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

// Everything the forked child touches, prepared before the fork: after a fork in a process with
// threads only async-signal-safe calls are allowed (another thread may have held the allocator's
// lock at that instant).
struct ExecPlan {
    const char* path;  // the keeper, or the program itself when there is no keeper
    char* const* argv;
    char* const* envp;
    int out_w;
    int err_w;
    int report_w;  // carries keeper::Report records; close-on-exec unless the keeper gets it
    pid_t parent;
    int max_fd;  // for closing descriptors one by one where close_range is missing
    bool kept;   // `path` is the keeper
};

[[noreturn]] void fail_start(const ExecPlan& plan, int err) {
    keeper::send_report(plan.report_w, keeper::kReportError, err);
    ::_exit(127);
}

void close_fds(unsigned first, unsigned last, int max_fd) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(max_fd); ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void child_after_fork(const ExecPlan& plan) {
    if (plan.kept) {
        // Every signal waits for the keeper's loop: the parent-death signal may come before it
        // reads them, and stays pending across the exec.
        sigset_t all;
        ::sigfillset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
    }
    // The keeper (or, without one, the program) must not outlive us: the kernel signals it when we
    // end, however we end.
    if (::prctl(PR_SET_PDEATHSIG, keeper::kParentDeathSignal) != 0) fail_start(plan, errno);
    // We may have ended between the fork and the line above: then nobody would send the signal.
    if (::getppid() != plan.parent) ::_exit(127);
    // The keeper leads a group of its own with the program (see keeper_main.cpp).
    if (plan.kept) ::setpgid(0, 0);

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

    // Default handlers: this process ignores SIGPIPE and handles others, and an exec keeps what is
    // ignored (an ignored SIGCHLD would even have the keeper's program reaped behind its back).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        ::sigaction(sig, &dfl, nullptr);

    if (plan.kept) {
        // The keeper reports on this pipe; it keeps nothing else of ours open (no listening socket,
        // connection, lock or other child's pipe), whatever lacks close-on-exec. spawn_child put
        // the report descriptor above the standard ones.
        if (::fcntl(plan.report_w, F_SETFD, 0) != 0) fail_start(plan, errno);
        const auto report = static_cast<unsigned>(plan.report_w);
        close_fds(STDERR_FILENO + 1, report - 1, plan.max_fd);
        close_fds(report + 1, ~0U, plan.max_fd);
    } else {
        // Nothing blocked: this process blocks its stop signals for a waiting thread.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }

    ::execve(plan.path, plan.argv, plan.envp);
    fail_start(plan, errno);
}

// The keeper beside this process's executable, unless the caller names one.
std::filesystem::path keeper_path(const ChildSpec& launch) {
    if (launch.keeper) return *launch.keeper;
    auto exe = current_exe();
    if (!exe.ok()) return {};
    return exe.value().parent_path() / keeper::kFileName;
}

// `fd` moved above the standard descriptors, where the child's wiring of its standard input,
// output and error cannot overwrite it.
Result<Fd, std::string> above_stdio(Fd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return fail("cannot create a pipe: " + errno_text(errno));
    return Fd(moved);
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
    // With a standard descriptor closed in this process, a pipe may have taken its number.
    for (Fd* fd : {&out_w, &err_w, &report_w}) {
        auto moved = above_stdio(std::move(*fd));
        if (!moved.ok()) return fail(moved.error());
        *fd = std::move(moved).value();
    }

    const std::filesystem::path keeper_file = keeper_path(launch);
    // Without its keeper the program still runs, only without that guard: the caller is told.
    const bool kept = !keeper_file.empty() && ::access(keeper_file.c_str(), X_OK) == 0;

    std::string program = launch.program.string();
    std::vector<std::string> args;
    args.reserve(launch.args.size() + 5);
    if (kept) {
        args.push_back(keeper_file.string());
        args.push_back(std::to_string(report_w.get()));
        args.push_back(std::to_string(::getpid()));
        args.push_back("--");
    }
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
        const ExecPlan plan{argv.front(),   argv.data(), envp.data(), out_w.get(), err_w.get(),
                            report_w.get(), ::getpid(),  max_fd,      kept};
        pid = ::fork();
        if (pid == 0) child_after_fork(plan);
        if (pid < 0) fork_error = errno;
        // Also here, so the keeper's group exists before spawn_child returns, whichever runs first.
        if (pid > 0 && kept) ::setpgid(pid, pid);
    });
    if (pid < 0) return fail(errno_text(fork_error));
    out_w.reset();
    err_w.reset();
    report_w.reset();

    // The pipe closes once the keeper has reported and the program has exec'd; an errno on it
    // means the program (or its keeper) never ran.
    pid_t program_pid = kept ? -1 : pid;
    int exec_error = 0;
    for (;;) {
        keeper::Report r{};
        const ssize_t got = ::read(report_r.get(), &r, sizeof r);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof r)) break;
        if (kept && r.kind == keeper::kReportProgramPid) program_pid = r.value;
        if (r.kind == keeper::kReportError) exec_error = r.value;
    }
    if (exec_error != 0 || program_pid <= 0) {
        if (exec_error == 0) ::kill(-pid, SIGKILL);  // only a keeper reports no pid: it leads a group
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return fail(exec_error != 0 ? errno_text(exec_error) : std::string("the process ended before it started"));
    }

    auto shared = std::make_shared<ChildProcess::Shared>();
    shared->pid = pid;
    shared->program_pid = program_pid;
    if (!kept) shared->missing_keeper = keeper_file;
    // Until the child is reaped its pid cannot be reused, so the pidfd names this very child.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    auto reader =
        std::make_shared<Reader>(shared, std::move(on_event), std::move(out_r), std::move(err_r), std::move(pidfd));
    try {
        std::thread([reader] { reader->run(); }).detach();
    } catch (const std::system_error& e) {
        // No reader: the child must not run unobserved.
        ::kill(pid, kept ? keeper::kKillRequest : SIGKILL);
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

bool process_has_ended(int pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // It may end while its status is read: a failed read is an empty status, and the next look at
    // it tells.
    std::string stat;
    if (auto s = utils::read_file_if_exists("/proc/" + std::to_string(pid) + "/stat", 4096); s.ok() && s.value())
        stat = *s.value();
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool stop_foreign_process(int pid, std::chrono::milliseconds grace) {
    auto gone_within = [pid](std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (process_has_ended(pid)) return true;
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
