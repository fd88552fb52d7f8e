// The core commands as the page reaches them: the harness looks for the core in a folder holding
// the stand-in, starts it on a fresh data folder, answers every core command, announces each change
// on the event stream, and leaves no core process behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/default_ports_lock.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/harness_events.hpp"
#include "support/harness_process.hpp"
#include "support/ports.hpp"
#include "support/standin_core.hpp"

namespace {

using testing_support::DefaultPortsLock;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tavrel::testing::eventually;
using tavrel::testing::free_port;
using tavrel::testing::HarnessEvents;
using tavrel::testing::HarnessOptions;
using tavrel::testing::HarnessProcess;
using tavrel::testing::kHarnessToken;
using tavrel::testing::read_text;
using tavrel::testing::standin_core_path;
using tavrel::testing::StandinCoreFolder;
using tavrel::testing::TempDir;
using tavrel::testing::write_text;

// The pids of live cores whose command line mentions `needle` (the test's own data folder). The
// keeper that runs a core names it in its own command line too, but is not one.
std::vector<int> processes_mentioning(const std::string& needle) {
    // A process counts only when two tests agree: the needle appears somewhere in its command
    // line, and the first word of that line names the core binary. The second test is what leaves
    // the keeper out.
    std::vector<int> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the all-digit entries of /proc are processes; names such as "self" or "meminfo" are
        // passed over, so the stoi below gets nothing but digits.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_text(entry.path() / "cmdline");
        // The kernel separates arguments with NUL bytes, so the text up to the first one is the
        // program. It has to be cut out before the next line turns the NULs into spaces. An empty
        // command line, as kernel threads have, gives an empty program and never matches.
        const std::string program = cmdline.substr(0, cmdline.find('\0'));
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(needle) != std::string::npos && program.find("mihomo") != std::string::npos) {
            pids.push_back(std::stoi(name));
        }
    }
    return pids;
}

// The coreRunning flags of the "core-status-change" events so far.
std::vector<bool> core_status_flags(const HarnessEvents& events) {
    std::vector<bool> out;
    for (const auto& p : events.payloads("core-status-change")) out.push_back(p["coreRunning"].get<bool>());
    return out;
}

// Asks the controller for its version with no credentials. An empty result means no HTTP answer
// came at all, so comparing with 401 checks two things at once: something listens on the port, and
// it demands the secret.
std::optional<int> controller_status_without_secret(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2s);
    auto res = c.Get("/version");
    if (!res) return std::nullopt;
    return res->status;
}

// The `external-controller` value of a written configuration, without its quotes.
std::string controller_of(const std::string& config) {
    // The leading newline ties the match to the start of a line, so a longer key that merely ends
    // in the same words is not taken. It also means the key is not found on the very first line of
    // the text.
    const std::string key = "\nexternal-controller: ";
    const auto at = config.find(key);
    if (at == std::string::npos) return {};
    std::string value = config.substr(at + key.size(), config.find('\n', at + 1) - at - key.size());
    std::erase(value, '\'');
    std::erase(value, '"');
    return value;
}

int controller_port_of(const std::string& config) {
    const std::string value = controller_of(config);
    return std::stoi(value.substr(value.rfind(':') + 1));
}

// A configuration of our own on ports nobody else uses, in place of the default file.
void write_private_config(const HarnessProcess& h) {
    // Has to run before start_core, so that the core comes up on this file. The controller line
    // comes second, where controller_of can also find it.
    write_text(h.data_dir() / "mihomo" / "config.yaml",
               "mixed-port: " + std::to_string(free_port()) +
                   "\nexternal-controller: 127.0.0.1:" + std::to_string(free_port()) + "\nsecret: test-secret\n");
}

