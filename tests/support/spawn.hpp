#pragma once
// Starting a program with its output on a pipe, for tests and benchmarks that watch a real
// process (the application, Xvfb, a bus daemon).
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tavrel::testing {

struct SpawnedChild {
    pid_t pid = -1;  // -1: it could not be started
    int out = -1;    // the read end of the pipe its `capture_fd` writes into (close-on-exec)
};

// Starts `args` (a bare name is looked up on PATH) with exactly the environment `env`, its
// descriptor `capture_fd` (1, 2 or any other) writing into a new pipe.
inline SpawnedChild spawn_capturing(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                    int capture_fd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], capture_fd);
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    SpawnedChild c;
    if (posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    c.out = fds[0];
    return c;
}

}  // namespace tavrel::testing
