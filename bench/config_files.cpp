// Prints what the configuration commands cost on large subscriptions: grouping the nodes by
// country, and rebuilding runtime.yaml (read, settings, custom rules, write) for 1,000 and 10,000
// nodes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "commands/config_files.hpp"
#include "config/config_files_lock.hpp"
#include "config/runtime_config.hpp"
#include "utils/fs.hpp"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace tavrel;

double ms_since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// `n` nodes with names as panels write them (flags, Chinese and English places, plain numbers),
// two groups over all of them and 2000 rules.
std::string subscription(int n) {
    // Both tables are indexed by the node number, so each place gets a tenth of the nodes: 100 of
    // 1,000. Since 5 divides 10, a given place always comes with the same type.
    static const char* places[] = {"🇭🇰 香港", "🇯🇵 Japan", "🇺🇸 美国 洛杉矶", "Singapore", "🇩🇪 Germany",
                                   "台湾",    "HongKong", "Los Angeles",    "剩余流量",  "KR"};
    static const char* types[] = {"ss", "vmess", "trojan", "vless", "hysteria2"};
    std::string s = "proxies:\n";
    // The number makes each name unique, and doubled braces print as single ones. Node 7 becomes
    // "Los Angeles 00007", type trojan, port 10007, password "00000007". The modulo keeps ports
    // within 10000 to 59999.
    for (int i = 0; i < n; ++i)
        s += fmt::format(
            "  - {{name: \"{} {:05}\", type: {}, server: node{}.example.net, port: {}, password: \"{:08}\"}}\n",
            places[i % 10], i, types[i % 5], i, 10000 + i % 50000, i);
    s += "proxy-groups:\n";
    for (const char* g : {"Auto", "Select"}) {
        s += fmt::format("  - name: {}\n    type: select\n    proxies:\n", g);
        // Groups refer to nodes by name, so this must build exactly the same text as the node loop
        // above; change both together.
        for (int i = 0; i < n; ++i) s += fmt::format("      - \"{} {:05}\"\n", places[i % 10], i);
    }
    s += "rules:\n";
    for (int i = 0; i < 2000; ++i) s += fmt::format("  - DOMAIN-SUFFIX,site{}.example,Auto\n", i);
    // Rules are tried from the top and MATCH takes whatever is left, so it has to stay last.
    s += "  - MATCH,Auto\n";
    return s;
}

}  // namespace

int main() {
    // The process id in the name keeps benchmarks running at the same time out of each other's
    // files.
    const fs::path dir = fs::temp_directory_path() / fmt::format("tavrel-bench-config-{}", ::getpid());
    fs::create_directories(dir);
    (void)utils::write_file_atomic(
        dir / config::kCustomRulesFile,
        R"({"prepend":["DOMAIN,a.example,DIRECT"],"append":["DOMAIN,b.example,DIRECT"],"delete":["site1"]})");
    config::UserSettings settings;
    settings.tun.enable = true;

    for (int nodes : {1000, 10000}) {
        const std::string sub = subscription(nodes);
        // Large inputs get fewer repeats to limit the total time. The printed figures are means
        // over these runs, not medians.
        const int runs = nodes >= 10000 ? 5 : 20;

        auto t = Steady::now();
        std::size_t countries = 0;
        for (int i = 0; i < runs; ++i) {
            // The answer as the command writes it, not only the grouping.
            countries =
                tavrel::utils::json::to_ordered_json(commands::group_nodes_by_country(sub).value())["countries"].size();
        }
        // The elapsed time is read while the arguments are evaluated, so the printing itself is
        // not counted.
        std::printf("get_nodes_grouped_by_country, %5d nodes (%zu countries): %8.2f ms per call\n", nodes, countries,
                    ms_since(t) / runs);

        (void)utils::write_file_atomic(dir / config::kSubscriptionFile, sub);
        // One object serves all builds of this size. It is created, and the subscription written,
        // before the clock restarts, so neither is part of the figure.
        config::ConfigFiles files;
        t = Steady::now();
        for (int i = 0; i < runs; ++i) {
            // Every build is checked, because a failed one would make the mean meaningless; the
            // first failure ends the program with status 1.
            if (auto built = config::build_runtime_config(files, dir, settings); !built.ok()) {
                std::printf("build failed: %s\n", built.error().c_str());
                return 1;
            }
        }
        std::printf("runtime rebuild (TUN on, custom rules), %5d nodes: %8.2f ms per build, %zu KiB written\n", nodes,
                    ms_since(t) / runs,
                    static_cast<std::size_t>(fs::file_size(dir / config::kRuntimeConfigFile) / 1024));
    }
    // With an error code passed in, a failed removal does not throw, and the benchmark still ends
    // with status 0.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
