#pragma once
// The built stand-in panel (build/standin-panel/tavrel-standin-panel) as a child process on a
// port the system picks, with a client for its routes and its /__standin/ knobs. Integration
// tests only (needs TAVREL_BUILD_DIR).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace tavrel::testing {

inline std::filesystem::path standin_panel_path() {
    return std::filesystem::path(TAVREL_BUILD_DIR) / "standin-panel" / "tavrel-standin-panel";
}

class StandinPanel {
public:
    // `args`: extra options (--publish, --delay-ms, --session-rejection, --giftcard, --data).
    explicit StandinPanel(std::vector<std::string> args = {}) {
        std::vector<std::string> all = {standin_panel_path().string(), "--port", "0", "--quiet"};
        all.insert(all.end(), args.begin(), args.end());
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start " + all[0]);
        }
        stdout_ = fdopen(out[0], "r");
        char line[512] = {};
        const std::string prefix = "listening on http://127.0.0.1:";
        if (std::fgets(line, sizeof line, stdout_) != nullptr && std::string(line).rfind(prefix, 0) == 0)
            port_ = std::atoi(line + prefix.size());
        if (std::fgets(line, sizeof line, stdout_) != nullptr) demo_line_ = line;
        if (port_ <= 0) {
            stop();
            throw std::runtime_error("the stand-in panel did not report its address");
        }
    }
    ~StandinPanel() { stop(); }
    StandinPanel(const StandinPanel&) = delete;
    StandinPanel& operator=(const StandinPanel&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT": a panel base address as the remote configuration names it.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // "demo account: EMAIL PASSWORD\n" as printed at start.
    const std::string& demo_line() const { return demo_line_; }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(5);
        c.set_read_timeout(10);
        return c;
    }

    // One knob call (POST with a JSON body, or GET/DELETE); the reply's JSON.
    nlohmann::json knob(const std::string& method, const std::string& path, const nlohmann::json& body = {}) const {
        auto c = client();
        httplib::Result r = method == "GET"      ? c.Get(("/__standin" + path).c_str())
                            : method == "DELETE" ? c.Delete(("/__standin" + path).c_str())
                                                 : c.Post(("/__standin" + path).c_str(),
                                                          body.is_null() ? "{}" : body.dump(), "application/json");
        if (!r) throw std::runtime_error("knob " + path + " failed");
        // A misspelt knob would leave the stand-in as it was and the test proving nothing.
        if (r->status == 404) throw std::runtime_error("no knob " + path + " at the stand-in panel");
        return nlohmann::json::parse(r->body);
    }
    nlohmann::json journal(const std::string& path_prefix = {}) const {
        return knob("GET", "/journal" + (path_prefix.empty() ? std::string() : "?path=" + path_prefix));
    }
    void reset() const { knob("POST", "/reset"); }

    // Signs in through the panel's own route; the auth_data.
    std::string sign_in(const std::string& email = "demo@tavrel.test",
                        const std::string& password = "demo-password") const {
        auto c = client();
        auto r = c.Post("/api/v1/passport/auth/login", nlohmann::json{{"email", email}, {"password", password}}.dump(),
                        "application/json");
        if (!r || r->status != 200) throw std::runtime_error("stand-in sign-in failed");
        return nlohmann::json::parse(r->body)["data"]["auth_data"].get<std::string>();
    }

private:
    void stop() {
        if (stdout_ != nullptr) {
            std::fclose(stdout_);
            stdout_ = nullptr;
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    FILE* stdout_ = nullptr;
    int port_ = 0;
    std::string demo_line_;
};

}  // namespace tavrel::testing
