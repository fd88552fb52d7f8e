// Prints what building and writing the core configuration costs: the record from settings (with
// its two port probes), building runtime.yaml from a large subscription, and how quickly a hostile
// subscription (deep nesting, an alias bomb) is refused.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app_info.hpp"
#include "config/config_files_lock.hpp"
#include "config/mihomo.hpp"
#include "config/runtime_config.hpp"
#include "utils/fs.hpp"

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
    // The modulo keeps ports between 10000 and 59999 however many nodes are asked for. Names and
    // passwords are digits in quotes, so YAML reads them as strings: node 42 gets the password
    // "00000042" with its zeros kept.
    for (int i = 0; i < n; ++i)
        s += fmt::format(
            "  - {{name: \"{}\", type: ss, server: node{}.example.net, port: {}, cipher: aes-128-gcm, "
            "password: \"{:08}\", udp: true}}\n",
            i, i, 10000 + i % 50000, i);
    s += "proxy-groups:\n";
    // Every group lists every node, so the groups outweigh the nodes in entries: 5000 nodes bring
    // 15000 group lines.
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
    // The process id in the name keeps two runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / fmt::format("tavrel-bench-mihomo-{}", ::getpid());
    const tavrel::Folders folders{dir / tavrel::kAppIdentifier, std::nullopt};

    constexpr int kBuilds = 200;
    auto t = Steady::now();
    MihomoConfig base;
    for (int i = 0; i < kBuilds; ++i) base = MihomoConfig::from_settings(UserSettings{}, folders);
    std::printf("from_settings (two port probes, secret file read): %.3f ms per build\n", ms_since(t) / kBuilds);

    const fs::path data = *folders.data;
    (void)utils::ensure_dir(data);
    ConfigFiles files;
    // The builder reads sub.yaml, applies the reading rules and our settings, and writes runtime.yaml.
    auto build_from = [&](const std::string& sub) {
        (void)utils::write_file_atomic(data / "sub.yaml", sub);
        return build_runtime_config(files, data, UserSettings{}, SubscriptionUse::Required, {});
    };
    for (int nodes : {1000, 5000}) {
        const std::string sub = big_subscription(nodes);
        // The clock starts after the text has been generated, but the time does include writing
        // sub.yaml, which build_from does before it builds.
        t = Steady::now();
        auto built = build_from(sub);
        const double build_ms = ms_since(t);
        if (!built.ok()) {
            std::printf("build failed: %s\n", built.error().c_str());
            return 1;
        }
        std::printf("subscription of %d nodes (%.1f MiB): runtime.yaml built and written in %.1f ms (%.1f MiB)\n",
                    nodes, sub.size() / 1048576.0, build_ms, fs::file_size(data / "runtime.yaml") / 1048576.0);
    }

    // The brackets are balanced, a million opened and a million closed, so the depth is what
    // stands out in this text, not a missing bracket.
    std::string deep = "proxies:\n  - ";
    deep.append(1'000'000, '[');
    deep.append(1'000'000, ']');
    t = Steady::now();
    auto refused_deep = build_from(deep);
    // An accepted document is printed as ACCEPTED and does not end the run, so the result has to
    // be read from the output and not from the exit code.
    std::printf("1,000,000 nested brackets refused in %.3f ms: %s\n", ms_since(t),
                refused_deep.ok() ? "ACCEPTED" : refused_deep.error().c_str());

    // Ten leaves under `a`, then each letter up to `i` lists the one before it ten times: `b`
    // stands for 100 leaves, `c` for 1000, and `i`, the ninth, for 10^9. The text itself is only
    // about 400 bytes, so a limit on file size would not catch it.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    // The letters go upwards because YAML requires an anchor to be defined before an alias refers
    // to it; for 'b' the alias is *a.
    for (char c = 'b'; c <= 'i'; ++c)
        bomb += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", c, c,
                            fmt::arg("p", std::string(1, static_cast<char>(c - 1))));
    t = Steady::now();
    auto refused_bomb = build_from(bomb);
    std::printf("alias bomb (10^9 nodes if expanded) refused in %.3f ms: %s\n", ms_since(t),
                refused_bomb.ok() ? "ACCEPTED" : refused_bomb.error().c_str());

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
