// Prints how long start_core takes against the stand-in core (from the call to the answer, which
// comes once the core's controller answers), and what the native half costs while the core runs
// idle: its CPU share and resident memory, with the core's own figures beside them.
//
// Runs in its own temp XDG folders with build/standin-core as the core's folder.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "core/lookup.hpp"
#include "core/manager.hpp"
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

// Calls a command and waits for its answer; the answer's JSON text, "!" in front when rejected.
std::string call(commands::Dispatcher& d, const std::string& name, const std::shared_ptr<state::AppState>& st) {
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    std::string answer;
    commands::Call c{name, json::object(),
                     [&](bool ok, std::string text) {
                         std::lock_guard lock(m);
                         answer = (ok ? "" : "!") + text;
                         answered = true;
                         cv.notify_one();
                     },
                     st};
    if (!d.invoke_handler(c)) return "!not handled";
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return answered; });
    return answer;
}

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

// Resident memory in KiB from /proc/<pid>/status ("self" for this process).
long rss_kib(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// User plus system CPU seconds of a process, from /proc/<pid>/stat.
double cpu_seconds(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // Fields after the name start at "state" (3rd of the file); utime and stime are the 14th and 15th.
    if (fields.size() < 13) return -1;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void print_summary(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("  %-44s min %7.1f  median %7.1f  max %7.1f ms  (%zu runs)\n", what, ms.front(), ms[ms.size() / 2],
                ms.back(), ms.size());
}

}  // namespace

int main() {
    char pattern[] = "/tmp/tavrel-bench-core-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    auto shell = std::make_shared<shell::headless::HeadlessShell>();
    NativeApp app = build_native_app();
    app.state->services().set_core_dir(fs::path(TAVREL_BUILD_DIR) / "standin-core");
    setup_app(shell, *app.state);
    auto& d = *app.dispatcher;

    std::printf("start_core against the stand-in core (call to answer, the core ready):\n");
    auto t = Steady::now();
    std::string first = call(d, "start_core", app.state);
    const double first_ms = ms_since(t);
    if (first.empty() || first[0] == '!') {
        std::fprintf(stderr, "start_core failed: %s\n", first.c_str());
        return 1;
    }
    std::printf("  %-44s %7.1f ms\n", "first start (writes the default file)", first_ms);
    call(d, "stop_core", app.state);

    std::vector<double> starts, restarts, stops;
    for (int i = 0; i < 10; ++i) {
        t = Steady::now();
        call(d, "start_core", app.state);
        starts.push_back(ms_since(t));
        t = Steady::now();
        call(d, "stop_core", app.state);
        stops.push_back(ms_since(t));
    }
    print_summary("start_core (file present)", starts);
    print_summary("stop_core", stops);
    call(d, "start_core", app.state);
    for (int i = 0; i < 5; ++i) {
        t = Steady::now();
        call(d, "restart_core", app.state);
        restarts.push_back(ms_since(t));
    }
    print_summary("restart_core (includes the 500 ms pause)", restarts);

    // Idle: the core runs, nothing calls; let start-up work settle first.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string core_pid = std::to_string(app.state->core().child_pid().value_or(0));
    const double window = 5.0;
    const double self_before = cpu_seconds("self"), core_before = cpu_seconds(core_pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double self_cpu = cpu_seconds("self") - self_before, core_cpu = cpu_seconds(core_pid) - core_before;
    std::printf("while the core runs idle (%.0f s):\n", window);
    std::printf("  native half: CPU %5.2f%% of one core, RSS %6.1f MiB (%zu task + %zu blocking threads)\n",
                100.0 * self_cpu / window, rss_kib("self") / 1024.0, utils::runtime_threads(), utils::blocking_threads());
    std::printf("  stand-in core: CPU %5.2f%% of one core, RSS %6.1f MiB\n", 100.0 * core_cpu / window,
                rss_kib(core_pid) / 1024.0);

    call(d, "stop_core", app.state);
    run_exit_cleanup(*app.state);
    utils::shutdown_runtime();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
