// The native half's threads as a signed-in user meets them through the harness: a stalled panel
// never holds up the local commands (disconnect above all), and SIGTERM ends a signed-in,
// connected run with its refresh loop running, and its core, within three seconds.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/default_ports_lock.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"
#include "support/ports.hpp"
#include "support/standin_core.hpp"
#include "support/standin_panel.hpp"

namespace {

using testing_support::DefaultPortsLock;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::testing::eventually;
using tavrel::testing::free_port;
using tavrel::testing::HarnessOptions;
using tavrel::testing::HarnessProcess;
using tavrel::testing::read_text;
using tavrel::testing::StandinCoreFolder;
using tavrel::testing::StandinPanel;
using tavrel::testing::TempDir;
using tavrel::testing::write_text;

constexpr const char* kDemoEmail = "demo@tavrel.test";
constexpr const char* kDemoPassword = "demo-password";

bool alive(int pid) {
    if (::kill(pid, 0) != 0) return false;
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// The harness's folders under `root`, so a second start finds the first one's sign-in.
HarnessOptions in_folders(const fs::path& root, std::vector<std::string> args) {
    fs::create_directories(root / "data");
    fs::create_directories(root / "config");
    return HarnessOptions{std::move(args),
                          {{"XDG_DATA_HOME", (root / "data").string()},
                           {"XDG_CONFIG_HOME", (root / "config").string()},
                           {"no_proxy", "127.0.0.1"}}};
}

// The core's own configuration on ports nobody else uses (no subscription needed to connect).
void write_core_config(const fs::path& data_dir) {
    write_text(data_dir / "mihomo" / "config.yaml",
               "mixed-port: " + std::to_string(free_port()) +
                   "\nexternal-controller: 127.0.0.1:" + std::to_string(free_port()) + "\nsecret: test-secret\n");
}

bool proxy_switched_on(const fs::path& config_home, const fs::path& data_dir) {
    const fs::path keyfile = config_home / "glib-2.0" / "settings" / "keyfile";
    if (fs::exists(keyfile)) return read_text(keyfile).find("mode='manual'") != std::string::npos;
    const fs::path file = data_dir / "system_proxy.json";
    return fs::exists(file) && json::parse(read_text(file)).value("enabled", false);
}

void sign_in(const HarnessProcess& h) {
    ASSERT_TRUE(h.invoke("init_oss_config").contains("ok"));
    const json user = h.invoke("login", {{"email", kDemoEmail}, {"password", kDemoPassword}});
    ASSERT_TRUE(user.contains("ok")) << user;
}

TEST(RuntimeHarness, LocalCommandsAnswerWithinAHundredMillisecondsWhileTwentyPanelCallsWait) {
    // Its core's configuration takes ports from the default ranges (see DefaultPortsLock).
    DefaultPortsLock turn;
    StandinPanel panel;
    StandinCoreFolder core;
    TempDir root("tavrel-runtime");
    HarnessProcess h(in_folders(
        root.path(), {"--links", panel.base() + "/oss/config", "--core-dir", core.path(), "--task-threads", "2"}));
    ASSERT_GT(h.port(), 0) << h.first_line();
    sign_in(h);
    write_core_config(h.data_dir());
    // Stopping ends a running core, so each round of the four starts one first.
    const std::vector<std::string> local = {"get_settings", "get_core_status", "disable_system_proxy", "stop_core"};
    auto timed_round = [&] {
        std::vector<std::chrono::milliseconds> took;
        EXPECT_EQ(h.invoke("start_core")["ok"]["running"], true);
        for (const auto& name : local) {
            const auto begin = std::chrono::steady_clock::now();
            const json r = h.invoke(name);
            took.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin));
            EXPECT_TRUE(r.contains("ok")) << name << ": " << r;
        }
        return took;
    };
    (void)timed_round();  // warm
    // The same round trips with nothing waiting: what the machine gives at this moment, the slowest
    // of three rounds (on a machine busy with other work one round is a single sample of its load).
    auto unstalled = timed_round();
    for (int round = 0; round < 2; ++round) {
        const auto again = timed_round();
        for (std::size_t i = 0; i < local.size(); ++i) unstalled[i] = std::max(unstalled[i], again[i]);
    }

