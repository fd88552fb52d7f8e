// xdg-open for folders: one argument vector, never a shell, reaped by a thread of its own since
// the opener may stay for as long as the file manager it started.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/folder_opener.hpp"

extern char** environ;

namespace tavrel::platform {
namespace {

class XdgFolderOpener final : public FolderOpener {
public:
    Status<std::string> open(const std::filesystem::path& folder) override {
        // A relative path that starts like an option would be read as one: make it plainly a path.
        std::string arg = folder.string();
        if (arg.empty() || arg.front() == '-') arg = "./" + arg;
        char program[] = "xdg-open";
        char* argv[] = {program, arg.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return fail(std::string(std::strerror(rc)));
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
        return Unit{};
    }
};

}  // namespace

std::shared_ptr<FolderOpener> system_folder_opener() {
    static std::shared_ptr<FolderOpener> opener = std::make_shared<XdgFolderOpener>();
    return opener;
}

Status<std::string> RecordingFolderOpener::open(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    opened_.push_back(folder);
    return Unit{};
}

std::vector<std::filesystem::path> RecordingFolderOpener::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

}  // namespace tavrel::platform
