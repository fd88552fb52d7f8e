/*
 * Grants the proxy core file the capabilities TUN mode needs and tells whether it has them. A
 * status check is answered by root's user id or by running getcap on the core and parsing what it
 * prints. A request resolves the core to its real path, runs setcap on it through pkexec, then
 * makes the same getcap check before it reports success. Both take the core's path afresh from the
 * callback and keep no result between calls, so a replaced core is noticed. Every tool runs
 * through one helper that blocks until the tool exits.
 */
#include "platform/linux/core_capabilities.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

extern char** environ;

namespace tavrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = utils::log_target::kSystemTun;

std::optional<fs::path> find_system_program(const fs::path& given, const char* name) {
    // A configured path is returned unchecked; if it is wrong, the failure shows up when the
    // program is spawned.
    if (!given.empty()) return given;
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

struct Ran {
    int status = -1;  // exit status; 128 + signal when killed
    std::string output;
};

// Runs `args` (args[0] a full path) with standard input closed and waits; its standard output.
Result<Ran, std::string> run(const std::vector<std::string>& args, bool capture) {
    int fds[2] = {-1, -1};
    // Both ends are close-on-exec, so the child keeps only the copy that dup2 puts on its standard
    // output.
    if (capture && pipe2(fds, O_CLOEXEC) != 0) return fail(std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (capture) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // argv needs writable strings. The copy is complete before pointers into it are taken, since a
    // later reallocation would leave them dangling.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does no PATH search and returns the error number itself, which is why rc and not
    // errno is turned into text.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before the read loop: while it is open, read never reports
    // end of file and the loop would hang.
    if (capture) ::close(fds[1]);
    if (rc != 0) {
        if (capture) ::close(fds[0]);
        return fail(std::string(std::strerror(rc)));
    }
    Ran ran;
    if (capture) {
        std::array<char, 512> buf;
        // The pipe is drained before waitpid, because a child that fills it would block in write
        // and never exit.
        for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            ran.output.append(buf.data(), static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(std::string(std::strerror(errno)));
    }
    // A tool killed by SIGKILL (9) gives 137, so death by a signal never looks like the success
    // status 0.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return ran;
}

class CoreCapabilityElevation final : public Elevation {
public:
    CoreCapabilityElevation(CoreFileSource core_file, CapabilityTools tools)
        : core_file_(std::move(core_file)), tools_(std::move(tools)) {}

    bool is_elevated() override {
        if (::geteuid() == 0) return true;
        // Root is settled above without starting a process; for anyone else each call runs getcap
        // and waits for it. An unset callback counts as no core.
        auto core = core_file_ ? core_file_() : std::nullopt;
        return core && has_capabilities(*core);
    }

    Result<int, std::string> request() override {
        auto core = core_file_ ? core_file_() : std::nullopt;
        if (!core) return fail(std::string("no proxy core was found to grant TUN rights to"));
        // The very file, not a link to it: setcap follows no links.
        std::error_code ec;
        fs::path file = fs::canonical(*core, ec);
        if (ec) return fail("cannot resolve the proxy core " + core->string() + ": " + ec.message());
        auto pkexec = find_system_program(tools_.pkexec, "pkexec");
        if (!pkexec) return fail(std::string("pkexec is not installed"));
        auto setcap = find_system_program(tools_.setcap, "setcap");
        if (!setcap) return fail(std::string("setcap is not installed (Debian: libcap2-bin)"));
        std::vector<std::string> args = {pkexec->string()};
        for (auto& a : capability_prompt_args(*setcap, file)) args.push_back(std::move(a));
        TLOG_INFO(kTarget, "Asking to grant the proxy core the network rights TUN mode needs: " + file.string());
        // Blocks for as long as the prompt stays open. The output is not needed, only the exit
        // status.
        auto ran = run(args, false);
        if (!ran.ok()) return fail(std::move(ran).error());
        // A non-zero exit is handed back as a value, not as an error: the tool did run, and the
        // caller judges its status. Errors are kept for steps that could not be carried out or
        // confirmed.
        if (ran.value().status != 0) return ran.value().status;
        // The prompt's word is not taken for it: the file must now have the rights.
        if (!has_capabilities(file)) {
            return fail("the proxy core still lacks cap_net_admin and cap_net_bind_service after the prompt: " +
                        file.string());
        }
        return 0;
    }

    bool grants_to_core_file() const override { return true; }

private:
    // Every failure here (no getcap, an unresolvable path, a non-zero exit) reads as "not
    // granted".
    bool has_capabilities(const fs::path& core) {
        auto getcap = find_system_program(tools_.getcap, "getcap");
        if (!getcap) {
            TLOG_WARN(kTarget, "getcap is not installed (Debian: libcap2-bin); the proxy core's rights are unknown");
            return false;
        }
        std::error_code ec;
        // getcap must be given the same resolved path that its output is then matched against as a
        // prefix.
        fs::path file = fs::canonical(core, ec);
        if (ec) return false;
        auto ran = run({getcap->string(), file.string()}, true);
        return ran.ok() && ran.value().status == 0 && grants_core_capabilities(file, ran.value().output);
    }

    CoreFileSource core_file_;
    CapabilityTools tools_;
};

}  // namespace

bool grants_core_capabilities(const fs::path& core, std::string_view output) {
    std::string_view text = output;
    if (auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
    const std::string path = core.string();
    if (!text.starts_with(path)) return false;
    // Cutting the known path off as a whole, not splitting at the first space, keeps paths with
    // spaces working.
    text.remove_prefix(path.size());
    // Each clause is "names" then one or more "<op><flags>", op one of = + -; no names: all.
    bool admin[2] = {false, false};  // effective, permitted
    bool bind[2] = {false, false};
    // "=" replaces both flags, "+" only adds and "-" only removes: after "=ep", a "-e" leaves
    // effective false and permitted true.
    auto apply = [](bool(&set)[2], char op, std::string_view flags) {
        const bool e = flags.find('e') != std::string_view::npos;
        const bool p = flags.find('p') != std::string_view::npos;
        if (op == '=') {
            set[0] = e;
            set[1] = p;
        } else if (op == '+') {
            set[0] = set[0] || e;
            set[1] = set[1] || p;
        } else {
            set[0] = set[0] && !e;
            set[1] = set[1] && !p;
        }
    };
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view clause = text.substr(at, end - at);
        at = end;
        const std::size_t op_at = clause.find_first_of("=+-");
        // Text without an operator grants nothing. This also covers the empty clause left by
        // trailing spaces.
        if (op_at == std::string_view::npos) continue;
        const std::string_view names = clause.substr(0, op_at);
        // In the older form the lone "=" is a clause with no names and no flags, so it clears both
        // rights before the next clause adds them with "+ep".
        const bool all = names.empty() || names == "all";
        bool names_admin = all;
        bool names_bind = all;
        // For "cap_net_admin,cap_net_bind_service" (34 characters) the comma is at 13, so n goes
        // 0, 14, 35 and the loop ends. Empty names take one harmless pass.
        for (std::size_t n = 0; n <= names.size();) {
            std::size_t comma = names.find(',', n);
            if (comma == std::string_view::npos) comma = names.size();
            const std::string_view name = names.substr(n, comma - n);
            names_admin = names_admin || name == "cap_net_admin";
            names_bind = names_bind || name == "cap_net_bind_service";
            n = comma + 1;
        }
        // "cap_net_admin=e+p" is applied as "=" with "e", then "+" with "p", which leaves both
        // flags set. Order matters, as a later operator works on the earlier result.
        std::size_t i = op_at;
        while (i < clause.size()) {
            const char op = clause[i];
            std::size_t next = clause.find_first_of("=+-", i + 1);
            if (next == std::string_view::npos) next = clause.size();
            const std::string_view flags = clause.substr(i + 1, next - i - 1);
            if (names_admin) apply(admin, op, flags);
            if (names_bind) apply(bind, op, flags);
            i = next;
        }
    }
    return admin[0] && admin[1] && bind[0] && bind[1];
}

std::vector<std::string> capability_prompt_args(const fs::path& setcap, const fs::path& core) {
    // Each element is one argument and no shell is involved, so a core path with spaces needs no
    // quoting.
    return {setcap.string(), std::string(kCoreCapabilities), core.string()};
}

std::shared_ptr<Elevation> core_capability_elevation(CoreFileSource core_file, CapabilityTools tools) {
    return std::make_shared<CoreCapabilityElevation>(std::move(core_file), std::move(tools));
}

}  // namespace tavrel::platform
