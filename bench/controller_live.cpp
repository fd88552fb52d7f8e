// Prints what the controller side costs against the stand-in core:
// - test_all_delay over groups of 50, 200 and 1,000 nodes, each node scripted to answer after 0-3 s
//   and one in twenty never (5 s timeout): the call's time from request to answer, and the CPU
//   the native half spent meanwhile (the stand-in core is another process);
// - get_core_status, which asks the core on every call, on the client's kept-alive connection;
// - the native half's CPU while the status and traffic loops run at their default intervals and
//   the core idles, beside the same window with the loops off.
//
// Runs in its own temp XDG folders with build/standin-core as the core's folder. `--delay-only`
// stops after the delay tests; `--rounds N` runs them N times (the CPU figure is noisy on a busy
// machine).
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/command_call.hpp"
#include "../tests/support/ports.hpp"
#include "../tests/support/proc_stats.hpp"
#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "core/lookup.hpp"
#include "lib.hpp"
#include "shell/headless/headless_shell.hpp"
#include "state/app_state.hpp"
#include "system/services.hpp"
#include "utils/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using nlohmann::json;
using namespace tavrel;
using tavrel::testing::call_and_wait;
using tavrel::testing::cpu_seconds;
using tavrel::testing::free_port;

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

// A configuration with `nodes` nodes in one selector, each with its scripted delay answer.
void write_config(const fs::path& file, int nodes, std::mt19937& rng) {
    std::ostringstream out;
    out << "mixed-port: " << free_port() << "\nexternal-controller: 127.0.0.1:" << free_port()
        << "\nsecret: bench\nproxies:\n";
    for (int i = 0; i < nodes; ++i) {
        out << "  - {name: \"node " << i
            << "\", type: ss, server: 198.51.100.1, port: 443, cipher: aes-128-gcm, password: x}\n";
    }
    out << "proxy-groups:\n  - name: All\n    type: select\n    proxies:\n";
    for (int i = 0; i < nodes; ++i) out << "      - \"node " << i << "\"\n";
    out << "rules:\n  - MATCH,DIRECT\nx-standin:\n  delays:\n";
    std::uniform_int_distribution<int> ms(0, 3000), pick(0, 19);
    for (int i = 0; i < nodes; ++i) {
        out << "    \"node " << i << "\": " << (pick(rng) == 0 ? std::string("timeout") : std::to_string(ms(rng)))
            << "\n";
    }
    fs::create_directories(file.parent_path());
    std::ofstream(file) << out.str();
}

}  // namespace

int main(int argc, char** argv) {
    bool delay_only = false;
    int rounds = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--delay-only") {
            delay_only = true;
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--delay-only] [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    // A thousand tests at once need a thousand sockets on each side.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    char pattern[] = "/tmp/tavrel-bench-live-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    auto shell = std::make_shared<shell::headless::HeadlessShell>();
    NativeApp app = build_native_app();
    app.state->services().set_core_dir(fs::path(TAVREL_BUILD_DIR) / "standin-core");
    setup_app(shell, *app.state);
    auto& d = *app.dispatcher;
    const fs::path config = dir / "data" / "com.core.Tavrel" / "mihomo" / "config.yaml";
    std::mt19937 rng(17);

    std::printf("test_all_delay, nodes answering after 0-3 s, 1 in 20 never, timeout 5000 ms:\n");
    for (int round = 0; round < rounds; ++round) {
        for (const int nodes : {50, 200, 1000}) {
            write_config(config, nodes, rng);
            const std::string started = call_and_wait(d, "start_core", app.state);
            if (started.empty() || started[0] == '!') {
                std::fprintf(stderr, "start_core failed: %s\n", started.c_str());
                return 1;
            }
            const double cpu_before = cpu_seconds("self");
            const auto t = Steady::now();
            const std::string answer =
                call_and_wait(d, "test_all_delay", app.state, {{"group", "All"}, {"timeout", 5000}});
            const double took = ms_since(t);
            const double cpu = cpu_seconds("self") - cpu_before;
            const json summary = answer.empty() || answer[0] == '!' ? json() : json::parse(answer);
            std::printf("  %5d nodes: %7.1f ms (timeout + %5.1f ms), native CPU %6.3f s, %s success, %s failed\n",
                        nodes, took, took - 5000.0, cpu,
                        summary.is_object() ? summary["successCount"].dump().c_str() : "?",
                        summary.is_object() ? summary["failedCount"].dump().c_str() : answer.c_str());
            std::fflush(stdout);
            call_and_wait(d, "stop_core", app.state);
        }
    }
    if (delay_only) {
        run_exit_cleanup(*app.state);
        utils::shutdown_runtime();
        std::error_code ec;
        fs::remove_all(dir, ec);
        return 0;
    }

    write_config(config, 3, rng);
    call_and_wait(d, "start_core", app.state);
    std::vector<double> status_ms;
    for (int i = 0; i < 200; ++i) {
        const auto t = Steady::now();
        call_and_wait(d, "get_core_status", app.state);
        status_ms.push_back(ms_since(t));
    }
    std::sort(status_ms.begin(), status_ms.end());
    std::printf("get_core_status (asks the core each call, kept-alive connection): median %.3f ms, p90 %.3f ms\n",
                status_ms[status_ms.size() / 2], status_ms[status_ms.size() * 9 / 10]);

    const double window = 10.0;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double before = cpu_seconds("self");
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double idle = cpu_seconds("self") - before;
    call_and_wait(d, "start_all_events", app.state);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    before = cpu_seconds("self");
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double loops = cpu_seconds("self") - before;
    call_and_wait(d, "stop_all_events", app.state);
    std::printf("native half's CPU with the core idle (%.0f s each):\n", window);
    std::printf("  loops off:                         %5.2f%% of one core\n", 100.0 * idle / window);
    std::printf("  status (1 s) + traffic (500 ms):   %5.2f%% of one core\n", 100.0 * loops / window);

    call_and_wait(d, "stop_core", app.state);
    run_exit_cleanup(*app.state);
    utils::shutdown_runtime();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
