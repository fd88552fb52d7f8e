// The system integration as the page reaches it through the harness, with the stand-in core: the
// system proxy in GSettings' key-file store (never the desktop's own), the exit cleanup and the
// repair after a crash, the TUN switch with and without consent, public addresses and the delay
// test against loopback services, and the diagnostic archive in its protected form.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/default_ports_lock.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"
#include "support/ports.hpp"
#include "support/standin_core.hpp"
#include "utils/logger.hpp"

namespace {

using testing_support::DefaultPortsLock;

namespace fs = std::filesystem;
using nlohmann::json;
using tavrel::testing::free_port;
using tavrel::testing::HarnessOptions;
using tavrel::testing::HarnessProcess;
using tavrel::testing::read_text;
using tavrel::testing::standin_core_path;
using tavrel::testing::StandinCoreFolder;
using tavrel::testing::TempDir;
using tavrel::testing::write_text;

// The proxy as the harness's store holds it: GNOME's keys in the GSettings key file when the
// schema is installed, else the file store in the data directory.
struct StoredProxy {
    bool enabled = false;
    std::string text;  // the whole store, for messages
};

StoredProxy stored_proxy(const fs::path& config_home, const fs::path& data_dir) {
    const fs::path keyfile = config_home / "glib-2.0" / "settings" / "keyfile";
    if (fs::exists(keyfile)) {
        const std::string text = read_text(keyfile);
        return {text.find("mode='manual'") != std::string::npos, text};
    }
    const fs::path file = data_dir / "system_proxy.json";
    if (!fs::exists(file)) return {};
    const std::string text = read_text(file);
    return {json::parse(text).value("enabled", false), text};
}

// Starts the stand-in core through the harness on ports nobody else uses; its mixed port.
int start_core(const HarnessProcess& h) {
    const int mixed = free_port();
    write_text(h.data_dir() / "mihomo" / "config.yaml",
               "mixed-port: " + std::to_string(mixed) +
                   "\nexternal-controller: 127.0.0.1:" + std::to_string(free_port()) + "\nsecret: test-secret\n");
    const json started = h.invoke("start_core");
    EXPECT_EQ(started["ok"]["running"], true) << started.dump();
    return mixed;
}

TEST(SystemThroughHarness, TheProxyPointsAtTheCoresPortAndIsClearedAgain) {
    // Its core's configuration takes ports from the default ranges (see DefaultPortsLock).
    DefaultPortsLock turn;
    StandinCoreFolder core;
    HarnessProcess h(HarnessOptions{core.args(), {}});
    ASSERT_GT(h.port(), 0) << h.first_line();
    const int mixed = start_core(h);

    const json status = h.invoke("get_proxy_status")["ok"];
    EXPECT_EQ(status["systemProxyEnabled"], false);
    // The ports the running core was started with: its one mixed port serves HTTP and SOCKS.
    for (const char* key : {"mixedPort", "httpPort", "socksPort"}) EXPECT_EQ(status[key], mixed) << key;
    ASSERT_EQ(h.invoke("enable_system_proxy"), json::parse(R"({"ok":null})"));
    StoredProxy stored = stored_proxy(h.config_home(), h.data_dir());
    EXPECT_TRUE(stored.enabled) << stored.text;
    EXPECT_NE(stored.text.find(std::to_string(mixed)), std::string::npos) << stored.text;
    EXPECT_NE(stored.text.find("127.0.0.1"), std::string::npos) << stored.text;
    // GNOME's own forms, which GLib's resolver understands.
    EXPECT_NE(stored.text.find("'172.16.0.0/12'"), std::string::npos) << stored.text;
    EXPECT_NE(stored.text.find("'192.168.0.0/16'"), std::string::npos) << stored.text;
    EXPECT_NE(stored.text.find("'*.local'"), std::string::npos) << stored.text;
    EXPECT_EQ(h.invoke("get_proxy_status")["ok"]["systemProxyEnabled"], true);
    EXPECT_TRUE(fs::exists(h.data_dir() / "system_proxy.marker"));

    ASSERT_EQ(h.invoke("disable_system_proxy"), json::parse(R"({"ok":null})"));
    EXPECT_FALSE(stored_proxy(h.config_home(), h.data_dir()).enabled);
    EXPECT_EQ(h.invoke("get_proxy_status")["ok"]["systemProxyEnabled"], false);
    EXPECT_FALSE(fs::exists(h.data_dir() / "system_proxy.marker"));

    // Switched on again, the exit cleanup switches it off.
    ASSERT_EQ(h.invoke("enable_system_proxy"), json::parse(R"({"ok":null})"));
    EXPECT_EQ(h.terminate(), 0);
    EXPECT_FALSE(stored_proxy(h.config_home(), h.data_dir()).enabled);
}

// Two folders shared by several runs of the harness, as one user's machine is.
struct SharedHomes {
    TempDir homes{"tavrel-sys-homes"};
    fs::path data_home = homes.path() / "data";
    fs::path config_home = homes.path() / "config";
    fs::path data_dir = data_home / "com.core.Tavrel";
    StandinCoreFolder core;
    SharedHomes() {
        fs::create_directories(data_home);
        fs::create_directories(config_home);
    }
    HarnessOptions options() const {
        return {core.args(), {{"XDG_DATA_HOME", data_home.string()}, {"XDG_CONFIG_HOME", config_home.string()}}};
    }
    fs::path keyfile() const { return config_home / "glib-2.0" / "settings" / "keyfile"; }
    std::string keyfile_text() const { return fs::exists(keyfile()) ? read_text(keyfile()) : ""; }
};

// Starts the stand-in core of a harness whose data folder is `data_dir`; its pid.
int start_core_in(const HarnessProcess& h, const fs::path& data_dir) {
    write_text(data_dir / "mihomo" / "config.yaml",
               "mixed-port: " + std::to_string(free_port()) +
                   "\nexternal-controller: 127.0.0.1:" + std::to_string(free_port()) + "\nsecret: test-secret\n");
    const json started = h.invoke("start_core");
    EXPECT_EQ(started["ok"]["running"], true) << started.dump();
    return std::stoi(read_text(data_dir / "core.pid"));
}

TEST(SystemThroughHarness, TheExitLeavesAProxyItDidNotSetAndACrashIsRepairedAtTheNextStart) {
    SharedHomes homes;
    const fs::path& config_home = homes.config_home;
    const fs::path& data_dir = homes.data_dir;

    {
        HarnessProcess h(homes.options());
        ASSERT_GT(h.port(), 0);
        start_core_in(h, data_dir);
        ASSERT_EQ(h.invoke("enable_system_proxy"), json::parse(R"({"ok":null})"));
        ASSERT_TRUE(stored_proxy(config_home, data_dir).enabled);
        // The run dies without its exit cleanup.
        ::kill(h.pid(), SIGKILL);
    }
    ASSERT_TRUE(stored_proxy(config_home, data_dir).enabled) << "a crash leaves the proxy on";
    ASSERT_TRUE(fs::exists(data_dir / "system_proxy.marker"));
    {
        HarnessProcess h(homes.options());
        ASSERT_GT(h.port(), 0);
        EXPECT_FALSE(stored_proxy(config_home, data_dir).enabled) << "repaired at start";
        EXPECT_FALSE(fs::exists(data_dir / "system_proxy.marker"));
        // A run that never switched the proxy on leaves it alone at exit, whatever it is.
        start_core_in(h, data_dir);
        ASSERT_EQ(h.invoke("enable_system_proxy"), json::parse(R"({"ok":null})"));
        ASSERT_EQ(h.invoke("disable_system_proxy"), json::parse(R"({"ok":null})"));
    }
    // The user points the proxy elsewhere; a run that did not switch it leaves it at exit.
    {
        HarnessProcess h(homes.options());
        ASSERT_GT(h.port(), 0);
        const StoredProxy before = stored_proxy(config_home, data_dir);
        EXPECT_EQ(h.terminate(), 0);
        EXPECT_EQ(stored_proxy(config_home, data_dir).text, before.text);
    }
}

TEST(SystemThroughHarness, TheUsersOwnGnomeProxySurvivesDisconnectExitAKilledCoreAndACrash) {
    SharedHomes homes;
    // The user's own proxy, set the way GNOME's settings panel sets it, in the same key file.
    const std::string gsettings =
        "GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME='" + homes.config_home.string() + "' gsettings set ";
    for (const char* args : {"org.gnome.system.proxy.http host 10.1.2.3", "org.gnome.system.proxy.http port 3128",
                             "org.gnome.system.proxy.https host 10.1.2.3", "org.gnome.system.proxy.https port 3128",
                             "org.gnome.system.proxy ignore-hosts \"['corp.local', 'localhost']\"",
                             "org.gnome.system.proxy mode manual"}) {
        if (std::system((gsettings + args).c_str()) != 0) GTEST_SKIP() << "gsettings or GNOME's schema is missing";
    }
    const std::string before = homes.keyfile_text();
    ASSERT_NE(before.find("10.1.2.3"), std::string::npos) << before;

    {
        HarnessProcess h(homes.options());
        ASSERT_GT(h.port(), 0) << h.first_line();
        const int core_pid = start_core_in(h, homes.data_dir);
        // Connect, disconnect.
        ASSERT_EQ(h.invoke("enable_system_proxy"), json::parse(R"({"ok":null})"));
        EXPECT_NE(homes.keyfile_text(), before);
        ASSERT_EQ(h.invoke("disable_system_proxy"), json::parse(R"({"ok":null})"));
        EXPECT_EQ(homes.keyfile_text(), before) << "disconnect";

        // Connected, the core is killed: the user's setting comes back without anyone asking.
        ASSERT_EQ(h.invoke("enable_system_proxy"), json::parse(R"({"ok":null})"));
        ::kill(core_pid, SIGKILL);
        EXPECT_TRUE(tavrel::testing::eventually([&] {
            return h.invoke("get_proxy_status")["ok"]["systemProxyEnabled"] == false;
        })) << "the proxy no longer claims to be on";
        EXPECT_EQ(homes.keyfile_text(), before) << "a killed core";
        EXPECT_FALSE(fs::exists(homes.data_dir / "system_proxy.marker"));
        // With no core of ours, nothing is pointed at a dead port.
        const json refused = h.invoke("enable_system_proxy");
        ASSERT_TRUE(refused.contains("err")) << refused.dump();
        EXPECT_NE(refused["err"].get<std::string>().find("not running"), std::string::npos) << refused.dump();
        EXPECT_EQ(homes.keyfile_text(), before);

        // Connected again, then the application quits.
        start_core_in(h, homes.data_dir);
        ASSERT_EQ(h.invoke("enable_system_proxy"), json::parse(R"({"ok":null})"));
        EXPECT_EQ(h.terminate(), 0);
        EXPECT_EQ(homes.keyfile_text(), before) << "exit";
    }
    {
        HarnessProcess h(homes.options());
        ASSERT_GT(h.port(), 0);
        start_core_in(h, homes.data_dir);
        ASSERT_EQ(h.invoke("enable_system_proxy"), json::parse(R"({"ok":null})"));
        ::kill(h.pid(), SIGKILL);
    }
    EXPECT_NE(homes.keyfile_text(), before) << "a crash leaves Tavrel's proxy behind";
    {
        HarnessProcess h(homes.options());
        ASSERT_GT(h.port(), 0);
        EXPECT_EQ(homes.keyfile_text(), before) << "kill -9, then the next start";
    }
}

TEST(SystemThroughHarness, AnUnknownDesktopGetsAnHonestRefusalThatNamesTheAddress) {
    StandinCoreFolder core;
    HarnessProcess h(HarnessOptions{core.args(), {{"XDG_CURRENT_DESKTOP", "XFCE"}}});
    ASSERT_GT(h.port(), 0);
    const int mixed = start_core(h);
    const json refused = h.invoke("enable_system_proxy");
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    const std::string text = refused["err"].get<std::string>();
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(mixed)), std::string::npos) << text;
    EXPECT_NE(text.find("TUN mode"), std::string::npos) << text;
    EXPECT_EQ(h.invoke("get_proxy_status")["ok"]["systemProxyEnabled"], false);
    EXPECT_FALSE(fs::exists(h.config_home() / "glib-2.0" / "settings" / "keyfile"));
}

