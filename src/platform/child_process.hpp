#pragma once
// Child processes of our own: forked from one long-lived thread, their standard output and
// standard error read line by line on a thread that belongs to the child, and reaped by that same
// thread.
//
// None outlives us, even after a SIGKILL. A parent-death signal set in the child would not do it
// alone: the kernel clears it when the child executes a file with capabilities (or a set-user-ID
// or set-group-ID one), and the core carries capabilities once the user has granted TUN mode. So
// between us and the program runs a keeper: a small program of ours (tavrel-keeper, beside our
// executable, see keeper_main.cpp) whose file carries none, so it keeps its parent-death signal.
// When we are gone it sends the program SIGTERM, then SIGKILL after a short grace. It passes
// SIGTERM, SIGINT and SIGHUP on to the program and ends the way the program ends (same exit code
// or signal), so the end reported here is the program's. pid() is the program's. Without the
// keeper file the program runs as our direct child, with only its own parent-death signal: the
// caller is told (missing_keeper()).
//
// A pid is only ours until it is reaped; after that the system may hand it to any other process.
// So the reaper and kill() take one lock: kill() signals only a child that has not been reaped
// yet, and killing one that has is a success that sends nothing. kill() signals the keeper, which
// kills the program (its own child, whose pid it alone knows to be unreaped), reaps it and ends.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace tavrel::platform {

// How a child ended: its exit status, or the signal that ended it.
struct ChildTermination {
    std::optional<int> code;
    std::optional<int> signal;

    bool operator==(const ChildTermination&) const = default;
};

// "TerminatedPayload { code: Some(1), signal: None }"-like debug text: names both fields.
std::string describe(const ChildTermination& t);

struct ChildEvent {
    enum class Kind { Stdout, Stderr, Error, Terminated };
    Kind kind = Kind::Stdout;
    // The line's bytes without its line break (Stdout, Stderr), or the reason (Error).
    std::string data;
    // Terminated only.
    ChildTermination termination;
};

// Called on the child's reader thread, one event at a time and in order; Terminated comes last
// and only once. The handler must not wait for anything that waits for this child's output.
using ChildEventHandler = std::function<void(const ChildEvent&)>;

struct ChildSpec {
    std::filesystem::path program;  // run as given, never searched in PATH
    std::vector<std::string> args;  // without the program name
    // The keeper to run the program under; by default tavrel-keeper beside this process's
    // executable.
    std::optional<std::filesystem::path> keeper = std::nullopt;
};

class ChildProcess {
public:
    struct Shared;
    explicit ChildProcess(std::shared_ptr<Shared> shared);
    ~ChildProcess();  // neither kills nor waits: the reader thread finishes on its own
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The program's own pid (not its keeper's).
    int pid() const;
    // The keeper file that was looked for and not found, when the program runs without one.
    const std::optional<std::filesystem::path>& missing_keeper() const;

    // Forced termination (SIGKILL); returns at once without waiting for the end. A child that has
    // already been reaped is not signalled and this is a success.
    Status<std::string> kill();

    // True once the child has ended and been reaped.
    bool has_exited() const;
    std::optional<ChildTermination> termination() const;
    // Waits (real time) until the child has been reaped; nothing when `limit` passes first.
    std::optional<ChildTermination> wait_for_exit(std::chrono::milliseconds limit) const;

private:
    std::shared_ptr<Shared> shared_;
};

// The path of this process's own executable, or the reason it cannot be known.
Result<std::filesystem::path, std::string> current_exe();

// Longest line handed over in one event; a longer one arrives in pieces of this size.
inline constexpr std::size_t kMaxChildLine = 64 * 1024;

// Starts `launch.program` with standard input from /dev/null and standard output and error on
// pipes, with a clear signal mask and default signal handlers (whatever this process blocks or
// ignores). `on_event` receives the output and the end. The error names the cause.
Result<std::shared_ptr<ChildProcess>, std::string> spawn_child(const ChildSpec& launch, ChildEventHandler on_event);

// A child recorded in a pid file, so one left behind by an earlier run of ours that did not end
// cleanly can be found and stopped before a new one starts.
struct PidFile {
    std::filesystem::path path;

    // Writes `pid` (text, one line), replacing what was there.
    Status<std::string> record(int pid) const;
    // Removes the file; a missing one is fine.
    void clear() const;
    // The recorded process when it is still alive and really is `executable` (by /proc/PID/exe,
    // also when that file has since been replaced on disk) run with `-d home_dir`; nothing
    // otherwise, so a pid the system has handed to any other process is never taken for ours.
    std::optional<int> live_child(const std::filesystem::path& executable, const std::filesystem::path& home_dir) const;
};

// Whether `pid` runs no more: there is no such process, or it is a zombie its parent has not
// collected yet (it holds no port, device or traffic any more).
bool process_has_ended(int pid);

// Stops a process that is not our child (no reaping possible): SIGTERM, up to `grace` for it to
// go, then SIGKILL and up to `grace` again. True when it is gone.
bool stop_foreign_process(int pid, std::chrono::milliseconds grace);

}  // namespace tavrel::platform
