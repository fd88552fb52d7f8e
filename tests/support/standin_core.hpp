#pragma once
// Starting the built mihomo stand-in as a child process. Integration tests only (needs
// TAVREL_BUILD_DIR).
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_env.hpp"

extern char** environ;

namespace tavrel::testing {

inline std::filesystem::path standin_core_path() {
    return std::filesystem::path(TAVREL_BUILD_DIR) / "standin-core" / "mihomo";
}

// Starts the stand-in with `-d home -f config` and `extra_args`, its standard output and error
// written to `output` (replaced). The child's pid, or -1 when it could not be started.
inline pid_t spawn_standin_core(const std::filesystem::path& home, const std::filesystem::path& config,
                                const std::filesystem::path& output, std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args = {standin_core_path().string(), "-d", home.string(), "-f", config.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    const std::string log = output.string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// A folder that holds the stand-in under the core's name, as an installation would; the harness
// is pointed at it with `args()`.
class StandinCoreFolder {
public:
    StandinCoreFolder() : dir_("tavrel-core-dir") {
        std::filesystem::create_symlink(standin_core_path(), dir_.path() / "mihomo");
    }
    std::string path() const { return dir_.path().string(); }
    std::vector<std::string> args() const { return {"--core-dir", path()}; }

private:
    TempDir dir_;
};

}  // namespace tavrel::testing
