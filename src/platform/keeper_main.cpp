// tavrel-keeper REPORT-FD PARENT-PID -- PROGRAM [ARGS...]
//
// Stands between the application and the program it runs (the proxy core), so that the program
// never outlives the application, even after a SIGKILL. The kernel clears the parent-death signal
// when it executes a file with capabilities (or a set-user-ID or set-group-ID one), which the core
// is once TUN mode has been granted; this file carries none, so the signal set before its exec
// holds. When the application is gone the program gets SIGTERM, then SIGKILL after a short grace.
// SIGTERM, SIGINT and SIGHUP are passed on to the program, and the keeper ends the way the program
// ended (same exit code, or same signal), so the application sees the program's own end.
//
// A program of its own rather than a fork of the application: a fork that never execs shares the
// application's memory copy-on-write, and keeps a private copy of every page the application
// writes to afterwards. This one costs a few pages. It links the C library alone (see the
// protocol header for how it is started).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/keeper_protocol.hpp"

extern char** environ;

namespace {

using namespace tavrel::platform::keeper;

// How long the program gets to stop on its own once the application is gone, before it is killed.
constexpr int kOrphanGraceMs = 2000;
// Passed on to the program.
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};

int report_fd = -1;

void say(const char* text) {
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

[[noreturn]] void fail_start(int err) {
    send_report(report_fd, kReportError, err);
    ::_exit(127);
}

bool parse_number(const char* text, long min, long& out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > INT_MAX) return false;
    out = v;
    return true;
}

// The application may ignore or handle signals; the keeper and the program start from the
// defaults (an ignored SIGCHLD, which an exec keeps, would even have the program reaped behind the
// keeper's back).
void reset_handlers() {
    static constexpr int kSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &dfl, nullptr);
}

[[noreturn]] void program_after_fork(char** argv, pid_t keeper) {
    // For a program file without capabilities this survives the exec: a keeper killed on its own
    // still takes the program along.
    if (::prctl(PR_SET_PDEATHSIG, kParentDeathSignal) != 0) fail_start(errno);
    if (::getppid() != keeper) ::_exit(127);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, environ);
    fail_start(errno);
}

// The program's end, once it has ended (and is reaped).
bool program_ended(pid_t program, siginfo_t& info) {
    info = siginfo_t{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Not ours any more (cannot happen: SIGCHLD is at its default); report a failure.
        info.si_code = CLD_EXITED;
        info.si_status = 127;
        return true;
    }
    return info.si_pid == program;
}

// SIGKILL to whatever the program left in the keeper's group, and to the keeper with it; never
// to the application's group, should the keeper not lead one.
void kill_own_group() {
    if (::getpgrp() == ::getpid()) ::kill(0, SIGKILL);
}

// Ends the keeper the way its program ended.
[[noreturn]] void end_like(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) ::_exit(info.si_status);
    const int sig = info.si_status;
    // The program already dumped if it was going to; a dump of the keeper would tell nothing.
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

struct Keeper {
    pid_t parent;
    pid_t program;
    int sigfd;
    siginfo_t info{};
    int forwarded = 0;    // the last forwarded signal taken, or 0
    bool killed = false;  // the application asked for the program's end

    // Waits for the program's end or a signal, up to `timeout_ms` (-1: no limit), and takes the
    // signals that came. True with `info` filled when the program has ended.
    bool await_program(int timeout_ms) {
        forwarded = 0;
        if (program_ended(program, info)) return true;
        pollfd p{sigfd, POLLIN, 0};
        ::poll(&p, 1, timeout_ms);
        signalfd_siginfo si;
        while (::read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            const int sig = static_cast<int>(si.ssi_signo);
            if (sig == kKillRequest) {
                ::kill(program, SIGKILL);
                killed = true;
            }
            for (int f : kForwarded) {
                if (sig == f) forwarded = sig;
            }
        }
        return program_ended(program, info);
    }

    // The application is gone (killed, crashed or ended without stopping the program): the program
    // gets a moment to stop on its own, then is killed, and the keeper goes with it and with
    // whatever the program left in its group.
    [[noreturn]] void stop_orphaned_program() {
        ::kill(program, SIGTERM);
        const long until = monotonic_ms() + kOrphanGraceMs;
        bool ended = false;
        for (long left = kOrphanGraceMs; !ended && left > 0; left = until - monotonic_ms())
            ended = await_program(static_cast<int>(left));
        if (!ended) {
            ::kill(program, SIGKILL);
            while (!await_program(-1)) {}
        }
        kill_own_group();
        end_like(info);
    }

    [[noreturn]] void run() {
        for (;;) {
            if (::getppid() != parent) stop_orphaned_program();
            if (await_program(-1)) {
                // A forced end also takes what the program left in the group (a child of its own):
                // the keeper goes with them, by the same SIGKILL as the program.
                if (killed && info.si_code != CLD_EXITED && info.si_status == SIGKILL) kill_own_group();
                end_like(info);
            }
            // The parent-death signal is a SIGTERM too: only one from someone else is passed on.
            if (forwarded != 0 && ::getppid() == parent) ::kill(program, forwarded);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Every signal waits for the loop below (spawn_child starts us so already; a keeper run by
    // hand gets the same).
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);

    long fd = -1, parent = 0;
    if (argc < 5 || !parse_number(argv[1], 0, fd) || !parse_number(argv[2], 1, parent) ||
        std::strcmp(argv[3], "--") != 0) {
        say("usage: tavrel-keeper REPORT-FD PARENT-PID -- PROGRAM [ARGS...]\n");
        return 127;
    }
    report_fd = static_cast<int>(fd);
    // The program's exec closes it: the pipe's end of file then tells that the program runs.
    if (::fcntl(report_fd, F_SETFD, FD_CLOEXEC) != 0) {
        say("tavrel-keeper: the report descriptor is not open\n");
        return 127;
    }
    // Inherited already; set again so a keeper started some other way holds it too.
    if (::prctl(PR_SET_PDEATHSIG, kParentDeathSignal) != 0) fail_start(errno);
    // The application may have ended before the signal was set: then nobody would send it, and the
    // program must not start at all.
    if (::getppid() != static_cast<pid_t>(parent)) return 127;
    // A group of its own with the program: a terminal's Ctrl+C or hang-up reaches the application,
    // which stops the program, instead of reaching the program behind its back.
    ::setpgid(0, 0);
    reset_handlers();

    sigset_t watched;
    ::sigemptyset(&watched);
    ::sigaddset(&watched, SIGCHLD);
    ::sigaddset(&watched, kKillRequest);
    for (int sig : kForwarded) ::sigaddset(&watched, sig);
    const int sigfd = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigfd < 0) fail_start(errno);

    const pid_t self = ::getpid();
    const pid_t program = ::fork();
    if (program < 0) fail_start(errno);
    if (program == 0) program_after_fork(argv + 4, self);
    send_report(report_fd, kReportProgramPid, program);
    ::close(report_fd);
    // The output pipes belong to the program alone: their end of file comes with the program's.
    ::dup2(STDIN_FILENO, STDOUT_FILENO);
    ::dup2(STDIN_FILENO, STDERR_FILENO);

    Keeper keeper{static_cast<pid_t>(parent), program, sigfd};
    keeper.run();
}
