// Start-up of the real application: time from exec to the first painted page that shows the
// version it asked the native half for, and the resident memory of the application and its WebKit
// processes after 5 s of idling. Runs on the current display, or on an Xvfb of its own; with a
// private session bus so the tray is built as on a desktop.
//
//   bench_startup [RUNS]      (default 5; each run starts with fresh data and configuration folders)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Child {
    pid_t pid = -1;
    int out = -1;  // the read end of its standard output or error, as asked
};

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int capture_fd,
            int extra_fd = -1) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], capture_fd);
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, fds[1], extra_fd);
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    Child c;
    if (posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    c.out = fds[0];
    return c;
}

// One line from `fd`, waiting at most until `deadline`.
std::optional<std::string> read_line(int fd, std::string& buffer, Clock::time_point deadline) {
    for (;;) {
        if (auto nl = buffer.find('\n'); nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer.append(buf, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> environment_without(std::initializer_list<const char*> names) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v(*e);
        bool drop = false;
        for (const char* n : names) drop = drop || v.rfind(std::string(n) + "=", 0) == 0;
        if (!drop) env.push_back(v);
    }
    return env;
}

// The process and every descendant of it.
std::vector<pid_t> process_tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            parent[pid] = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
        }
        closedir(proc);
    }
    std::vector<pid_t> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, pp] : parent) {
            if (pp == tree[i]) tree.push_back(pid);
        }
    }
    return tree;
}

long kib_field(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    }
    return 0;
}

std::string name_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

struct Sample {
    double first_paint_ms = 0;
    double in_app_ms = 0;
    long rss_kib = 0;
    long pss_kib = 0;
    std::map<std::string, long> rss_by_name;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path app = fs::path(TAVREL_BUILD_DIR) / "tavrel";
    if (!fs::exists(app)) {
        std::printf("bench_startup: %s is not built\n", app.c_str());
        return 0;
    }

    std::vector<std::string> base_env = environment_without({"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS"});
    Child xvfb;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, base_env, 3);
        std::string buf;
        auto number = read_line(xvfb.out, buf, Clock::now() + 10s);
        if (xvfb.pid < 0 || !number) {
            std::printf("bench_startup: no display and no Xvfb\n");
            return 0;
        }
        base_env.push_back("DISPLAY=:" + *number);
    }
    Child bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address"}, base_env, STDOUT_FILENO);
    if (bus.pid > 0) {
        std::string buf;
        if (auto address = read_line(bus.out, buf, Clock::now() + 10s)) base_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *address);
    }

    std::printf("bench_startup: %d runs of %s\n", runs, app.c_str());
    std::vector<Sample> samples;
    for (int i = 0; i < runs; ++i) {
        std::string pattern = (fs::temp_directory_path() / "tavrel-bench-XXXXXX").string();
        const fs::path dir = mkdtemp(pattern.data());
        std::vector<std::string> env = base_env;
        env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
        env.push_back("TAVREL_PAGE_PROBE=1");

        const auto started = Clock::now();
        Child child = spawn({app.string()}, env, STDERR_FILENO);
        Sample s;
        std::string buf;
        bool shown = false;
        while (auto line = read_line(child.out, buf, started + 60s)) {
            if (line->rfind("page probe: version ", 0) == 0) {
                s.first_paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                shown = true;
            } else if (line->rfind("page probe: painted after ", 0) == 0) {
                s.in_app_ms = std::atof(line->c_str() + 26);
                break;
            }
        }
        if (!shown) {
            std::printf("  run %d: the page never showed its version\n", i + 1);
        } else {
            // Keep draining its output while it idles, so it never blocks on a full pipe.
            const auto idle_end = Clock::now() + 5s;
            while (read_line(child.out, buf, idle_end)) {
            }
            for (pid_t pid : process_tree(child.pid)) {
                const std::string status = "/proc/" + std::to_string(pid) + "/status";
                const long rss = kib_field(status, "VmRSS:");
                s.rss_kib += rss;
                s.pss_kib += kib_field("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:");
                s.rss_by_name[name_of(pid)] += rss;
            }
            samples.push_back(s);
            std::printf("  run %d: first paint %.0f ms after exec (%.0f ms after start-up began in the app); "
                        "RSS after 5 s idle %.1f MiB (PSS %.1f MiB):",
                        i + 1, s.first_paint_ms, s.in_app_ms, s.rss_kib / 1024.0, s.pss_kib / 1024.0);
            for (const auto& [name, kib] : s.rss_by_name) std::printf(" %s %.1f", name.c_str(), kib / 1024.0);
            std::printf("\n");
        }
        kill(child.pid, SIGTERM);
        waitpid(child.pid, nullptr, 0);
        close(child.out);
        fs::remove_all(dir);
    }

    if (!samples.empty()) {
        std::vector<double> paint, rss, pss;
        for (const auto& s : samples) {
            paint.push_back(s.first_paint_ms);
            rss.push_back(s.rss_kib / 1024.0);
            pss.push_back(s.pss_kib / 1024.0);
        }
        std::printf("median: exec to first paint %.0f ms; RSS of the application and its web processes after 5 s "
                    "idle %.1f MiB (PSS %.1f MiB)\n",
                    median(paint), median(rss), median(pss));
    }
    for (Child* c : {&bus, &xvfb}) {
        if (c->pid > 0) {
            kill(c->pid, SIGTERM);
            waitpid(c->pid, nullptr, 0);
        }
    }
    return 0;
}
