// What a core restart leaves behind in the native half, at two levels:
//  - the core manager alone: it starts the mihomo stand-in, then replaces it again and again (a
//    stop and a start, with a fresh controller client each time, as the restart command does);
//  - the whole application in this process (context, dispatcher, logger writing its files, the
//    status and traffic emitters, the headless shell taking the events): the page's commands
//    restart_core, and stop_core then start_core, with the traffic feed switched off and on again
//    around each restart as the page does; once on a configuration file of its own, once with a
//    subscription, where every start writes the runtime file from it and the settings.
// After each block of restarts it prints the open file descriptors, the threads and the heap in
// use, and at the end the heap per restart from the first block on. A restart that leaves
// nothing behind keeps all three flat after the first block.
//
// The heap is glibc's count of bytes in allocated chunks (mallinfo2). Left alone, that count also
// holds the chunks each thread keeps for reuse (tcache, fast bins); these fill up over the first
// few hundred restarts, up to a cap, and looked like a growth of about 1 KiB per restart. So the
// benchmark runs itself again with those caches off (GLIBC_TUNABLES), and the figure is the live
// heap alone; --cached keeps them, to compare. A step now and then is a pool thread's first job (its
// glibc, curl and OpenSSL per-thread state), which the pool's size bounds.
//
//   bench_core_restarts [RESTARTS] [--manager | --app | --subscription] [--cached] [--record] [--held]
//   RESTARTS: default 300 per level, in blocks of RESTARTS/10. --manager, --app, --subscription:
//   that level only. --record: the headless shell keeps its record of the last 4096 events, as the
//   harness did (it fills up over the restarts, about 1 KiB each, to its cap).
//   --held ends the process right after the last restart, without any tear-down, so that a heap
//   profiler (heaptrack) lists what the restarts still hold as "leaked", by call site.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/command_call.hpp"
#include "../tests/support/ports.hpp"
#include "../tests/support/standin_core.hpp"
#include "../tests/support/temp_env.hpp"
#include "core/manager.hpp"
#include "lib.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "system/services.hpp"

namespace {

namespace fs = std::filesystem;

// The per-thread caches off: every freed chunk goes back to its arena at once.
constexpr const char* kNoCaches = "glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0";

int entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

double heap_kib() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / 1024.0;
}

// Prints a block's line; returns the heap in use.
double report(const char* when, int restarts) {
    // Reader threads of killed cores end on their own just after the kill; give them a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const struct mallinfo2 m = mallinfo2();
    const double heap = heap_kib();
    std::printf("%-14s %5d restarts: fds %4d  threads %3d  heap in use %8.1f KiB  arena %8.1f KiB\n", when, restarts,
                entries("/proc/self/fd"), entries("/proc/self/task"), heap,
                static_cast<double>(m.arena + m.hblkhd) / 1024.0);
    std::fflush(stdout);
    return heap;
}

// Runs `restart` `restarts` times, reporting every block; prints the heap per restart after the
// first block (which fills one-off things: pool threads, the log file, first-use tables).
int run_level(const char* level, int restarts, bool held, const std::function<bool()>& restart) {
    std::printf("%s\n", level);
    report("after start", 0);
    const int block = std::max(1, restarts / 10);
    int failed = 0;
    double first = 0;
    for (int i = 1; i <= restarts; ++i) {
        if (!restart()) ++failed;
        if (i % block == 0 || i == restarts) {
            const double heap = report(i == block ? "first block" : "", i);
            if (i == block) first = heap;
            if (i == restarts && restarts > block)
                std::printf("%s: heap %+.3f KiB per restart after the first block; failed restarts: %d\n", level,
                            (heap - first) / static_cast<double>(restarts - block), failed);
        }
    }
    if (held) std::_Exit(0);
    std::fflush(stdout);
    return failed;
}

std::string write_core_config(const fs::path& config, const std::string& secret) {
    fs::create_directories(config.parent_path());
    const int controller = tavrel::testing::free_port();
    std::ofstream(config) << "mixed-port: " << tavrel::testing::free_port()
                          << "\nexternal-controller: 127.0.0.1:" << controller
                          << (secret.empty() ? "" : "\nsecret: " + secret) << "\nrules: [\"MATCH,DIRECT\"]\n";
    return "http://127.0.0.1:" + std::to_string(controller);
}

void manager_level(const fs::path& core, int restarts, bool held) {
    tavrel::testing::TempDir dir("tavrel-restarts");
    const fs::path config = dir.path() / "mihomo" / "config.yaml";
    const std::string url = write_core_config(config, "");

    auto shell = std::make_shared<tavrel::shell::headless::HeadlessShell>();
    auto handle = std::make_shared<tavrel::shell::AppHandleCell>();
    handle->set(tavrel::shell::AppHandle(shell));
    tavrel::core::CoreManager manager(handle);

    manager.update_api_client(url, std::nullopt);
    if (auto started = manager.start_core_process(core, config); !started.ok()) {
        std::printf("bench_core_restarts: the stand-in did not start: %s\n", started.error().display().c_str());
        return;
    }
    run_level("core manager (stop and start)", restarts, held, [&] {
        manager.update_api_client(url, std::nullopt);
        return manager.start_core_process(core, config).ok();  // stops the running one first
    });
    manager.shutdown();
    report("after shutdown", restarts);
}

