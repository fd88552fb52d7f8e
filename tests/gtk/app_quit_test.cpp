// Quitting the real application: signed in at the stand-in panel (the page restores the session,
// starts the account refresh and the core), SIGTERM ends the process and its core within three
// seconds, and the next start finds the account signed in. A second start whose hand-over gets no
// answer says so instead of passing for one that showed the first window.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/single_instance.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"
#include "support/ports.hpp"
#include "support/standin_panel.hpp"
#include "utils/logger.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::testing::eventually;

const fs::path kBuild = TAVREL_BUILD_DIR;

bool alive(int pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    const std::string stat = tavrel::testing::read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// The decoded lines of every log file under `dir`.
std::string decoded_logs(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            if (auto decoded = tavrel::utils::decode_log_line(line); decoded.ok()) out += decoded.value() + "\n";
        }
    }
    return out;
}

// The application as an installation holds it: the executable with its keeper and the core beside
// it (the stand-in under the core's name), in a folder of the test's own.
fs::path install_beside_standin_core(const fs::path& root) {
    const fs::path dir = root / "app";
    fs::create_directories(dir);
    for (const char* file : {"tavrel", "tavrel-keeper"}) {
        std::error_code ec;
        fs::create_hard_link(kBuild / file, dir / file, ec);
        if (ec) fs::copy_file(kBuild / file, dir / file, fs::copy_options::overwrite_existing);
    }
    fs::create_symlink(kBuild / "standin-core" / "mihomo", dir / "mihomo");
    return dir / "tavrel";
}