TEST(SystemThroughHarness, TunWithConsentReloadsTheCoreWithTunAndDns) {
    // Its core's configuration takes ports from the default ranges (see DefaultPortsLock).
    DefaultPortsLock turn;
    // The stand-in, as mihomo, makes TUN only with CAP_NET_ADMIN, which root has; the road of a user
    // who is not root is the test below.
    if (::geteuid() != 0) GTEST_SKIP() << "the consent here grants no rights: run as root (CI does)";
    StandinCoreFolder core;
    std::vector<std::string> args = core.args();
    args.insert(args.end(), {"--elevation", "granted"});
    HarnessProcess h(HarnessOptions{args, {}});
    ASSERT_GT(h.port(), 0);
    // A stored subscription: the core runs runtime.yaml from the data folder, its home.
    write_text(h.data_dir() / "sub.yaml", "mixed-port: " + std::to_string(free_port()) +
                                              "\nexternal-controller: 127.0.0.1:" + std::to_string(free_port()) +
                                              "\nproxies: []\nrules:\n  - MATCH,DIRECT\n");
    ASSERT_EQ(h.invoke("start_core")["ok"]["running"], true);

    const json on = h.invoke("toggle_tun_mode", {{"enable", true}});
    ASSERT_EQ(on, json::parse(R"({"ok":true})")) << on.dump();
    EXPECT_EQ(h.invoke("get_tun_status")["ok"], true);
    EXPECT_EQ(h.invoke("get_proxy_status")["ok"]["tunEnabled"], true);
    const std::string runtime = read_text(h.data_dir() / "runtime.yaml");
    EXPECT_NE(runtime.find("\ntun:\n"), std::string::npos) << runtime;
    EXPECT_NE(runtime.find("\ndns:\n"), std::string::npos) << runtime;
    EXPECT_NE(runtime.find("fake-ip"), std::string::npos) << runtime;
    EXPECT_TRUE(fs::exists(h.data_dir() / "dns_config.yaml"));
    EXPECT_NE(read_text(h.config_dir() / "settings.yaml").find("enable: true"), std::string::npos);
    EXPECT_EQ(h.invoke("get_settings")["ok"]["tun"]["enable"], true);

    const json off = h.invoke("toggle_tun_mode", {{"enable", false}});
    ASSERT_EQ(off, json::parse(R"({"ok":false})")) << off.dump();
    EXPECT_EQ(h.invoke("get_tun_status")["ok"], false);
    EXPECT_EQ(read_text(h.data_dir() / "runtime.yaml").find("\ntun:\n"), std::string::npos);
    EXPECT_EQ(h.invoke("get_settings")["ok"]["tun"]["enable"], false);
}

