// Root is the administrator here; pkexec, when installed, is the consent prompt.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/elevation.hpp"

extern char** environ;

namespace tavrel::platform {
namespace {

// pkexec from the system's own folders only: a PATH entry anyone may write to must not decide
// what runs as the prompt.
std::optional<std::filesystem::path> find_pkexec() {
    // The first folder holding an executable pkexec wins; none at all makes the request fail
    // before anything is spawned.
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::filesystem::path p = std::filesystem::path(dir) / "pkexec";
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

class LinuxElevation final : public Elevation {
public:
    bool is_elevated() override { return ::geteuid() == 0; }

    // Has pkexec run /bin/true, a command that does nothing, so a status of 0 tells that consent
    // was given. The call blocks until the prompt is answered.
    Result<int, std::string> request() override {
        auto pkexec = find_pkexec();
        if (!pkexec) return fail(std::string("pkexec is not installed"));
        // argv takes writable pointers, so both strings are named locals that outlive the spawn
        // call.
        std::string program = pkexec->string();
        std::string target = "/bin/true";
        char* argv[] = {program.data(), target.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The spawn call returns its error number directly; errno is not the place to look.
        if (rc != 0) return fail(std::string(std::strerror(rc)));
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            // A signal handler may interrupt the wait; giving up then would leave the child
            // unreaped.
            if (errno != EINTR) return fail(std::string(std::strerror(errno)));
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // Death by a signal becomes 128 plus its number, for example 143 for SIGTERM (15), so it
        // cannot pass for success.
        return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
};

}  // namespace

std::shared_ptr<Elevation> system_elevation() {
    // Built on first use and shared by every caller; the object holds no state of its own.
    static std::shared_ptr<Elevation> elevation = std::make_shared<LinuxElevation>();
    return elevation;
}

}  // namespace tavrel::platform