// Walks one core through its whole life: idle, started on the default file, reloaded, restarted on
// an edited file, stopped. The steps build on each other, and the event count at the end covers
// all of them.
TEST(CoreThroughHarness, DefaultConfigurationStartAnswersRestartAndStop) {
    DefaultPortsLock turn;
    StandinCoreFolder core;
    HarnessProcess h(HarnessOptions{core.args(), {}});
    ASSERT_GT(h.port(), 0) << h.first_line();
    const std::string data = h.data_dir().string();
    // Opened before the first start, because the final check counts the status events of the whole
    // run.
    HarnessEvents events(h);

    // Nothing runs yet.
    EXPECT_EQ(h.invoke("get_core_status")["ok"],
              json::parse(R"({"running":false,"mode":"NotRunning","version":null,"uptime":null})"));
    EXPECT_EQ(h.invoke("check_core_alive")["ok"], false);
    EXPECT_EQ(h.invoke("get_fastest_node")["ok"], nullptr);

    json started = h.invoke("start_core");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_EQ(started["ok"]["running"], true);
    EXPECT_EQ(started["ok"]["mode"], "Sidecar");
    EXPECT_EQ(started["ok"]["uptime"], 0);
    EXPECT_TRUE(started["ok"]["version"].get<std::string>().find("standin") != std::string::npos);

    // The default file was written, with the controller on loopback behind this installation's secret.
    const fs::path config = h.data_dir() / "mihomo" / "config.yaml";
    ASSERT_TRUE(fs::exists(config));
    const std::string config_text = read_text(config);
    // Only the first 64 characters of the secret file are looked for in the configuration;
    // anything after them is not compared.
    const std::string secret = read_text(h.data_dir() / "controller.secret");
    EXPECT_TRUE(controller_of(config_text).starts_with("127.0.0.1:")) << config_text;
    EXPECT_NE(config_text.find(secret.substr(0, 64)), std::string::npos);
    EXPECT_EQ(controller_status_without_secret(controller_port_of(config_text)), 401);

    // This pid is kept to tell a real restart from a reload further down.
    const std::vector<int> first = processes_mentioning(data);
    ASSERT_EQ(first.size(), 1u);

    EXPECT_EQ(h.invoke("get_core_status")["ok"]["running"], true);
    EXPECT_EQ(h.invoke("check_core_alive")["ok"], true);
    EXPECT_EQ(h.invoke("get_core_version")["ok"], started["ok"]["version"]);
    // The whole reply is compared here, since a null result and an absent "ok" would look alike if
    // only that member were read.
    EXPECT_EQ(h.invoke("reload_config"), json::parse(R"({"ok":null})"));
    EXPECT_EQ(h.invoke("force_reload_config"), json::parse(R"({"ok":null})"));
    EXPECT_EQ(h.invoke("get_fastest_node")["ok"], nullptr) << "the default configuration has no url-test group";

    json content = h.invoke("get_config_content");
    ASSERT_TRUE(content["ok"].is_string()) << content.dump();
    EXPECT_NE(content["ok"].get<std::string>().find("dns:\n"), std::string::npos);

    // The restart starts whatever the file says now: another controller port.
    const int old_port = controller_port_of(config_text);
    const int new_port = free_port();
    std::string moved = config_text;
    moved.replace(moved.find("127.0.0.1:" + std::to_string(old_port)), 10 + std::to_string(old_port).size(),
                  "127.0.0.1:" + std::to_string(new_port));
    write_text(config, moved);

    json restarted = h.invoke("restart_core");
    ASSERT_TRUE(restarted.contains("ok")) << restarted.dump();
    EXPECT_EQ(restarted["ok"]["running"], true);
    const std::vector<int> second = processes_mentioning(data);
    ASSERT_EQ(second.size(), 1u);
    // A different pid shows that a new process was started, not that the old one reread its file.
    EXPECT_NE(second[0], first[0]);
    EXPECT_EQ(h.invoke("check_core_alive")["ok"], true) << "the client follows the restarted core's port";
    EXPECT_EQ(controller_status_without_secret(new_port), 401);

    json stopped = h.invoke("stop_core");
    EXPECT_EQ(stopped["ok"], json::parse(R"({"running":false,"mode":"NotRunning","version":null,"uptime":null})"));
    // There is no waiting here: the process must already be gone when stop_core answers.
    EXPECT_TRUE(processes_mentioning(data).empty());
    EXPECT_EQ(h.invoke("get_core_version")["ok"], nullptr);

    // Events arrive on their own connection, possibly after the replies, hence the wait. A restart
    // announces a single true, with no false in between, so start, restart and stop make three
    // flags.
    ASSERT_TRUE(eventually([&] { return core_status_flags(events).size() == 3; }, 5s));
    EXPECT_EQ(core_status_flags(events), (std::vector<bool>{true, true, false}));
    EXPECT_EQ(h.terminate(), 0);
}

