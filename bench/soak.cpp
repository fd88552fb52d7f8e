// Soak: the native half (tavrel-harness, with the stand-in core) under mixed commands, core
// restarts and settings writes at a steady rate, for a long time. Prints the native half's memory
// at the start and the end, the reply times (p50, p99, max) by kind of call, and by kind of call
// what the native half grew by from the end of the call before to the end of each call, summed (so
// the kinds add up to the whole run's growth, background work included): its live heap (glibc's
// bytes in allocated chunks, read from the harness) and its resident size. Every minute it prints
// both, so a growth that stops at a cap shows as such. A kind that leaves something behind shows a
// steady heap growth per call.
//
// The harness runs with glibc's per-thread caches off (tcache, fast bins), so its heap figure is
// what is live, not what threads keep for reuse; --cached leaves them on, as the application runs.
//
//   bench_soak                      30 minutes at 20 calls/s, a core restart every 10 s
//   bench_soak --seconds 120        another duration
//   bench_soak --short              a few seconds: the smoke run
//   bench_soak --rate 50            another rate (calls per second)
//   bench_soak --restart-every 2    a core restart every 2 s (300 restarts take about 12 minutes)
//   bench_soak --cached             the heap with the per-thread caches on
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

#include "../tests/support/files.hpp"
#include "../tests/support/harness_process.hpp"
#include "../tests/support/ports.hpp"
#include "../tests/support/proc_stats.hpp"
#include "../tests/support/standin_core.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The port is handed back before the core binds it. (An httplib::Server that never listened keeps its
// socket through stop(): the core then found both its ports taken and never came up.)
using tavrel::testing::free_port;
using tavrel::testing::HarnessOptions;
using tavrel::testing::HarnessProcess;
using tavrel::testing::kHarnessToken;
using tavrel::testing::rss_kib;
using tavrel::testing::StandinCoreFolder;
using tavrel::testing::write_text;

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
    double restart_every = 10;
    bool cached = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--short")
            seconds = 5;
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--rate" && i + 1 < argc)
            rate = std::atof(argv[++i]);
        else if (a == "--restart-every" && i + 1 < argc)
            restart_every = std::max(0.5, std::atof(argv[++i]));
        else if (a == "--cached")
            cached = true;
        else {
            std::fprintf(
                stderr,
                "usage: bench_soak [--short] [--seconds N] [--rate CALLS_PER_S] [--restart-every S] [--cached]\n");
            return 2;
        }
    }

    StandinCoreFolder core;
    std::vector<std::pair<std::string, std::string>> env;
    if (!cached) env.emplace_back("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0");
    HarnessProcess h(HarnessOptions{core.args(), env});
    if (h.port() <= 0) {
        std::fprintf(stderr, "bench_soak: the harness did not start\n");
        return 1;
    }
    write_text(h.data_dir() / "mihomo" / "config.yaml",
               "mixed-port: " + std::to_string(free_port()) +
                   "\nexternal-controller: 127.0.0.1:" + std::to_string(free_port()) + "\nsecret: soak\n");
    httplib::Client client = h.client();
    // One connection for all calls, as the page's fetches keep theirs: a call's reply is freed in
    // the harness before the next request on it is read, so the heap read after a call does not
    // depend on when another connection's thread gets round to freeing.
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // else every call waits out the harness's delayed acknowledgement
    const httplib::Headers auth = {{"Authorization", std::string("Bearer ") + kHarnessToken}};
    // The harness's live heap in bytes; -1 when it cannot be read.
    auto heap = [&]() -> long {
        auto res = client.Get("/test/heap", auth);
        if (!res || res->status != 200) return -1;
        const json j = json::parse(res->body, nullptr, false);
        return j.is_object() && j.contains("in_use") ? j["in_use"].get<long>() : -1;
    };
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
    const long rss_start = rss_kib(std::to_string(h.pid()));
    const long heap_start = heap();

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
        {"write", "patch_settings",
         [](int n) {
             return json{{"patch", {{"proxy", {{"mixed_port", 20000 + n % 20000}}}}}};
         }},
        {"read", "get_version", [](int) { return json::object(); }},
        {"read", "get_settings", [](int) { return json::object(); }},
        {"write", "patch_settings",
         [](int n) {
             return json{{"patch", {{"general", {{"log_retention_days", 1 + n % 30}}}}}};
         }},
        {"read", "get_core_status", [](int) { return json::object(); }},
        {"read", "get_config_content", [](int) { return json::object(); }},
        {"read", "check_core_alive", [](int) { return json::object(); }},
    };

    std::map<std::string, std::vector<double>> times;
    std::map<std::string, int> failures;
    std::map<std::string, long> growth;
    std::map<std::string, long> heap_growth;
    const std::string pid = std::to_string(h.pid());
    const auto period = std::chrono::duration<double>(1.0 / rate);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next = start;
    long n = 0;
    auto last_restart = start;
    auto next_minute = start + std::chrono::minutes(1);
    long rss_before = rss_kib(pid);
    long heap_before = heap();
    while (Clock::now() < end) {
        std::string label;
        std::pair<double, bool> r;
        // A core restart every so often (and once in a short run).
        if (Clock::now() - last_restart >= std::chrono::duration<double>(restart_every) ||
            (n == rate * 2 && seconds < 20)) {
            label = "restart";
            r = call("restart_core", json::object());
            last_restart = Clock::now();
        } else {
            const Kind& k = round[static_cast<std::size_t>(n) % round.size()];
            label = k.label;
            r = call(k.cmd, k.args(static_cast<int>(n)));
        }
        const long rss_now = rss_kib(pid);
        const long heap_now = heap();
        const long rss_grew = rss_now - rss_before;
        const long heap_grew = heap_now - heap_before;
        rss_before = rss_now;
        heap_before = heap_now;
        heap_growth[label] += heap_grew;
        heap_growth["all"] += heap_grew;
        growth[label] += rss_grew;
        growth["all"] += rss_grew;
        times[label].push_back(r.first);
        times["all"].push_back(r.first);
        if (!r.second) {
            if (failures[label]++ == 0)
                std::fprintf(stderr, "bench_soak: first failed %s: %s\n", label.c_str(), last_error.c_str());
            ++failures["all"];
        }
        ++n;
        if (Clock::now() >= next_minute) {
            fmt::print("{:5.0f} s: live heap {:8.1f} KiB  resident {:6} KiB  restarts {}\n",
                       std::chrono::duration<double>(Clock::now() - start).count(), heap_before / 1024.0, rss_before,
                       times["restart"].size());
            std::fflush(stdout);
            next_minute += std::chrono::minutes(1);
        }
        next += std::chrono::duration_cast<Clock::duration>(period);
        std::this_thread::sleep_until(next);
    }
    const long rss_end = rss_kib(std::to_string(h.pid()));
    const long heap_end = heap();

    fmt::print("soak: {:.0f} s at {:.0f} calls/s, {} calls, a restart every {:.1f} s; thread caches {}\n", seconds,
               rate, n, restart_every, cached ? "on" : "off");
    fmt::print("native half memory (VmRSS): start {} KiB, end {} KiB ({:+} KiB)\n", rss_start, rss_end,
               rss_end - rss_start);
    fmt::print("native half live heap: start {:.1f} KiB, end {:.1f} KiB ({:+.1f} KiB)\n", heap_start / 1024.0,
               heap_end / 1024.0, (heap_end - heap_start) / 1024.0);
    for (const auto& [label, v] : times) {
        fmt::print(
            "{:>8}: {:6} calls  p50 {:7.2f} ms  p99 {:7.2f} ms  max {:7.2f} ms  failed {}  heap {:+.1f} KiB "
            "({:+.3f} KiB per call)  resident {:+} KiB ({:+.2f} KiB per call)\n",
            label, v.size(), percentile(v, 0.5), percentile(v, 0.99),
            v.empty() ? 0 : *std::max_element(v.begin(), v.end()), failures[label], heap_growth[label] / 1024.0,
            v.empty() ? 0.0 : static_cast<double>(heap_growth[label]) / 1024.0 / static_cast<double>(v.size()),
            growth[label], v.empty() ? 0.0 : static_cast<double>(growth[label]) / static_cast<double>(v.size()));
    }

    h.terminate();
    return 0;
}
