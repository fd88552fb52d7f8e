/*
 * Starts the built harness in a throwaway folder and lets a test talk to it over loopback HTTP.
 * Construction does the whole start-up: it makes the XDG directories, assembles arguments and
 * environment, spawns the child, then blocks on its first output line to learn which port it
 * chose. After that, invoke() opens a fresh client on that port for each call and sends the fixed
 * token the child was started with. The object owns the child, the pipe and the folder.
 * terminate() collects the exit status of a child asked to stop, and the destructor kills one that
 * has not been collected.
 */
#pragma once
// The built tavrel-harness as a child process with its own temp XDG directories, and a client for
// its bridge. Integration tests only (needs TAVREL_BUILD_DIR).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "temp_env.hpp"

// POSIX leaves it to the program to declare this variable; it is the parent's environment, which
// the constructor copies and edits.
extern char** environ;

namespace tavrel::testing {

inline constexpr const char* kHarnessToken = "s3cret-token";

struct HarnessOptions {
    std::vector<std::string> args;                         // extra command-line options
    std::vector<std::pair<std::string, std::string>> env;  // extra or replaced variables
    bool discard_stderr = false;                           // benchmarks keep its log lines off their figures
    // Runs it as this user and group (through setpriv, from a test running as root), its folders
    // handed to that user: what a user who is not root meets.
    std::optional<std::pair<uid_t, gid_t>> run_as;
};

class HarnessProcess {
public:
    // Throws when a folder cannot be handed over, the pipe cannot be made or the program cannot be
    // spawned. A harness that starts but prints something other than its address does not throw:
    // port() stays 0 and first_line() holds what it said.
    explicit HarnessProcess(HarnessOptions options = {}) : dir_("tavrel-harness") {
        std::filesystem::create_directories(data_home());
        std::filesystem::create_directories(config_home());
        std::vector<std::string> args;
        if (options.run_as) {
            const auto [uid, gid] = *options.run_as;
            // The temp folder itself is included because mkdtemp creates it with access for its
            // owner alone, so another user could not reach the two directories inside it.
            for (const auto& p : {dir_.path(), data_home(), config_home()}) {
                if (::chown(p.c_str(), uid, gid) != 0) throw std::runtime_error("cannot hand over " + p.string());
            }
            // setpriv replaces itself with the program named after "--", so pid_ is still the
            // harness's own process and signals reach it directly.
            args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                    "--clear-groups", "--"};
        }
        for (std::string a : {std::string(TAVREL_BUILD_DIR) + "/tavrel-harness", std::string("--port"),
                              std::string("0"), std::string("--token"), std::string(kHarnessToken)})
            args.push_back(std::move(a));
        args.insert(args.end(), options.args.begin(), options.args.end());

        // Added to the same list as the caller's variables, so the loop below also drops any
        // inherited XDG values and the child uses the temp folders.
        options.env.emplace_back("XDG_DATA_HOME", data_home().string());
        options.env.emplace_back("XDG_CONFIG_HOME", config_home().string());
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view v(*e);
            bool replaced = false;
            // The "=" is part of the match so that only the full name counts: replacing FOO drops
            // "FOO=1" but keeps "FOOBAR=1".
            for (const auto& [name, value] : options.env) replaced = replaced || v.rfind(name + "=", 0) == 0;
            if (!replaced) env.emplace_back(v);
        }
        for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The pipe is close-on-exec, but the duplicate made on standard output is not, so the
        // child keeps just that copy.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (options.discard_stderr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // These arrays point into the strings of args and env, so neither vector may change
        // between here and the spawn.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // posix_spawn does not search PATH, which is why args[0] is a full path in both cases.
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write end closed, a child that exits without printing gives end of
        // file below instead of a wait that never ends.
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start " + args[0]);
        }
        stdout_ = fdopen(out[0], "r");
        char line[256] = {};
        if (std::fgets(line, sizeof line, stdout_) != nullptr) first_line_ = line;
        const std::string prefix = "listening on http://127.0.0.1:";
        if (first_line_.rfind(prefix, 0) == 0) port_ = std::atoi(first_line_.c_str() + prefix.size());
    }

    ~HarnessProcess() {
        // The check on pid_ matters because kill(-1, ...) would signal every process the user may
        // signal. The child is reaped before dir_, a member, is destroyed, so it is no longer
        // writing there when the folder is removed.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ != nullptr) std::fclose(stdout_);
    }
    HarnessProcess(const HarnessProcess&) = delete;
    HarnessProcess& operator=(const HarnessProcess&) = delete;

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const std::string& first_line() const { return first_line_; }
    std::filesystem::path data_home() const { return dir_.path() / "data"; }
    std::filesystem::path config_home() const { return dir_.path() / "config"; }
    std::filesystem::path data_dir() const { return data_home() / "com.core.Tavrel"; }
    std::filesystem::path config_dir() const { return config_home() / "com.core.Tavrel"; }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        // A reply that takes longer than this reaches the caller of invoke() as an http_error of
        // -1.
        c.set_read_timeout(std::chrono::seconds(30));
        return c;
    }

    // POST /invoke with the token: the parsed reply, or {"http_error": status} (-1: no answer).
    nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) const {
        auto c = client();
        auto res = c.Post("/invoke", {{"Authorization", std::string("Bearer ") + kHarnessToken}},
                          nlohmann::json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
        if (!res || res->status != 200) return nlohmann::json{{"http_error", res ? res->status : -1}};
        return nlohmann::json::parse(res->body);
    }

    // Sends SIGTERM and waits (bounded) for the exit status; nullopt when it did not end.
    std::optional<int> terminate() {
        kill(pid_, SIGTERM);
        auto status = std::async(std::launch::async, [pid = pid_] {
            int st = 0;
            waitpid(pid, &st, 0);
            return st;
        });
        if (status.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
        // Once waited for, the pid may be given to another process, so the destructor must not
        // signal it.
        reaped_ = true;
        const int st = status.get();
        // Follows the shell's convention: exit(3) gives 3, and death by SIGTERM (15) gives 128 +
        // 15 = 143.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    FILE* stdout_ = nullptr;
    std::string first_line_;
    int port_ = 0;
};

}  // namespace tavrel::testing
