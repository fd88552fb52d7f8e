// xdg-open, started directly (no shell between us and the address) and reaped by a thread of its
// own, since it may stay around for as long as the browser it started.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/url_opener.hpp"

extern char** environ;

namespace tavrel::platform {
namespace {

class XdgOpener final : public UrlOpener {
public:
    Status<std::string> open(std::string_view url) override {
        // The address is one argument; one that starts like an option is not an address at all.
        if (url.empty() || url.front() == '-') return fail(fmt::format("not an address: {}", url));
        const int rc = spawn(url);
        if (rc != 0) return fail(fmt::format("cannot start xdg-open: {}", std::strerror(rc)));
        return Unit{};
    }

    Result<Unit, long> open_numbered(std::string_view url) override {
        if (url.empty() || url.front() == '-') return fail(static_cast<long>(EINVAL));
        const int rc = spawn(url);
        if (rc != 0) return fail(static_cast<long>(rc));
        return Unit{};
    }

private:
    // 0 once xdg-open runs, else posix_spawnp's error number.
    static int spawn(std::string_view url) {
        std::string arg(url);
        char program[] = "xdg-open";
        char* argv[] = {program, arg.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return rc;
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
        return 0;
    }
};

}  // namespace

std::shared_ptr<UrlOpener> system_url_opener() {
    static std::shared_ptr<UrlOpener> opener = std::make_shared<XdgOpener>();
    return opener;
}

}  // namespace tavrel::platform