TEST(SystemThroughHarness, ASubscriptionWithABrokenGroupStillSwitchesTunWithoutIt) {
    // Its core's configuration takes ports from the default ranges (see DefaultPortsLock).
    DefaultPortsLock turn;
    StandinCoreFolder core;
    std::vector<std::string> args = core.args();
    args.insert(args.end(), {"--elevation", "granted"});
    HarnessProcess h(HarnessOptions{args, {}});
    ASSERT_GT(h.port(), 0);
    write_text(h.data_dir() / "sub.yaml",
               "proxies:\n  - {name: HK, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: pw}\n"
               "proxy-groups:\n  - {name: Proxy, type: select, proxies: [HK]}\n  - {name: Broken, proxies: [HK]}\n"
               "rules:\n  - MATCH,Proxy\n");
    ASSERT_EQ(h.invoke("start_core")["ok"]["running"], true);
    const json on = h.invoke("toggle_tun_mode", {{"enable", true}});
    ASSERT_EQ(on, json::parse(R"({"ok":true})")) << on.dump();
    const std::string runtime = read_text(h.data_dir() / "runtime.yaml");
    EXPECT_NE(runtime.find("\ntun:\n"), std::string::npos) << runtime;
    EXPECT_NE(runtime.find("name: Proxy"), std::string::npos) << runtime;
    EXPECT_EQ(runtime.find("Broken"), std::string::npos) << runtime;
}