// Nobody asks the harness to stop this core, so the false flag can only come from the harness
// noticing the death by itself.
TEST(CoreThroughHarness, ACoreKilledFromOutsideIsReportedStoppedAtOnce) {
    // Its core's configuration takes ports from the default ranges (see DefaultPortsLock).
    DefaultPortsLock turn;
    StandinCoreFolder core;
    HarnessProcess h(HarnessOptions{core.args(), {}});
    ASSERT_GT(h.port(), 0);
    write_private_config(h);
    HarnessEvents events(h);
    ASSERT_EQ(h.invoke("start_core")["ok"]["running"], true);
    EXPECT_EQ(h.invoke("get_connection_status")["ok"], true);
    const auto pids = processes_mentioning(h.data_dir().string());
    // Must hold before pids[0] is used below as the target of the signal.
    ASSERT_EQ(pids.size(), 1u);

    // Taken before the signal, so the limit of one second covers the kill, the detection and the
    // delivery of the event.
    const auto killed_at = std::chrono::steady_clock::now();
    ::kill(pids[0], SIGKILL);
    ASSERT_TRUE(eventually([&] { return core_status_flags(events) == std::vector<bool>{true, false}; }, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 1s);
    // The three queries follow the event directly and must already agree with it.
    EXPECT_EQ(h.invoke("get_core_status")["ok"]["running"], false);
    EXPECT_EQ(h.invoke("check_core_alive")["ok"], false);
    EXPECT_EQ(h.invoke("get_connection_status")["ok"], false);
    EXPECT_EQ(h.terminate(), 0);
}

// With a sub.yaml in the data folder the core runs on a generated runtime.yaml. The test checks
// what that file does with the subscription's controller settings and that its groups reach the
// core.
TEST(CoreThroughHarness, SubscriptionStartUsesTheRuntimeFileAndFindsTheFastestNode) {
    DefaultPortsLock turn;  // the runtime file takes the controller port of the settings, 9090 up
    StandinCoreFolder core;
    HarnessProcess h(HarnessOptions{core.args(), {}});
    ASSERT_GT(h.port(), 0);
    // A subscription that would open the controller to everyone.
    write_text(h.data_dir() / "sub.yaml",
               "mixed-port: 0\nexternal-controller: 0.0.0.0:" + std::to_string(free_port()) +
                   "\nsecret: ''\n"
                   "proxies:\n"
                   "  - {name: HK, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: \"0123\"}\n"
                   "  - {name: '2024', type: ss, server: 127.0.0.1, port: 2, cipher: aes-128-gcm, password: x}\n"
                   "proxy-groups:\n"
                   "  - {name: auto, type: url-test, proxies: [HK, '2024'], url: 'http://127.0.0.1/', interval: 300}\n"
                   "rules:\n  - MATCH,auto\n");

    json started = h.invoke("start_core");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const std::string runtime = read_text(h.data_dir() / "runtime.yaml");
    EXPECT_TRUE(controller_of(runtime).starts_with("127.0.0.1:")) << runtime;
    EXPECT_EQ(controller_status_without_secret(controller_port_of(runtime)), 401);

    json fastest = h.invoke("get_fastest_node");
    // The answer would be null without a url-test group, so an object here shows that the
    // subscription's "auto" group was loaded.
    ASSERT_TRUE(fastest["ok"].is_object()) << fastest.dump();
    EXPECT_EQ(fastest["ok"]["group"], "auto");
    EXPECT_EQ(fastest["ok"]["name"], "HK");

    // Asking for the group again after the restart shows that the core came back on the
    // subscription and not on the default configuration, which has no such group.
    EXPECT_EQ(h.invoke("restart_core")["ok"]["running"], true);
    EXPECT_EQ(h.invoke("get_fastest_node")["ok"]["group"], "auto");
    // No stop_core comes before this, so the core is still running when the harness is told to
    // end.
    EXPECT_EQ(h.terminate(), 0);
    EXPECT_TRUE(processes_mentioning(h.data_dir().string()).empty()) << "the exit cleanup stops the core";
}

}  // namespace
