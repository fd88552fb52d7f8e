// Prints what building and writing the core configuration costs: the record from settings (with
// its two port probes), merging a large subscription, writing runtime.yaml, and how quickly a
// hostile subscription (deep nesting, an alias bomb) is refused.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app_info.hpp"
#include "config/mihomo.hpp"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace tavrel;
using namespace tavrel::config;

double ms_since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// A subscription of `n` nodes with quoted passwords, three groups over all of them and 2000 rules.
std::string big_subscription(int n) {
    std::string s = "proxies:\n";
    for (int i = 0; i < n; ++i)
        s += fmt::format(
            "  - {{name: \"{}\", type: ss, server: node{}.example.net, port: {}, cipher: aes-128-gcm, "
            "password: \"{:08}\", udp: true}}\n",
            i, i, 10000 + i % 50000, i);
    s += "proxy-groups:\n";
    for (const char* g : {"Auto", "Select", "Fallback"}) {
        s += fmt::format("  - name: {}\n    type: select\n    proxies:\n", g);
        for (int i = 0; i < n; ++i) s += fmt::format("      - \"{}\"\n", i);
    }
    s += "rules:\n";
    for (int i = 0; i < 2000; ++i) s += fmt::format("  - DOMAIN-SUFFIX,site{}.example,Auto\n", i);
    s += "  - MATCH,Auto\n";
    return s;
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / fmt::format("tavrel-bench-mihomo-{}", ::getpid());
    const tavrel::Folders folders{dir / tavrel::kAppIdentifier, std::nullopt};

    constexpr int kBuilds = 200;
    auto t = Steady::now();
    MihomoConfig base;
    for (int i = 0; i < kBuilds; ++i) base = MihomoConfig::from_settings(UserSettings{}, folders);
    std::printf("from_settings (two port probes, secret file read): %.3f ms per build\n", ms_since(t) / kBuilds);

    for (int nodes : {1000, 5000}) {
        const std::string sub = big_subscription(nodes);
        t = Steady::now();
        auto merged = merge_subscription(base, sub);
        const double merge_ms = ms_since(t);
        if (!merged.ok()) {
            std::printf("merge failed: %s\n", merged.error().display().c_str());
            return 1;
        }
        t = Steady::now();
        auto saved = save_mihomo_config(dir / "runtime.yaml", merged.value(), folders);
        const double save_ms = ms_since(t);
        if (!saved.ok()) {
            std::printf("save failed: %s\n", saved.error().display().c_str());
            return 1;
        }
        std::printf("subscription of %d nodes (%.1f MiB): merge %.1f ms, write runtime.yaml %.1f ms (%.1f MiB)\n",
                    nodes, sub.size() / 1048576.0, merge_ms, save_ms, fs::file_size(dir / "runtime.yaml") / 1048576.0);
    }

    std::string deep = "proxies:\n  - ";
    deep.append(1'000'000, '[');
    deep.append(1'000'000, ']');
    t = Steady::now();
    auto refused_deep = merge_subscription(base, deep);
    std::printf("1,000,000 nested brackets refused in %.3f ms: %s\n", ms_since(t),
                refused_deep.ok() ? "ACCEPTED" : refused_deep.error().display().c_str());

    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'i'; ++c)
        bomb += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", c, c,
                            fmt::arg("p", std::string(1, static_cast<char>(c - 1))));
    t = Steady::now();
    auto refused_bomb = merge_subscription(base, bomb);
    std::printf("alias bomb (10^9 nodes if expanded) refused in %.3f ms: %s\n", ms_since(t),
                refused_bomb.ok() ? "ACCEPTED" : refused_bomb.error().display().c_str());

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
