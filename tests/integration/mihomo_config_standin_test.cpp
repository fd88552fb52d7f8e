// A configuration written by Tavrel, as the core reads it: the fixture subscription built into
// runtime.yaml with the settings' ports, loaded by the stand-in core. Its controller is
// on loopback behind the installation's secret, every node name keeps its type, and rebuilding the
// configuration while that core runs keeps its ports.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/standin_core.hpp"
#include "support/temp_env.hpp"

#include "config/config_files_lock.hpp"
#include "config/mihomo.hpp"
#include "config/runtime_config.hpp"
#include "utils/fs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavrel;
using namespace tavrel::config;

using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;

// The stand-in core on a configuration file, killed at the end.
class Core {
public:
    // The core's output goes to core-output.log in the home folder, which the test prints if the
    // controller never becomes ready.
    Core(const fs::path& home, const fs::path& file)
        : pid_(tavrel::testing::spawn_standin_core(home, file, home / "core-output.log")) {}
    ~Core() {
        // The check matters because kill with pid 0 or -1 would signal a whole group of processes
        // instead of one. Waiting after SIGKILL reaps the child, so no zombie is left behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

class MihomoStandin : public ::testing::Test {
protected:
    fs::path data_dir() const { return *folders_.data; }

    TempDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    const Folders folders_ = Folders::under(dir_.path());
};

// Lets the system pick a loopback port. The probe closes its socket on return, so the number can
// then be bound by the core.
std::uint16_t os_port() {
    httplib::Server probe;
    const int port = probe.bind_to_any_port("127.0.0.1");
    return static_cast<std::uint16_t>(port);
}

TEST_F(MihomoStandin, MergedSubscriptionLoadsWithTypesKeptAndAPrivateController) {
    const auto sub = utils::read_file(fs::path(TAVREL_SOURCE_DIR) / "tests" / "fixtures" / "subscription.yaml");
    ASSERT_TRUE(sub.ok());

    UserSettings settings;
    settings.proxy.mixed_port = os_port();
    settings.proxy.controller_port = os_port();
    // Taken before the core runs, while both ports are still unoccupied; the later rebuilds are
    // compared with these values.
    const MihomoConfig base = MihomoConfig::from_settings(settings, folders_);
    ASSERT_TRUE(utils::ensure_dir(data_dir()).ok());
    ASSERT_TRUE(utils::write_file_atomic(data_dir() / "sub.yaml", sub.value()).ok());
    ConfigFiles files;
    auto built = build_runtime_config(files, data_dir(), settings, SubscriptionUse::Required, {});
    ASSERT_TRUE(built.ok()) << built.error();
    const fs::path runtime = built->path;
    // The client below connects to the port in base, so the built file must name the same one.
    ASSERT_EQ(built->controller_port, base.controller_port().value());

    Core core(data_dir(), runtime);
    ASSERT_TRUE(core.started());
    const std::uint16_t port = base.controller_port().value();
    const std::string secret = controller_secret(folders_).value();
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(200ms);
    client.set_default_headers({{"Authorization", "Bearer " + secret}});
    bool ready = false;
    // A connection refused while the core is still starting gives an empty result, so the loop
    // tries again every 20 ms, until the first 200 or for ten seconds at most.
    for (auto until = std::chrono::steady_clock::now() + 10s; !ready && std::chrono::steady_clock::now() < until;) {
        if (auto res = client.Get("/version"); res && res->status == 200)
            ready = true;
        else
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ready) << utils::read_file(data_dir() / "core-output.log").value_or("");

    // This client sends no Authorization header. The result is asserted first, so a dropped
    // connection is not mistaken for a refusal with 401.
    httplib::Client anonymous("127.0.0.1", port);
    auto refused = anonymous.Get("/version");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << "the controller needs the installation's secret";

    auto proxies = client.Get("/proxies");
    ASSERT_TRUE(proxies && proxies->status == 200);
    const auto all = nlohmann::json::parse(proxies->body)["proxies"];
    // Unquoted in YAML, 123 and 1e3 can be read as numbers and true and no as booleans; a name
    // rewritten that way, such as 1e3 as 1000, would be missing here.
    for (const char* name : {"123", "1e3", "true", "no", "SG 01", "Auto", "Proxy", "Provided"})
        EXPECT_TRUE(all.contains(name)) << name;
    auto auto_group = client.Get("/proxies/Auto");
    ASSERT_TRUE(auto_group && auto_group->status == 200);
    // Compares order and type too: a number 123 would not equal the string "123".
    EXPECT_EQ(nlohmann::json::parse(auto_group->body)["all"], (nlohmann::json{"123", "1e3", "true", "SG 01", "no"}));

    // Rebuilt while this core runs on those ports: they stay, so the core need not move.
    const MihomoConfig rebuilt = MihomoConfig::from_settings(settings, folders_, {base.mixed_port, port});
    EXPECT_EQ(rebuilt.mixed_port, base.mixed_port);
    EXPECT_EQ(rebuilt.external_controller, base.external_controller);
    // Same settings, but without the running core's ports as the third argument, so its listener
    // counts as occupied and another controller port is chosen.
    const MihomoConfig elsewhere = MihomoConfig::from_settings(settings, folders_);
    EXPECT_NE(elsewhere.controller_port(), port) << "someone else's listener is avoided";
}

}  // namespace
