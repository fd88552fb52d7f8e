#pragma once
// What spawn_child and the keeper program (tavrel-keeper, see keeper_main.cpp) agree on. Plain
// constants and the one write of a record: the keeper links nothing of ours but this header.
//
// The keeper is started as
//     tavrel-keeper REPORT-FD PARENT-PID -- PROGRAM [ARGS...]
// with the parent-death signal set, every signal blocked, standard input on /dev/null, standard
// output and error on the pipes the program's output is read from, and REPORT-FD open across the
// exec. PARENT-PID is the process that starts it.
#include <signal.h>
#include <unistd.h>

namespace tavrel::platform::keeper {

// The keeper's file name, beside the application's executable.
inline constexpr const char* kFileName = "tavrel-keeper";

// One record on the report pipe. Each is one write far below PIPE_BUF, so records never
// interleave, though the keeper's and the program's may arrive in either order. The pipe closes
// once the program has been exec'd (or has failed to be).
struct Report {
    int kind;
    int value;
};
inline constexpr int kReportProgramPid = 1;  // value: the program's pid
inline constexpr int kReportError = 2;       // value: the errno that kept the program from running

// Writes one record; async-signal-safe, for the forked child as much as for the keeper. A failed
// write leaves nothing to do: the reader then sees the pipe close without the record.
inline void send_report(int fd, int kind, int value) {
    const Report r{kind, value};
    ssize_t ignored = ::write(fd, &r, sizeof r);
    (void)ignored;
}

// Sent to the keeper by ChildProcess::kill(): SIGKILL the program now. Only the keeper may signal
// the program by pid, as only its parent knows it has not been reaped; it then reaps the program
// before it ends, so the program is gone, not a zombie left to init, once the keeper is reaped.
inline constexpr int kKillRequest = SIGUSR1;

// The parent-death signal spawn_child sets on the keeper (and the keeper on the program).
inline constexpr int kParentDeathSignal = SIGTERM;

}  // namespace tavrel::platform::keeper