void app_level(int restarts, bool held, bool subscription, bool record) {
    using tavrel::testing::call_and_wait;
    tavrel::testing::TempDir dir("tavrel-app-restarts");
    tavrel::testing::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
    tavrel::testing::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
    // The desktop's proxy settings are never touched: GSettings writes go to a key file.
    tavrel::testing::ScopedEnv gsettings("GSETTINGS_BACKEND", "keyfile");
    tavrel::testing::StandinCoreFolder core_dir;
    const fs::path data_dir = dir.path() / "data" / "com.core.Tavrel";
    write_core_config(data_dir / "mihomo" / "config.yaml", "bench");
    if (subscription) {
        std::ofstream(data_dir / "sub.yaml")
            << "mixed-port: 0\nproxies:\n"
               "  - {name: HK, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: \"0123\"}\n"
               "proxy-groups:\n  - {name: auto, type: url-test, proxies: [HK], url: 'http://127.0.0.1/', "
               "interval: 300}\nrules:\n  - MATCH,auto\n";
    }

    tavrel::NativeApp app = tavrel::build_native_app();
    app.state->services().set_core_dir(core_dir.path());
    // Like the windowed shell (and the harness), it hands events on and keeps no record of them.
    auto shell = std::make_shared<tavrel::shell::headless::HeadlessShell>(
        record ? tavrel::shell::headless::HeadlessShell::kRecordLimit : 0);
    tavrel::setup_app(shell, *app.state);
    auto& d = *app.dispatcher;
    auto ok = [](const std::string& answer) { return !answer.empty() && answer.front() != '!'; };
    if (subscription) {
        // The runtime file takes its ports from the settings: free ones, not the default range.
        const nlohmann::json ports = {
            {"patch",
             {{"proxy",
               {{"mixed_port", tavrel::testing::free_port()}, {"controller_port", tavrel::testing::free_port()}}}}}};
        if (const std::string patched = call_and_wait(d, "patch_settings", app.state, ports); !ok(patched)) {
            std::printf("bench_core_restarts: patch_settings failed: %s\n", patched.c_str());
            return;
        }
    }
    if (const std::string started = call_and_wait(d, "start_core", app.state); !ok(started)) {
        std::printf("bench_core_restarts: start_core failed: %s\n", started.c_str());
        return;
    }
    (void)call_and_wait(d, "start_traffic_events", app.state);

    int n = 0;
    run_level(subscription ? "application with a subscription (page commands, runtime file written)"
                           : "application (page commands)",
              restarts, held, [&] {
                  // Every other restart the page's restart_core, the others its stop_core then start_core;
                  // the traffic feed is given up before and taken again after, as the page does.
                  (void)call_and_wait(d, "stop_traffic_events", app.state);
                  bool good = false;
                  if (n++ % 2 == 0) {
                      good = ok(call_and_wait(d, "restart_core", app.state));
                  } else {
                      good =
                          ok(call_and_wait(d, "stop_core", app.state)) && ok(call_and_wait(d, "start_core", app.state));
                  }
                  (void)call_and_wait(d, "get_core_status", app.state);
                  (void)call_and_wait(d, "start_traffic_events", app.state);
                  return good;
              });
    (void)tavrel::run_exit_cleanup(*app.state);
    report("after cleanup", restarts);
}

}  // namespace

int main(int argc, char** argv) {
    int restarts = 300;
    bool held = false, cached = false, record = false, manager = true, application = true, subscription = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--held")
            held = true;
        else if (a == "--cached")
            cached = true;
        else if (a == "--record")
            record = true;
        else if (a == "--manager")
            application = subscription = false;
        else if (a == "--app")
            manager = subscription = false;
        else if (a == "--subscription")
            manager = application = false;
        else if (std::atoi(a.c_str()) > 0)
            restarts = std::atoi(a.c_str());
        else {
            std::fprintf(
                stderr,
                "usage: bench_core_restarts [RESTARTS] [--manager | --app | --subscription] [--cached] [--record] "
                "[--held]\n");
            return 2;
        }
    }
    // Once more with the caches off, unless asked to keep them or already done. Not under a heap
    // profiler (--held), which sees every allocation anyway.
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (!cached && !held && (tunables == nullptr || std::strstr(tunables, "tcache_count") == nullptr)) {
        setenv("GLIBC_TUNABLES", kNoCaches, 1);
        execv("/proc/self/exe", argv);
        std::perror("bench_core_restarts: cannot run itself again");  // goes on with the caches
    }
    std::printf("thread caches %s\n", std::getenv("GLIBC_TUNABLES") != nullptr &&
                                              std::strstr(std::getenv("GLIBC_TUNABLES"), "tcache_count") != nullptr
                                          ? "off: the heap is what is live"
                                          : "on: the heap includes what threads keep for reuse");

    const fs::path core = tavrel::testing::standin_core_path();
    if (!fs::exists(core)) {
        std::printf("bench_core_restarts: %s is not built\n", core.c_str());
        return 0;
    }
    if (manager) manager_level(core, restarts, held && !application && !subscription);
    if (application) app_level(restarts, held && !subscription, false, record);
    if (subscription) app_level(restarts, held, true, record);
    return 0;
}
