// The native half as a whole, treated as a crashing machine and a hostile page would treat it:
// killed with its core running, started twice on one folder, killed in the middle of writes, and
// sent streams, large bodies and hostile values through its bridge.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/default_ports_lock.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"
#include "support/ports.hpp"
#include "support/standin_core.hpp"

namespace {

using testing_support::DefaultPortsLock;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::testing::eventually;
using tavrel::testing::free_port;
using tavrel::testing::HarnessOptions;
using tavrel::testing::HarnessProcess;
using tavrel::testing::kHarnessToken;
using tavrel::testing::read_text;
using tavrel::testing::standin_core_path;
using tavrel::testing::StandinCoreFolder;
using tavrel::testing::TempDir;
using tavrel::testing::write_text;

bool alive(int pid) {
    if (::kill(pid, 0) != 0) return false;
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

void write_private_config(const fs::path& data_dir) {
    write_text(data_dir / "mihomo" / "config.yaml",
               "mixed-port: " + std::to_string(free_port()) +
                   "\nexternal-controller: 127.0.0.1:" + std::to_string(free_port()) + "\nsecret: test-secret\n");
}

// Harness options that put its folders under `root` (shared by several harnesses in turn).
HarnessOptions in_folders(const fs::path& root, std::vector<std::string> args = {}) {
    fs::create_directories(root / "data");
    fs::create_directories(root / "config");
    return HarnessOptions{
        std::move(args),
        {{"XDG_DATA_HOME", (root / "data").string()}, {"XDG_CONFIG_HOME", (root / "config").string()}}};
}

httplib::Headers auth() { return {{"Authorization", std::string("Bearer ") + kHarnessToken}}; }

}  // namespace

TEST(Reliability, KillingTheNativeHalfTakesItsCoreWithIt) {
    // Its core's configuration takes ports from the default ranges (see DefaultPortsLock).
    DefaultPortsLock turn;
    StandinCoreFolder core;
    TempDir root("tavrel-rel");
    HarnessProcess h(in_folders(root.path(), core.args()));
    ASSERT_GT(h.port(), 0) << h.first_line();
    const fs::path data = root.path() / "data" / "com.core.Tavrel";
    write_private_config(data);
    ASSERT_EQ(h.invoke("start_core")["ok"]["running"], true);
    const std::string recorded = read_text(data / "core.pid");
    ASSERT_FALSE(recorded.empty()) << "the core's pid is recorded in the data folder";
    const int core_pid = std::stoi(recorded);
    ASSERT_TRUE(alive(core_pid));

    ::kill(h.pid(), SIGKILL);
    EXPECT_TRUE(eventually([&] { return !alive(core_pid); }, 2s)) << "the core outlived the native half";
}

TEST(Reliability, ACoreLeftFromAnEarlierRunIsStoppedAndNeverTakenForTheNewOne) {
    // Its core's configuration takes ports from the default ranges (see DefaultPortsLock).
    DefaultPortsLock turn;
    StandinCoreFolder core;
    TempDir root("tavrel-rel");
    const fs::path data = root.path() / "data" / "com.core.Tavrel";
    write_private_config(data);
    // An orphan of ours: our core program, at home in the data folder, recorded in the pid file.
    const pid_t orphan =
        tavrel::testing::spawn_standin_core(data, data / "mihomo" / "config.yaml", root.path() / "orphan.log");
    ASSERT_GT(orphan, 0);
    write_text(data / "core.pid", std::to_string(orphan) + "\n");

    HarnessProcess h(in_folders(root.path(), core.args()));
    ASSERT_GT(h.port(), 0) << h.first_line();
    const json started = h.invoke("start_core");
    ASSERT_EQ(started["ok"]["running"], true) << started.dump();
    int status = 0;
    EXPECT_EQ(::waitpid(orphan, &status, WNOHANG), orphan) << "the orphan was stopped before the start";
    const int ours = std::stoi(read_text(data / "core.pid"));
    EXPECT_NE(ours, orphan);
    EXPECT_TRUE(alive(ours));
    EXPECT_EQ(h.invoke("stop_core").contains("ok"), true);
    EXPECT_TRUE(eventually([&] { return !alive(ours); }, 2s));
    EXPECT_EQ(h.terminate(), 0);
}

TEST(Reliability, ASecondHarnessOnTheSameFolderIsRefusedClearly) {
    TempDir root("tavrel-rel");
    HarnessProcess first(in_folders(root.path()));
    ASSERT_GT(first.port(), 0) << first.first_line();
    HarnessProcess second(in_folders(root.path()));
    EXPECT_EQ(second.port(), 0);
    EXPECT_EQ(second.terminate(), 3);
    HarnessProcess elsewhere;
    EXPECT_GT(elsewhere.port(), 0) << "a harness on its own folders is never refused";
    EXPECT_EQ(first.invoke("get_settings").contains("ok"), true);
}

TEST(Reliability, NoTempFileSurvivesKillsInTheMiddleOfWrites) {
    TempDir root("tavrel-rel");
    const fs::path config = root.path() / "config" / "com.core.Tavrel";
    for (int round = 0; round < 4; ++round) {
        HarnessProcess h(in_folders(root.path()));
        ASSERT_GT(h.port(), 0) << h.first_line();
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (int port = 20000; !stop; ++port)
                h.invoke("patch_settings", {{"patch", {{"proxy", {{"mixed_port", port}}}}}});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(60 + 35 * round));
        ::kill(h.pid(), SIGKILL);
        stop = true;
        writer.join();
    }
    // What a kill at the wrong moment leaves, planted so the clean-up is always put to the test.
    write_text(config / ".settings.yaml.tmp-Ab12Cd", "half a file");
    HarnessProcess last(in_folders(root.path()));
    ASSERT_GT(last.port(), 0);
    ASSERT_TRUE(last.invoke("get_settings").contains("ok"));
    for (const auto& e : fs::directory_iterator(config)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

TEST(Reliability, TheBridgeServesCommandsBesideManyStreamsLargeBodiesAndHostileValues) {
    HarnessProcess h;
    ASSERT_GT(h.port(), 0) << h.first_line();

    // 64 open event streams leave the commands their workers.
    std::vector<std::unique_ptr<httplib::Client>> streams;
    std::vector<std::thread> readers;
    for (int i = 0; i < 64; ++i) {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", h.port());
        c->set_read_timeout(30s);
        httplib::Client* raw = c.get();
        streams.push_back(std::move(c));
        readers.emplace_back([raw] {
            raw->Get(std::string("/events?token=") + kHarnessToken, [](const char*, size_t) { return true; });
        });
    }
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(h.invoke("get_settings").contains("ok"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);

    auto client = h.client();
    // As large as the page may send: a long custom-rules list, also form-encoded.
    const std::string big(5 * 1024 * 1024, 'r');
    for (const char* type : {"application/json", "application/x-www-form-urlencoded", "text/plain"}) {
        auto res =
            client.Post("/invoke", auth(), json{{"cmd", "import_settings"}, {"args", {{"json", big}}}}.dump(), type);
        ASSERT_TRUE(res) << type;
        EXPECT_EQ(res->status, 200) << type;
    }
    // A hostile value comes back as a few hundred bytes, and nothing may follow the JSON value.
    auto hostile = client.Post("/invoke", auth(), json{{"cmd", "save_settings"}, {"args", {{"settings", big}}}}.dump(),
                               "application/json");
    ASSERT_TRUE(hostile);
    EXPECT_LT(hostile->body.size(), 1024u);
    auto trailing =
        client.Post("/invoke", auth(), R"({"cmd":"get_settings"} {"cmd":"reset_settings"})", "application/json");
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->status, 400);

    // The page carries its own policy as a header, and no type guessing.
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");

    EXPECT_EQ(h.terminate(), 0);
    for (auto& t : readers) t.join();
}
