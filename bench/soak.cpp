// Soak: the native half (tavrel-harness, with the stand-in core) under mixed commands, core
// restarts and settings writes at a steady rate, for a long time. Prints the native half's memory
// at the start and the end and the reply times (p50, p99, max) by kind of call.
//
//   bench_soak                  30 minutes at 20 calls/s
//   bench_soak --seconds 120    another duration
//   bench_soak --short          a few seconds: the smoke run
//   bench_soak --rate 50        another rate (calls per second)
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
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "../tests/support/ports.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kToken = "soak-token";

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// The port is handed back before the core binds it. (An httplib::Server that never listened keeps its
// socket through stop(): the core then found both its ports taken and never came up.)
using tavrel::testing::free_port;

struct Harness {
    pid_t pid = -1;
    int port = 0;
};

Harness start_harness(const fs::path& root, const fs::path& core_dir) {
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    std::vector<std::string> args = {std::string(TAVREL_BUILD_DIR) + "/tavrel-harness", "--port", "0", "--token", kToken,
                                     "--core-dir", core_dir.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    Harness h;
    const int rc = posix_spawn(&h.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) return {};
    FILE* f = ::fdopen(out[0], "r");
    char line[256] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) {
        const std::string prefix = "listening on http://127.0.0.1:";
        if (std::string(line).rfind(prefix, 0) == 0) h.port = std::atoi(line + prefix.size());
    }
    return h;  // the pipe stays open: the harness may print more
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30 * 60;
    double rate = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--short") seconds = 5;
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--rate" && i + 1 < argc) rate = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: bench_soak [--short] [--seconds N] [--rate CALLS_PER_S]\n");
            return 2;
        }
    }

    char root_template[] = "/tmp/tavrel-soak-XXXXXX";
    if (::mkdtemp(root_template) == nullptr) return 1;
    const fs::path root = root_template;
    const fs::path core_dir = root / "core";
    fs::create_directories(core_dir);
    fs::create_directories(root / "data" / "com.core.Tavrel" / "mihomo");
    fs::create_directories(root / "config");
    fs::create_symlink(fs::path(TAVREL_BUILD_DIR) / "standin-core" / "mihomo", core_dir / "mihomo");
    std::ofstream(root / "data" / "com.core.Tavrel" / "mihomo" / "config.yaml")
        << "mixed-port: " << free_port() << "\nexternal-controller: 127.0.0.1:" << free_port() << "\nsecret: soak\n";

    Harness h = start_harness(root, core_dir);
    if (h.port <= 0) {
        std::fprintf(stderr, "bench_soak: the harness did not start\n");
        return 1;
    }
    httplib::Client client("127.0.0.1", h.port);
    client.set_read_timeout(std::chrono::seconds(30));
    const httplib::Headers auth = {{"Authorization", std::string("Bearer ") + kToken}};
    std::string last_error;
    auto call = [&](const std::string& cmd, const json& args) {
        const auto t0 = Clock::now();
        auto res = client.Post("/invoke", auth, json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const bool ok = res && res->status == 200 && res->body.rfind("{\"ok\"", 0) == 0;
        if (!ok) last_error = res ? res->body.substr(0, 300) : std::string("no reply");
        return std::pair{ms, ok};
    };

    if (const auto started = call("start_core", json::object()); !started.second) {
        std::fprintf(stderr, "bench_soak: the core did not start: %s\n", last_error.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss_start = rss_kib(h.pid);

    // One round of twenty calls: mostly reads, some settings writes, one core restart.
    struct Kind {
        std::string label;
        std::string cmd;
        std::function<json(int)> args;
    };
    const std::vector<Kind> round = {
        {"read", "get_settings", [](int) { return json::object(); }},
        {"read", "get_core_status", [](int) { return json::object(); }},
        {"read", "check_core_alive", [](int) { return json::object(); }},
        {"write", "patch_settings", [](int n) { return json{{"patch", {{"proxy", {{"mixed_port", 20000 + n % 20000}}}}}}; }},
        {"read", "get_version", [](int) { return json::object(); }},
        {"read", "get_settings", [](int) { return json::object(); }},
        {"write", "patch_settings", [](int n) { return json{{"patch", {{"general", {{"log_retention_days", 1 + n % 30}}}}}}; }},
        {"read", "get_core_status", [](int) { return json::object(); }},
        {"read", "get_config_content", [](int) { return json::object(); }},
        {"read", "check_core_alive", [](int) { return json::object(); }},
    };

    std::map<std::string, std::vector<double>> times;
    std::map<std::string, int> failures;
    const auto period = std::chrono::duration<double>(1.0 / rate);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next = start;
    long n = 0;
    auto last_restart = start;
    while (Clock::now() < end) {
        std::string label;
        std::pair<double, bool> r;
        // A core restart every 10 s (and once in a short run).
        if (Clock::now() - last_restart >= std::chrono::seconds(10) || (n == rate * 2 && seconds < 20)) {
            label = "restart";
            r = call("restart_core", json::object());
            last_restart = Clock::now();
        } else {
            const Kind& k = round[static_cast<std::size_t>(n) % round.size()];
            label = k.label;
            r = call(k.cmd, k.args(static_cast<int>(n)));
        }
        times[label].push_back(r.first);
        times["all"].push_back(r.first);
        if (!r.second) {
            if (failures[label]++ == 0) std::fprintf(stderr, "bench_soak: first failed %s: %s\n", label.c_str(), last_error.c_str());
            ++failures["all"];
        }
        ++n;
        next += std::chrono::duration_cast<Clock::duration>(period);
        std::this_thread::sleep_until(next);
    }
    const long rss_end = rss_kib(h.pid);

    fmt::print("soak: {:.0f} s at {:.0f} calls/s, {} calls\n", seconds, rate, n);
    fmt::print("native half memory (VmRSS): start {} KiB, end {} KiB ({:+} KiB)\n", rss_start, rss_end, rss_end - rss_start);
    for (const auto& [label, v] : times) {
        fmt::print("{:>8}: {:6} calls  p50 {:7.2f} ms  p99 {:7.2f} ms  max {:7.2f} ms  failed {}\n", label, v.size(),
                   percentile(v, 0.5), percentile(v, 0.99), v.empty() ? 0 : *std::max_element(v.begin(), v.end()),
                   failures[label]);
    }

    ::kill(h.pid, SIGTERM);
    int status = 0;
    ::waitpid(h.pid, &status, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
