// Prints the logger's throughput (records written per second, one thread and four) and what a
// statement below the filter costs, with a level-only filter and with target directives.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "utils/logger.hpp"

namespace fs = std::filesystem;
using namespace tavrel::utils;
using Steady = std::chrono::steady_clock;

namespace {

double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// Starts the logger afresh for one measurement, logging into `dir` at level Info. The environment
// variable is settled before init_logger runs; a null filter removes it, so that neither the
// user's shell nor an earlier measurement leaves its directives behind. Returns false after
// printing the reason.
bool start_logger(const fs::path& dir, const char* filter) {
    reset_logger_for_tests();
    if (filter)
        setenv(kLogFilterVariable, filter, 1);
    else
        unsetenv(kLogFilterVariable);
    auto r = init_logger(LoggerConfig{LogLevel::Info, dir});
    if (!r.ok()) {
        std::fprintf(stderr, "init_logger failed: %s\n", to_app_error(r.error()).display().c_str());
        return false;
    }
    return true;
}

// Each record formats its message and carries three fields, so the measured throughput includes
// that work and not just the writing.
void write_lines(int count, int thread) {
    for (int i = 0; i < count; ++i) {
        TLOG_INFO("brimvale_lib::core::manager", fmt::format("Core health check passed (attempt {})", i),
                  {{"port", 9090}, {"thread", thread}, {"path", "/home/user/.local/share/com.core.Tavrel/mihomo"}});
    }
}

// Mean cost of one statement, with the loop's own overhead included: 0.2 s for 100,000,000
// iterations comes out as 2 ns.
double filtered_ns(long iterations) {
    const auto start = Steady::now();
    for (long i = 0; i < iterations; ++i) {
        TLOG_DEBUG("brimvale_lib::tray", fmt::format("never formatted {}", i), {{"i", i}});
    }
    return seconds_since(start) * 1e9 / static_cast<double>(iterations);
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "tavrel-bench-log-XXXXXX").string();
    // mkdtemp fills in the X's inside the string's own buffer, so `dir` can be made only after
    // this call.
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path dir = pattern;

    constexpr int kLines = 300000;
    if (!start_logger(dir, nullptr)) return 1;
    auto start = Steady::now();
    // std::clock adds up the CPU time of all threads in the process, so any work the logger does
    // on another thread is counted too.
    const std::clock_t cpu_start = std::clock();
    write_lines(kLines, 0);
    double elapsed = seconds_since(start);
    // CPU time, user and system, is steadier than wall time on a busy machine.
    const double cpu_us = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC * 1e6 / kLines;
    // Summed before the next start_logger, while the folder holds only the output of the
    // single-threaded run.
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::directory_iterator(dir)) bytes += e.file_size();
    std::printf(
        "logger, 1 thread : %d records in %.3f s = %.0f records/s, %.2f us CPU per record "
        "(%.0f bytes per line on disk)\n",
        kLines, elapsed, kLines / elapsed, cpu_us, static_cast<double>(bytes) / (kLines + 1));

    constexpr int kThreads = 4;
    if (!start_logger(dir, nullptr)) return 1;
    start = Steady::now();
    std::vector<std::thread> threads;
    // Each thread writes 300000 / 4 = 75000 records, so the total equals the single-threaded run.
    // kLines must stay divisible by kThreads, or the printed count would be higher than what was
    // written.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(write_lines, kLines / kThreads, t);
    for (auto& t : threads) t.join();
    elapsed = seconds_since(start);
    std::printf("logger, %d threads: %d records in %.3f s = %.0f records/s\n", kThreads, kLines, elapsed,
                kLines / elapsed);

    constexpr long kFiltered = 100000000;
    std::printf("filtered-out statement, level filter      : %.2f ns\n", filtered_ns(kFiltered));
    // The statement's target, brimvale_lib::tray, matches neither named target, so the plain info
    // level applies and debug stays off.
    if (!start_logger(dir, "info,brimvale_lib::config=debug,mihomo=warn")) return 1;
    // A tenth of the iterations is enough here, and the figure stays comparable because it is per
    // statement.
    std::printf("filtered-out statement, 3 target directives: %.2f ns\n", filtered_ns(kFiltered / 10));
    if (!start_logger(dir, "")) return 1;
    std::printf("filtered-out statement, nothing enabled    : %.2f ns\n", filtered_ns(kFiltered));

    // The logger lets go of its state before the folder it writes to is deleted.
    reset_logger_for_tests();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
