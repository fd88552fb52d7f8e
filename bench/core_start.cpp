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

#include "../tests/support/command_call.hpp"
#include "../tests/support/proc_stats.hpp"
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
using tavrel::testing::call_and_wait;
using tavrel::testing::cpu_seconds;
using tavrel::testing::rss_kib;

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

// The samples come in by value, so sorting leaves the caller's list in run order. The list must
// hold at least one sample, because front, back and the middle index all read an element. With an
// even count the median is the upper of the two middle values: ten runs give ms[5], the sixth
// smallest.
void print_summary(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("  %-44s min %7.1f  median %7.1f  max %7.1f ms  (%zu runs)\n", what, ms.front(), ms[ms.size() / 2],
                ms.back(), ms.size());
}

}  // namespace

int main() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array, and the
    // path is read from it only afterwards.
    char pattern[] = "/tmp/tavrel-bench-core-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    // Set before the app is built, so that whatever looks up these variables from here on lands in
    // the temp folder and not in the user's own data and config.
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    auto shell = std::make_shared<shell::headless::HeadlessShell>();
    NativeApp app = build_native_app();
    app.state->services().set_core_dir(fs::path(TAVREL_BUILD_DIR) / "standin-core");
    setup_app(shell, *app.state);
    auto& d = *app.dispatcher;

    std::printf("start_core against the stand-in core (call to answer, the core ready):\n");
    auto t = Steady::now();
    std::string first = call_and_wait(d, "start_core", app.state);
    const double first_ms = ms_since(t);
    // An empty answer or one that starts with '!' counts as a failed call; the text goes to stderr
    // as it came.
    if (first.empty() || first[0] == '!') {
        std::fprintf(stderr, "start_core failed: %s\n", first.c_str());
        return 1;
    }
    std::printf("  %-44s %7.1f ms\n", "first start (writes the default file)", first_ms);
    // The first start is kept out of the samples below; stopping here lets the loop begin with no
    // core running.
    call_and_wait(d, "stop_core", app.state);

    std::vector<double> starts, restarts, stops;
    for (int i = 0; i < 10; ++i) {
        t = Steady::now();
        call_and_wait(d, "start_core", app.state);
        starts.push_back(ms_since(t));
        t = Steady::now();
        call_and_wait(d, "stop_core", app.state);
        stops.push_back(ms_since(t));
    }
    print_summary("start_core (file present)", starts);
    print_summary("stop_core", stops);
    // The loop above ends with a stop, so the core has to be brought up again before restarts can
    // be timed.
    call_and_wait(d, "start_core", app.state);
    for (int i = 0; i < 5; ++i) {
        t = Steady::now();
        call_and_wait(d, "restart_core", app.state);
        restarts.push_back(ms_since(t));
    }
    print_summary("restart_core (includes the 500 ms pause)", restarts);

    // Idle: the core runs, nothing calls; let start-up work settle first.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Read after the last restart, so that both CPU readings below concern the process that is
    // running now.
    const std::string core_pid = std::to_string(app.state->core().child_pid().value_or(0));
    const double window = 5.0;
    // CPU time is a running total, so the cost of idling is the difference between two readings
    // around the sleep. For example, 0.05 s used in the 5 s window prints as 1.00% of one core;
    // several busy threads could bring it above 100%.
    const double self_before = cpu_seconds("self"), core_before = cpu_seconds(core_pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double self_cpu = cpu_seconds("self") - self_before, core_cpu = cpu_seconds(core_pid) - core_before;
    std::printf("while the core runs idle (%.0f s):\n", window);
    std::printf("  native half: CPU %5.2f%% of one core, RSS %6.1f MiB (%zu task + %zu blocking threads)\n",
                100.0 * self_cpu / window, rss_kib("self") / 1024.0, utils::runtime_threads(),
                utils::blocking_threads());
    std::printf("  stand-in core: CPU %5.2f%% of one core, RSS %6.1f MiB\n", 100.0 * core_cpu / window,
                rss_kib(core_pid) / 1024.0);

    // The order matters: the stop command still needs the dispatcher and the runtime, so the
    // runtime goes down after it. The folder is removed last, when the core and the runtime no
    // longer use it, and the error code keeps a failed removal from throwing.
    call_and_wait(d, "stop_core", app.state);
    run_exit_cleanup(*app.state);
    utils::shutdown_runtime();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
