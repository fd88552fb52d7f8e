// Prints what a page call costs: in process (the dispatcher alone, ns per call, for an inline
// command, a task command on the shared runtime and the argument reading of a task on the calling
// thread) and through the loopback harness (HTTP /invoke round trip, µs per call).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "../tests/support/harness_process.hpp"
#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "lib.hpp"
#include "state/app_state.hpp"
#include "utils/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using nlohmann::json;
using namespace tavrel;
using tavrel::testing::HarnessOptions;
using tavrel::testing::HarnessProcess;
using tavrel::testing::kHarnessToken;

double ns_per(Steady::time_point start, long n) {
    return std::chrono::duration<double, std::nano>(Steady::now() - start).count() / static_cast<double>(n);
}

// Calls `name` n times, one after the other, each waiting for its answer.
double round_trip_ns(commands::Dispatcher& d, const std::string& name, const json& args,
                     const std::shared_ptr<state::AppState>& st, long n) {
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    auto reply = [&](bool, std::string) {
        std::lock_guard lock(m);
        answered = true;
        cv.notify_one();
    };
    const auto start = Steady::now();
    for (long i = 0; i < n; ++i) {
        answered = false;
        commands::Call call{name, args, reply, st};
        if (!d.invoke_handler(call)) return -1;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return answered; });
    }
    return ns_per(start, n);
}

void in_process() {
    auto st = state::make_app_state();
    auto registry = build_command_registry();
    commands::Dispatcher pooled(registry);
    commands::Dispatcher on_caller(registry, [](std::function<void()> task) { task(); });

    round_trip_ns(pooled, "get_traffic_stats", json::object(), st, 2000);  // warm the pool
    std::printf("in process (dispatcher round trip):\n");
    std::printf("  inline get_version                   %8.0f ns/call\n",
                round_trip_ns(pooled, "get_version", json::object(), st, 1000000));
    std::printf("  task get_traffic_stats, shared pool  %8.0f ns/call\n",
                round_trip_ns(pooled, "get_traffic_stats", json::object(), st, 200000));
    std::printf("  task get_traffic_stats, caller       %8.0f ns/call\n",
                round_trip_ns(on_caller, "get_traffic_stats", json::object(), st, 1000000));

    // Argument reading: three typed arguments read and checked before the handler runs.
    std::vector<commands::CommandSpec> table = {
        {"probe",
         commands::Mode::Task,
         {commands::param::text("name"), commands::param::opt_text("url"), commands::param::opt_u32("timeout")}}};
    auto probe = std::make_shared<commands::CommandRegistry>(table);
    probe->add("probe", [](const commands::Args& a) -> commands::HandlerResult {
        return nlohmann::ordered_json(a.get<std::string>("name").size());
    });
    commands::Dispatcher probe_d(probe, [](std::function<void()> task) { task(); });
    const json args = {{"name", "香港 01"}, {"url", "http://www.gstatic.com/generate_204"}, {"timeout", 5000}};
    std::printf("  task with 3 arguments, caller        %8.0f ns/call\n",
                round_trip_ns(probe_d, "probe", args, st, 1000000));
    utils::shutdown_runtime();
}

int through_harness() {
    HarnessOptions options;
    options.discard_stderr = true;
    HarnessProcess harness(std::move(options));
    if (harness.port() <= 0) {
        std::fprintf(stderr, "the harness did not report its port (build the tavrel-harness target first)\n");
        return 1;
    }

    httplib::Client client = harness.client();
    // A new connection per call: the bridge closes kept-alive connections after a few requests.
    client.set_keep_alive(false);
    const httplib::Headers headers = {{"Authorization", std::string("Bearer ") + kHarnessToken}};
    auto measure = [&](const char* cmd, int n) {
        const std::string body = json{{"cmd", cmd}, {"args", json::object()}}.dump();
        const auto start = Steady::now();
        for (int i = 0; i < n; ++i) {
            auto res = client.Post("/invoke", headers, body, "application/json");
            if (!res || res->status != 200) return -1.0;
        }
        return ns_per(start, n) / 1000.0;
    };
    measure("get_version", 200);  // warm up
    std::printf("through the harness (HTTP /invoke, a connection per call):\n");
    std::printf("  inline get_version                   %8.1f µs/call\n", measure("get_version", 2000));
    std::printf("  task get_traffic_stats               %8.1f µs/call\n", measure("get_traffic_stats", 2000));

    harness.terminate();
    return 0;
}

}  // namespace

int main() {
    in_process();
    return through_harness();
}