    // Every panel reply now comes after a pause: the page's own sign-in calls, twenty of them.
    // Long enough that the twenty arrive, on a busy two-core machine, with a margin before it ends.
    constexpr auto kStall = 10000ms;
    const std::string login_path = "/api/v1/passport/auth/login";
    const std::size_t before = panel.journal(login_path).size();
    ASSERT_EQ(panel.knob("POST", "/delay", {{"ms", kStall.count()}}).value("ok", false), true);
    std::vector<std::future<json>> waiting;
    for (int i = 0; i < 20; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] {
            return h.invoke("login", {{"email", kDemoEmail}, {"password", kDemoPassword}});
        }));
    }
    // The panel notes each request as it arrives.
    auto logins = [&] {
        const json all = panel.journal(login_path);
        return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
    };
    ASSERT_TRUE(eventually([&] { return logins().size() >= 20; }, kStall - 2500ms)) << "the calls reach the panel";

    const auto stalled = timed_round();
    // All twenty still wait for the panel's answer while the local commands have answered.
    const auto pending = logins();
    EXPECT_EQ(pending.size(), 20u);
    for (const auto& entry : pending) EXPECT_TRUE(entry["status"].is_null()) << entry.dump();
    for (std::size_t i = 0; i < local.size(); ++i) {
        // Queued behind the network work, a local command would take the stall's seconds; the
        // machine's own load shows in the unstalled round trip as much as in this one.
        EXPECT_LT(stalled[i], 100ms + unstalled[i])
            << local[i] << ": " << stalled[i].count() << " ms with twenty panel calls waiting, " << unstalled[i].count()
            << " ms with none";
    }

    // The rest of each sign-in (the account's record) comes at once.
    ASSERT_EQ(panel.knob("POST", "/delay", {{"ms", 0}}).value("ok", false), true);
    for (auto& f : waiting) {
        ASSERT_EQ(f.wait_for(kStall * 3), std::future_status::ready);
        const json r = f.get();
        EXPECT_TRUE(r.contains("ok")) << r;
    }
    EXPECT_EQ(h.terminate(), 0);
}

TEST(RuntimeHarness, SigtermEndsASignedInConnectedRunAndItsCoreWithinThreeSeconds) {
    // Its core's configuration takes ports from the default ranges (see DefaultPortsLock).
    DefaultPortsLock turn;
    StandinPanel panel;
    StandinCoreFolder core;
    TempDir root("tavrel-exit");
    const HarnessOptions options =
        in_folders(root.path(), {"--links", panel.base() + "/oss/config", "--core-dir", core.path()});
    const fs::path config_home = root.path() / "config";
    const fs::path data = root.path() / "data" / "com.core.Tavrel";
    {
        HarnessProcess h(options);
        ASSERT_GT(h.port(), 0) << h.first_line();
        sign_in(h);
        ASSERT_TRUE(h.invoke("start_user_refresh").contains("ok"));
        ASSERT_EQ(h.invoke("get_user_refresh_status")["ok"], true);
        ASSERT_TRUE(h.invoke("start_all_events").contains("ok"));
        write_core_config(data);
        ASSERT_EQ(h.invoke("start_core")["ok"]["running"], true);
        ASSERT_EQ(h.invoke("enable_system_proxy"), json::parse(R"({"ok":null})"));
        ASSERT_TRUE(proxy_switched_on(config_home, data));
        const int core_pid = std::stoi(read_text(data / "core.pid"));
        ASSERT_TRUE(alive(core_pid));

        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(h.terminate(), 0);
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_TRUE(eventually([&] { return !alive(core_pid); }, 500ms)) << "the core outlived the application";
        EXPECT_FALSE(proxy_switched_on(config_home, data)) << "the exit switches back the proxy it switched on";
    }
    {
        // The next start is not handed over to a hung process: it starts, signed in.
        HarnessProcess h(options);
        ASSERT_GT(h.port(), 0) << h.first_line();
        ASSERT_TRUE(h.invoke("init_oss_config").contains("ok"));
        const json user = h.invoke("get_user_info");
        ASSERT_TRUE(user.contains("ok")) << user;
        EXPECT_EQ(user["ok"]["email"], kDemoEmail);
        EXPECT_EQ(h.terminate(), 0);
    }
}

}  // namespace