TEST(SystemThroughHarness, DeclinedConsentChangesNothing) {
    HarnessProcess h(HarnessOptions{{"--elevation", "declined"}, {}});
    ASSERT_GT(h.port(), 0);
    const json before = h.invoke("get_settings")["ok"];
    const json r = h.invoke("toggle_tun_mode", {{"enable", true}});
    ASSERT_TRUE(r.contains("err")) << r.dump();
    EXPECT_EQ(r["err"], "E2001: Permission denied") << "the code and the reason, each once";
    EXPECT_EQ(h.invoke("get_tun_status")["ok"], false);
    EXPECT_EQ(h.invoke("get_settings")["ok"], before);
}

// pkexec's privileged side, played by this test as root: the stand-in pkexec (run by the user who
// is not root) records its arguments, hands the command over through a FIFO, and exits with the
// status this side answers, as pkexec does once the user agreed.
class PolkitStandIn {
public:
    explicit PolkitStandIn(const fs::path& dir) : dir_(dir) {
        ::mkfifo(request().c_str(), 0666);
        ::mkfifo(reply().c_str(), 0666);
        ::chmod(request().c_str(), 0666);
        ::chmod(reply().c_str(), 0666);
        write_text(log(), "");
        ::chmod(log().c_str(), 0666);
        write_text(program(),
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$*\" >> '" +
                       log().string() +
                       "'\n"
                       "printf '%s\\n' \"$@\" > '" +
                       request().string() +
                       "'\n"
                       "read status < '" +
                       reply().string() +
                       "'\n"
                       "exit \"$status\"\n",
                   true);
        thread_ = std::thread([this] { serve(); });
    }
    ~PolkitStandIn() {
        stop_ = true;
        // Unblocks the side waiting for a request (opening fails until it waits there).
        for (int i = 0; i < 100; ++i) {
            const int fd = ::open(request().c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        thread_.join();
    }
    fs::path program() const { return dir_ / "pkexec"; }
    // One line per prompt: the arguments pkexec was given.
    std::vector<std::string> prompts() const {
        std::vector<std::string> out;
        std::istringstream in(read_text(log()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    fs::path request() const { return dir_ / "request"; }
    fs::path reply() const { return dir_ / "reply"; }
    fs::path log() const { return dir_ / "prompts"; }

    void serve() {
        while (!stop_) {
            std::vector<std::string> args;
            {
                std::ifstream in(request());
                for (std::string line; std::getline(in, line);) args.push_back(line);
            }
            if (stop_ || args.empty()) continue;
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid = -1;
            int status = 1;
            if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
                int st = 0;
                waitpid(pid, &st, 0);
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 1;
            }
            std::ofstream(reply()) << status << "\n";
        }
    }

    fs::path dir_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// getcap's report on a file, "" without one.
std::string file_capabilities(const fs::path& file) {
    std::string out;
    if (FILE* p = ::popen(("/usr/sbin/getcap '" + file.string() + "'").c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    return out;
}

// A core file of its own (setcap marks the very file), as an installation or an update leaves it.
void install_core(const fs::path& dir) {
    const fs::path next = dir / "mihomo.new";
    fs::copy_file(standin_core_path(), next, fs::copy_options::overwrite_existing);
    ::chmod(next.c_str(), 0755);
    fs::rename(next, dir / "mihomo");
}

TEST(SystemThroughHarness, TunForAUserWhoIsNotRootGrantsTheCoreItsRightsOnce) {
    // Its core's configuration takes ports from the default ranges (see DefaultPortsLock).
    DefaultPortsLock turn;
    // The privileged half of the consent (setcap) needs root, and so does switching to a user who
    // is not; CI runs as root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as polkit and to run the harness as another user";
    if (!fs::exists("/usr/sbin/getcap") || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "getcap/setcap (libcap2-bin) or setpriv missing: scripts/setup installs them";
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    TempDir shared("tavrel-tun-user");
    ::chmod(shared.path().c_str(), 0755);
    const fs::path core_dir = shared.path() / "core";
    fs::create_directories(core_dir);
    install_core(core_dir);
    const fs::path core = core_dir / "mihomo";
    const fs::path polkit_dir = shared.path() / "polkit";
    fs::create_directories(polkit_dir);
    PolkitStandIn polkit(polkit_dir);

    HarnessOptions options{{"--core-dir", core_dir.string(), "--pkexec", polkit.program().string()}, {}};
    options.run_as = std::pair{nobody, nogroup};
    HarnessProcess h(std::move(options));
    ASSERT_GT(h.port(), 0) << h.first_line();
    write_text(h.data_dir() / "sub.yaml", "mixed-port: " + std::to_string(free_port()) +
                                              "\nexternal-controller: 127.0.0.1:" + std::to_string(free_port()) +
                                              "\nproxies: []\nrules:\n  - MATCH,DIRECT\n");
    ::chown(h.data_dir().c_str(), nobody, nogroup);
    // Ports of its own: the core is restarted on them, and the default ones belong to other tests.
    const json ports = {{"patch", {{"proxy", {{"mixed_port", free_port()}, {"controller_port", free_port()}}}}}};
    ASSERT_TRUE(h.invoke("patch_settings", ports).contains("ok"));
    ASSERT_EQ(h.invoke("start_core")["ok"]["running"], true);

    // The first switch asks, and the consent marks the very core file.
    const json on = h.invoke("toggle_tun_mode", {{"enable", true}});
    ASSERT_EQ(on, json::parse(R"({"ok":true})")) << on.dump();
    const std::string granted = "/usr/sbin/setcap cap_net_admin,cap_net_bind_service+ep " + core.string();
    EXPECT_EQ(polkit.prompts(), (std::vector<std::string>{granted}));
    EXPECT_NE(file_capabilities(core).find("cap_net_admin"), std::string::npos) << file_capabilities(core);
    EXPECT_EQ(h.invoke("get_tun_status")["ok"], true);
    EXPECT_EQ(h.invoke("get_proxy_status")["ok"]["tunEnabled"], true);

    // Off and on again: the core has its rights, nobody is asked.
    ASSERT_EQ(h.invoke("toggle_tun_mode", {{"enable", false}}), json::parse(R"({"ok":false})"));
    ASSERT_EQ(h.invoke("toggle_tun_mode", {{"enable", true}}), json::parse(R"({"ok":true})"));
    EXPECT_EQ(polkit.prompts().size(), 1u);

    // An update replaces the core: a new file without the rights, so the next switch asks again.
    ASSERT_EQ(h.invoke("toggle_tun_mode", {{"enable", false}}), json::parse(R"({"ok":false})"));
    install_core(core_dir);
    EXPECT_EQ(file_capabilities(core).find("cap_net_admin"), std::string::npos);
    ASSERT_EQ(h.invoke("toggle_tun_mode", {{"enable", true}}), json::parse(R"({"ok":true})"));
    EXPECT_EQ(polkit.prompts(), (std::vector<std::string>{granted, granted}));
}

// One loopback server with a geolocation reply, a 204 check and the log of who asked.
class LoopbackServices {
public:
    LoopbackServices() {
        server_.Get("/geo/json", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                ++hits_;
            }
            res.set_content(R"({"ip":"203.0.113.7","country":"NL","city":"Amsterdam","org":"Loopback"})",
                            "application/json");
            (void)req;
        });
        server_.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        // A service with nothing usable to say: a lookup asking only it goes on to its next pass.
        server_.Get("/unusable", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++unusable_;
            res.status = 503;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~LoopbackServices() {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int unusable_asked() {
        std::lock_guard lock(mutex_);
        return unusable_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int hits_ = 0;
    int unusable_ = 0;
};

TEST(SystemThroughHarness, AddressesAndTheDelayGoThroughTheRunningCore) {
    LoopbackServices services;
    StandinCoreFolder core;
    std::vector<std::string> args = core.args();
    args.insert(args.end(),
                {"--ip-service", services.url("/geo/json"), "--connectivity-url", services.url("/generate_204")});
    HarnessProcess h(HarnessOptions{args, {}});
    ASSERT_GT(h.port(), 0);
    start_core(h);

    const json proxied = h.invoke("get_proxy_ip");
    ASSERT_TRUE(proxied.contains("ok")) << proxied.dump();
    EXPECT_EQ(
        proxied["ok"],
        json::parse(R"({"ip":"203.0.113.7","country":"NL","countryCode":"NL","city":"Amsterdam","isp":"Loopback"})"));
    EXPECT_EQ(h.invoke("get_real_ip")["ok"]["ip"], "203.0.113.7");
    const json delay = h.invoke("test_proxy_delay");
    ASSERT_TRUE(delay["ok"].is_number_integer()) << delay.dump();
    EXPECT_GE(delay["ok"].get<int>(), 0);
    EXPECT_EQ(h.invoke("test_proxy_delay", {{"url", services.url("/missing")}})["ok"], -1);
    EXPECT_EQ(h.invoke("test_proxy_delay", {{"url", "file:///etc/passwd"}})["err"],
              "Invalid URL: must start with http:// or https://");
    EXPECT_EQ(h.invoke("open_external_url", {{"url", "weixin://pay"}})["err"],
              "Invalid URL: must start with http:// or https://");
}

// A quit while an address lookup pauses before its next pass: the lookup gives up, so the exit
// neither waits out its bound nor leaves the lookup running behind it.
TEST(SystemThroughHarness, AQuitDuringAnAddressLookupEndsTheLookup) {
    LoopbackServices services;
    HarnessProcess h(HarnessOptions{{"--ip-service", services.url("/unusable")}, {}});
    ASSERT_GT(h.port(), 0);
    auto lookup = std::async(std::launch::async, [&h] { return h.invoke("get_real_ip"); });
    ASSERT_TRUE(tavrel::testing::eventually([&] { return services.unusable_asked() > 0; }));
    const auto quit = std::chrono::steady_clock::now();
    EXPECT_EQ(h.terminate(), 0);
    const auto took = std::chrono::steady_clock::now() - quit;
    lookup.wait();

    std::vector<std::string> messages;
    for (const auto& file : fs::directory_iterator(h.data_dir() / "logs")) {
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);) {
            auto decoded = tavrel::utils::decode_log_line(line);
            if (decoded.ok()) messages.push_back(json::parse(decoded.value())["fields"]["message"].get<std::string>());
        }
    }
    auto logged = [&](const std::string& m) {
        return std::find(messages.begin(), messages.end(), m) != messages.end();
    };
    EXPECT_TRUE(logged("Cleanup completed"));
    EXPECT_FALSE(logged("Exiting while background work is still running"))
        << "the exit waited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(services.unusable_asked(), 1)
        << "no second pass; the exit waited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms";
}

TEST(SystemThroughHarness, OpenersAreRecordedNeverTheDesktops) {
    // An xdg-open that leaves a mark, first on PATH: the harness must never start it.
    TempDir bin("tavrel-sys-bin");
    const auto spy = bin.path() / "xdg-open";
    const auto mark = bin.path() / "started";
    write_text(spy, "#!/bin/sh\necho \"$@\" >> '" + mark.string() + "'\n");
    std::filesystem::permissions(spy, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    HarnessProcess h(HarnessOptions{{}, {{"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}}});
    ASSERT_GT(h.port(), 0);
    EXPECT_EQ(h.invoke("open_external_url", {{"url", "https://pay.example/checkout"}}), json::parse(R"({"ok":null})"));
    for (const char* command : {"open_config_dir", "open_log_dir", "open_cache_dir"})
        EXPECT_TRUE(h.invoke(command).contains("ok")) << command;
    EXPECT_EQ(h.invoke("open_external_url", {{"url", "https://x/\r\nX: y"}})["err"],
              "Invalid URL: contains a space or control character");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a started opener would have written by now
    EXPECT_FALSE(std::filesystem::exists(mark)) << read_text(mark);
}

TEST(SystemThroughHarness, TheProtectedArchiveOpensOnlyWithItsPassword) {
    TempDir tmp("tavrel-sys-tmp");
    HarnessProcess h(HarnessOptions{{}, {{"TMPDIR", tmp.path().string()}}});
    ASSERT_GT(h.port(), 0);
    ASSERT_EQ(h.invoke("patch_settings", {{"patch", {{"general", {{"language", "en-US"}}}}}}).contains("ok"), true);

    const json plain = h.invoke("export_diagnostic_archive", {{"options", json::object()}});
    ASSERT_TRUE(plain.contains("ok")) << plain.dump();
    EXPECT_EQ(plain["ok"]["encrypted"], false);
    EXPECT_GE(plain["ok"]["fileCount"].get<int>(), 3) << "settings, machine record, metadata (and the log)";

    const json locked =
        h.invoke("export_diagnostic_archive", {{"options", {{"password", "s3cret"}, {"includeLogs", false}}}});
    ASSERT_TRUE(locked.contains("ok")) << locked.dump();
    const std::string path = locked["ok"]["filePath"];
    EXPECT_TRUE(path.ends_with(".zip.enc"));
    EXPECT_TRUE(path.starts_with(tmp.path().string()));
    EXPECT_EQ(locked["ok"]["fileCount"], 3);

    const json wrong = h.invoke("decrypt_diagnostic_file", {{"filePath", path}, {"password", "nope"}});
    EXPECT_EQ(wrong["err"], "Wrong password or damaged archive");
    const json right = h.invoke("decrypt_diagnostic_file", {{"filePath", path}, {"password", "s3cret"}});
    ASSERT_TRUE(right.contains("ok")) << right.dump();
    EXPECT_TRUE(read_text(right["ok"].get<std::string>()).starts_with("PK"));
    EXPECT_EQ(h.invoke("export_diagnostic_archive", {{"options", {{"password", ""}}}})["err"],
              "Password must not be empty");

    const json info = h.invoke("get_diagnostic_info");
    EXPECT_EQ(info["ok"]["appVersion"], "0.1.6");
    EXPECT_EQ(info["ok"]["coreVersion"], nullptr);
}

}  // namespace

namespace {

TEST(SystemThroughHarness, LaunchAtSignInIsAnAutostartEntry) {
    HarnessProcess h;
    ASSERT_GT(h.port(), 0);
    const fs::path entry = h.config_home() / "autostart" / "Tavrel.desktop";
    EXPECT_EQ(h.invoke("get_auto_launch")["ok"], false);
    ASSERT_EQ(h.invoke("set_auto_launch", {{"enabled", true}}), json::parse(R"({"ok":null})"));
    ASSERT_EQ(h.invoke("set_auto_launch", {{"enabled", true}}), json::parse(R"({"ok":null})"));
    EXPECT_EQ(h.invoke("get_auto_launch")["ok"], true);
    const std::string text = read_text(entry);
    EXPECT_NE(text.find("tavrel-harness\" --minimized\n"), std::string::npos) << text;
    ASSERT_EQ(h.invoke("set_auto_launch", {{"enabled", false}}), json::parse(R"({"ok":null})"));
    ASSERT_EQ(h.invoke("set_auto_launch", {{"enabled", false}}), json::parse(R"({"ok":null})"));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(h.invoke("get_auto_launch")["ok"], false);

    const json platform = h.invoke("get_platform_info")["ok"];
    EXPECT_EQ(platform.dump(), h.invoke("get_platform_info")["ok"].dump());
    EXPECT_EQ(platform["isDesktop"], true);
    EXPECT_EQ(h.invoke("get_system_info")["ok"]["os"], "linux");
}

}  // namespace
