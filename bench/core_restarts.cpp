// What a core restart leaves behind in the native half: the core manager starts the mihomo
// stand-in, then replaces it again and again (a stop and a start, with a fresh controller client
// each time, as the restart command does), and prints after each block of restarts the open file
// descriptors, the threads and the heap in use (mallinfo2) of this process. A restart that leaves
// nothing behind keeps all three flat after the first block.
//
//   bench_core_restarts [RESTARTS] [--held]   default 200, in blocks of 20; --held ends the
//   process right after the last restart, without any tear-down, so that a heap profiler
//   (heaptrack) lists what the restarts still hold as "leaked", by call site
#include <dirent.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../tests/support/ports.hpp"
#include "../tests/support/standin_core.hpp"
#include "core/manager.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/shell.hpp"

namespace {

namespace fs = std::filesystem;

int entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

void report(const char* when, int restarts) {
    // Reader threads of killed cores end on their own just after the kill; give them a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const struct mallinfo2 m = mallinfo2();
    std::printf("%-14s %5d restarts: fds %4d  threads %3d  heap in use %8.1f KiB  arena %8.1f KiB\n", when, restarts,
                entries("/proc/self/fd"), entries("/proc/self/task"), static_cast<double>(m.uordblks) / 1024.0,
                static_cast<double>(m.arena + m.hblkhd) / 1024.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int restarts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const bool held = argc > 2 && std::string(argv[2]) == "--held";
    const fs::path core = tavrel::testing::standin_core_path();
    if (!fs::exists(core)) {
        std::printf("bench_core_restarts: %s is not built\n", core.c_str());
        return 0;
    }
    tavrel::testing::TempDir dir("tavrel-restarts");
    const fs::path config = dir.path() / "mihomo" / "config.yaml";
    fs::create_directories(config.parent_path());
    const int controller = tavrel::testing::free_port();
    std::ofstream(config) << "mixed-port: " << tavrel::testing::free_port()
                          << "\nexternal-controller: 127.0.0.1:" << controller << "\nrules: [\"MATCH,DIRECT\"]\n";

    auto shell = std::make_shared<tavrel::shell::headless::HeadlessShell>();
    auto handle = std::make_shared<tavrel::shell::AppHandleCell>();
    handle->set(tavrel::shell::AppHandle(shell));
    tavrel::core::CoreManager manager(handle);
    const std::string url = "http://127.0.0.1:" + std::to_string(controller);

    manager.update_api_client(url, std::nullopt);
    if (auto started = manager.start_core_process(core, config); !started.ok()) {
        std::printf("bench_core_restarts: the stand-in did not start: %s\n", started.error().display().c_str());
        return 0;
    }
    report("after start", 0);
    int failed = 0;
    for (int i = 1; i <= restarts; ++i) {
        manager.update_api_client(url, std::nullopt);
        if (!manager.start_core_process(core, config).ok()) ++failed;  // stops the running one first
        if (i % 20 == 0 || i == restarts) report(i == 20 ? "first block" : "", i);
    }
    if (held) std::_Exit(0);
    manager.shutdown();
    report("after shutdown", restarts);
    std::printf("failed restarts: %d\n", failed);
    return 0;
}