// The application `exe` on folders under `root`, its standard error collected.
class App {
public:
    App(const fs::path& exe, const fs::path& root, const std::vector<std::string>& args) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string v(*e);
            bool drop = false;
            for (const char* name : {"XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "GSETTINGS_BACKEND=", "no_proxy="})
                drop = drop || v.rfind(name, 0) == 0;
            if (!drop) env.push_back(v);
        }
        env.push_back("XDG_DATA_HOME=" + (root / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
        env.push_back("GSETTINGS_BACKEND=keyfile");
        env.push_back("no_proxy=127.0.0.1");
        std::vector<std::string> all = {exe.string()};
        all.insert(all.end(), args.begin(), args.end());
        // Standard error goes to a file: the web processes and the core inherit it and may outlive
        // a killed application, so a pipe would never end.
        stderr_file_ = root / ("app-" + std::to_string(++starts_) + ".err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<char*> argv, envp;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~App() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    // The exit status once the process has ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }
    std::string error_output() const { return tavrel::testing::read_text(stderr_file_); }

private:
    static inline int starts_ = 0;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path stderr_file_;
};

bool prerequisites(std::string& why) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') why = "no display";
    for (const char* built :
         {"tavrel", "tavrel-keeper", "tavrel-harness", "standin-panel/tavrel-standin-panel", "standin-core/mihomo"}) {
        if (!fs::exists(kBuild / built)) why = std::string(built) + " is not built";
    }
    return why.empty();
}

TEST(AppQuit, SigtermEndsTheSignedInApplicationAndItsCoreWithinThreeSeconds) {
    std::string why;
    if (!prerequisites(why)) GTEST_SKIP() << why;
    tavrel::testing::StandinPanel panel;
    tavrel::testing::TempDir root("tavrel-quit");
    fs::create_directories(root.path() / "data");
    fs::create_directories(root.path() / "config");
    const fs::path data = root.path() / "data" / "com.core.Tavrel";
    const std::string links = panel.base() + "/oss/config";
    const fs::path exe = install_beside_standin_core(root.path());

    // The account, its subscription and free ports, through the harness on the same folders.
    {
        tavrel::testing::HarnessProcess h({{"--links", links, "--core-dir", (kBuild / "standin-core").string()},
                                           {{"XDG_DATA_HOME", (root.path() / "data").string()},
                                            {"XDG_CONFIG_HOME", (root.path() / "config").string()},
                                            {"no_proxy", "127.0.0.1"}}});
        ASSERT_GT(h.port(), 0) << h.first_line();
        ASSERT_TRUE(h.invoke("init_oss_config").contains("ok"));
        ASSERT_TRUE(h.invoke("login", {{"email", "demo@tavrel.test"}, {"password", "demo-password"}}).contains("ok"));
        ASSERT_TRUE(h.invoke("fetch_and_save_subscription").contains("ok"));
        const json patch = {
            {"proxy",
             {{"mixed_port", tavrel::testing::free_port()}, {"controller_port", tavrel::testing::free_port()}}}};
        ASSERT_TRUE(h.invoke("patch_settings", {{"patch", patch}}).contains("ok"));
        ASSERT_EQ(h.terminate(), 0);
    }

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fs::remove(data / "core.pid");
        // Only this run's lines: the refresh starting then means this start found the account signed in.
        fs::remove_all(data / "logs");
        App app(exe, root.path(), {"--links", links});
        ASSERT_GT(app.pid(), 0);
        // Signed in: the page restores the session, starts the account refresh and the core.
        int core = 0;
        ASSERT_TRUE(eventually(
            [&] {
                if (!fs::exists(data / "core.pid")) return false;
                core = std::atoi(tavrel::testing::read_text(data / "core.pid").c_str());
                return alive(core);
            },
            45s))
            << "the page did not start the core";
        auto logged = [&](const char* line) { return decoded_logs(data / "logs").find(line) != std::string::npos; };
        ASSERT_TRUE(eventually([&] { return logged("[UserRefresh] Starting user info refresh task"); }, 10s))
            << "the account refresh runs";
        // Running, not still starting: a quit during the start is another road.
        ASSERT_TRUE(eventually([&] { return logged("Mihomo core ready after"); }, 20s)) << "the core became ready";

        const auto begin = std::chrono::steady_clock::now();
        ::kill(app.pid(), SIGTERM);
        const auto status = app.wait(3s);
        const auto took = std::chrono::steady_clock::now() - begin;
        ASSERT_TRUE(status.has_value()) << "still running 3 s after SIGTERM";
        EXPECT_EQ(*status, 0);
        EXPECT_LT(took, 3s);
        EXPECT_TRUE(eventually([&] { return !alive(core); }, 500ms)) << "the core outlived the application";
        EXPECT_TRUE(logged("Cleanup completed"));
    }
}

TEST(AppQuit, ASecondStartThatGetsNoAnswerSaysSoOnStandardErrorAndInTheLog) {
    if (!fs::exists(kBuild / "tavrel")) GTEST_SKIP() << "the application is not built";
    tavrel::testing::TempDir root("tavrel-handover");
    const fs::path config = root.path() / "config" / "com.core.Tavrel";
    // An instance that holds the folder but whose window is gone: it hears the request, shows nothing.
    auto first = tavrel::platform::InstanceLock::acquire(config);
    ASSERT_EQ(first.outcome, tavrel::platform::InstanceLock::Outcome::Acquired) << first.error;
    ASSERT_TRUE(first.lock->listen([] { return false; }).ok());

    App second(kBuild / "tavrel", root.path(), {});
    const auto status = second.wait(10s);
    ASSERT_TRUE(status.has_value()) << "the second start waits for good";
    EXPECT_EQ(*status, 1);
    const std::string err = second.error_output();
    EXPECT_NE(err.find("is already running for"), std::string::npos) << err;
    EXPECT_NE(err.find("does not answer"), std::string::npos) << err;
    EXPECT_EQ(err.find("its window was shown"), std::string::npos) << err;
    const std::string log = decoded_logs(root.path() / "data" / "com.core.Tavrel" / "logs");
    EXPECT_NE(log.find("does not answer"), std::string::npos) << log;
}

}  // namespace
