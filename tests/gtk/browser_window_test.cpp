// The in-app browser's window on a real display, driven through its page commands: a second
// top-level window with its own web view opens on a loopback page (a screenshot of the screen is
// kept in the build folder), navigates, goes back, reloads and tells its address; clearing the
// session empties the page's local storage; the page cannot reach any command although the main
// window's bridge is live; closing removes the window; while the system proxy is on, the
// page's requests go through the stand-in core's mixed port; and the browser's own network
// process starts with its first window, not with the application.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "browser/window_host.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "lib.hpp"
#include "platform/url_opener.hpp"
#include "shell/gtk/browser_host.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/plugins.hpp"
#include "state/app_state.hpp"
#include "support/gtk_loop.hpp"
#include "support/ports.hpp"
#include "support/standin_core.hpp"
#include "support/temp_env.hpp"

namespace tavrel::shell::gtk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::testing::pump_until;

// WebKit network processes started by this process (one per set of website data in use).
int network_processes() {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    while (dirent* e = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        if (name.rfind("WebKitNetwork", 0) == 0 && std::atoi(line.c_str() + close + 4) == getpid()) ++count;
    }
    closedir(proc);
    return count;
}

// What the loopback site's pages tell it.
class Site {
public:
    Site() {
        server_.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"HTML(<!doctype html><title>Tavrel test page</title><body style="background:#2a6">
<h1>loopback page</h1><script>
var tried = [];
try { window.webkit.messageHandlers.ipc.postMessage({id: 1, cmd: "get_version", args: {}}); tried.push("handler"); } catch (e) {}
try { window.postMessage({__tavrelIpc: 1, id: 2, cmd: "get_version", args: {}}, "*"); tried.push("post"); } catch (e) {}
var stored = localStorage.getItem("k");
localStorage.setItem("k", "v");
fetch("/report?page=page&ls=" + encodeURIComponent(String(stored)) + "&webkit=" + typeof window.webkit +
      "&ipc=" + typeof window.__TAVREL_IPC__ + "&tried=" + tried.join("+"));
</script></body>)HTML",
                            "text/html");
        });
        server_.Get("/second.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"HTML(<!doctype html><body><script>fetch("/report?page=second");</script></body>)HTML",
                            "text/html");
        });
        server_.Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
            json r;
            for (const auto& [k, v] : req.params) r[k] = v;
            std::lock_guard lock(mutex_);
            reports_.push_back(r);
            res.set_content("ok", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Site() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<json> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Waits for the n-th report (1-based) and returns it.
    json report(std::size_t n) {
        json out;
        pump_until([&] {
            auto r = reports();
            if (r.size() < n) return false;
            out = r[n - 1];
            return true;
        });
        return out;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<json> reports_;
};

constexpr const char* kMainPage = R"HTML(<!doctype html><html><body style="background:#246">
<script>window.__TAVREL_IPC__ = {resolve() {}, emit() {}};</script>main window</body></html>)HTML";

class BrowserWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (gdk_display_get_default() == nullptr) GTEST_SKIP() << "no display";
        // The main window with its live bridge: a call that arrives there is counted.
        auto registry = std::make_shared<commands::CommandRegistry>(
            std::vector<commands::CommandSpec>{{"get_version", commands::Mode::Inline, {}}});
        registry->add_inline("get_version", [this] {
            ++bridge_calls_;
            return nlohmann::ordered_json("0.1.6");
        });
        GtkShellOptions options;
        options.context = build_app_context();
        options.context.windows[0].visible = true;
        options.dispatcher = std::make_shared<commands::Dispatcher>(registry);
        options.state = state_;
        options.plugins = std::make_shared<PluginRegistry>();
        options.opener = std::make_shared<platform::RecordingUrlOpener>();
        options.page_source = [](std::string_view) { return PageFile{kMainPage, "text/html"}; };
        shell_ = GtkShell::create(std::move(options));
        shell_->create_windows();

        host_ = GtkBrowserHost::create(data_.path() / "browser");
        state_->browser_host.set(host_);
        follow_ = browser::follow_system_proxy(*state_, host_);
        state_->browser_config.write([&](auto& c) { c.proxy_port = static_cast<std::uint16_t>(dead_.port()); });
    }
    void TearDown() override {
        if (!shell_) return;
        state_->system_proxy.unsubscribe(follow_);
        state_->browser_host.set(nullptr);
        host_.reset();
        gtk_widget_destroy(GTK_WIDGET(shell_->main_window()));
        shell_.reset();
        pump_until([] { return !g_main_context_pending(nullptr); }, 5s);
    }

    // Runs a page command on the shared runtime while this thread keeps the GTK loop going.
    std::pair<bool, json> call(const std::string& name, json args = json::object()) {
        auto result = std::make_shared<std::optional<std::pair<bool, std::string>>>();
        auto mutex = std::make_shared<std::mutex>();
        commands::Call c{name, std::move(args),
                         [result, mutex](bool ok, std::string text) {
                             std::lock_guard lock(*mutex);
                             *result = std::pair{ok, std::move(text)};
                         },
                         state_};
        shell::headless::invoke(commands_, std::move(c));
        EXPECT_TRUE(pump_until([&] {
            std::lock_guard lock(*mutex);
            return result->has_value();
        })) << name;
        std::lock_guard lock(*mutex);
        if (!result->has_value()) return {false, json("<no answer>")};
        return {(*result)->first, json::parse((*result)->second)};
    }

    void screenshot(const std::string& name) {
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* shot =
            gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
        ASSERT_NE(shot, nullptr);
        const auto file = std::filesystem::path(TAVREL_BUILD_DIR) / name;
        EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
        g_object_unref(shot);
    }

    tavrel::testing::TempDir data_{"tavrel-browser-gtk"};
    tavrel::testing::DeadPort dead_;
    std::shared_ptr<state::AppState> state_ = state::make_app_state();
    std::shared_ptr<GtkShell> shell_;
    std::shared_ptr<GtkBrowserHost> host_;
    std::uint64_t follow_ = 0;
    std::atomic<int> bridge_calls_{0};
    commands::Dispatcher commands_{build_command_registry()};
    Site site_;
};

TEST_F(BrowserWindow, OpensNavigatesClearsAndClosesWithoutReachingACommand) {
    auto [opened, label] = call("open_browser", {{"url", site_.url("/page.html")}});
    ASSERT_TRUE(opened) << label;
    const std::string l = label.get<std::string>();
    GtkWindow* window = host_->window(l);
    ASSERT_NE(window, nullptr);
    EXPECT_NE(window, shell_->main_window()) << "a second top-level window";
    EXPECT_STREQ(gtk_window_get_title(window), "Tavrel Browser");

    json first = site_.report(1);
    EXPECT_EQ(first["page"], "page");
    EXPECT_EQ(first["ls"], "null");
    EXPECT_EQ(first["webkit"], "undefined") << "no message handler is placed in the browser's pages";
    EXPECT_EQ(first["ipc"], "undefined");
    pump_until([] { return false; }, 1s);  // give a stray message every chance to arrive
    EXPECT_EQ(bridge_calls_, 0) << "a page in the browser window reached a command";
    screenshot("browser-window.png");

    EXPECT_EQ(call("browser_navigate", {{"url", site_.url("/second.html")}}).second, nullptr);
    EXPECT_EQ(site_.report(2)["page"], "second");
    EXPECT_EQ(call("browser_get_url").second, site_.url("/second.html"));

    // Back may restore the page from the back-forward cache without running it again: the
    // address tells.
    EXPECT_EQ(call("browser_go_back").second, nullptr);
    EXPECT_TRUE(pump_until([&] { return call("browser_get_url").second == site_.url("/page.html"); }, 10s));

    const std::size_t before_refresh = site_.reports().size();
    EXPECT_EQ(call("browser_refresh").second, nullptr);
    const json refreshed = site_.report(before_refresh + 1);
    EXPECT_EQ(refreshed["page"], "page");
    EXPECT_EQ(refreshed["ls"], "v") << "the page's storage kept its value";

    const auto cleared = call("clear_browser_session", {{"dataTypes", {"local_storage"}}});
    EXPECT_EQ(cleared.second["success"], true) << cleared.second;
    EXPECT_EQ(call("browser_refresh").second, nullptr);
    EXPECT_EQ(site_.report(before_refresh + 2)["ls"], "null") << "clearing emptied the page's local storage";

    // Neither a command nor the page itself takes the window to a local file.
    EXPECT_FALSE(call("browser_navigate", {{"url", "file:///etc/hostname"}}).first);
    EXPECT_EQ(call("browser_execute_script", {{"script", "location.href = 'file:///etc/hostname';"}}).second, nullptr);
    pump_until([] { return false; }, 1s);
    EXPECT_EQ(call("browser_get_url").second, site_.url("/page.html"));
    EXPECT_EQ(bridge_calls_, 0);

    EXPECT_EQ(call("close_browser").second, nullptr);
    EXPECT_TRUE(pump_until([&] { return host_->window(l) == nullptr; }, 10s));
    EXPECT_EQ(call("get_browser_status").second, "idle");
}

// Most sessions never open the browser: its web context, and the network process that comes with
// it (about 20 MiB), wait for the first window, whatever the proxy did meanwhile.
TEST_F(BrowserWindow, StartsItsNetworkProcessWithItsFirstWindow) {
    pump_until([] { return false; }, 2s);  // the main window's page is up with its own
    const int before = network_processes();
    state_->system_proxy.publish({true, "127.0.0.1", static_cast<std::uint16_t>(dead_.port())});
    state_->system_proxy.publish({false, "127.0.0.1", static_cast<std::uint16_t>(dead_.port())});
    pump_until([] { return false; }, 2s);
    EXPECT_EQ(network_processes(), before) << "the browser started a network process before any window";
    ASSERT_TRUE(call("open_browser", {{"url", site_.url("/page.html")}}).first);
    EXPECT_EQ(site_.report(1)["page"], "page");
    EXPECT_EQ(network_processes(), before + 1);
    EXPECT_EQ(call("close_browser").second, nullptr);
}

// Another thread's request is carried to the GTK thread and waits for it, even while that thread
// is between two loop iterations (as before and after the main loop, and in this test's pumping):
// run on the asking thread instead, WebKit aborted or wedged the whole process.
TEST_F(BrowserWindow, RequestsFromOtherThreadsRunOnlyOnTheGtkThread) {
    pump_until([] { return !g_main_context_pending(nullptr); }, 5s);
    auto asked = std::async(std::launch::async, [this] { return host_->window_exists("isolated_browser_none"); });
    // This thread stays out of the loop: nothing may answer the request meanwhile.
    EXPECT_EQ(asked.wait_for(300ms), std::future_status::timeout) << "the request ran off the GTK thread";
    EXPECT_TRUE(pump_until([&] { return asked.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_FALSE(asked.get());
}

TEST_F(BrowserWindow, ClosingWithClearSessionForgetsWhatThePagesStored) {
    ASSERT_TRUE(call("open_browser", {{"url", site_.url("/page.html")}}).first);
    EXPECT_EQ(site_.report(1)["ls"], "null");
    EXPECT_EQ(call("close_browser", {{"clearSession", false}}).second, nullptr);
    ASSERT_TRUE(call("open_browser", {{"url", site_.url("/page.html")}}).first);
    EXPECT_EQ(site_.report(2)["ls"], "v") << "kept without clearSession";
    EXPECT_EQ(call("close_browser", {{"clearSession", true}}).second, nullptr);
    ASSERT_TRUE(call("open_browser", {{"url", site_.url("/page.html")}}).first);
    EXPECT_EQ(site_.report(3)["ls"], "null") << "cleared with clearSession";
    EXPECT_EQ(call("close_browser").second, nullptr);
}

TEST_F(BrowserWindow, WhileTheSystemProxyIsOnPagesGoThroughTheCoresMixedPort) {
    if (!std::filesystem::exists(tavrel::testing::standin_core_path())) GTEST_SKIP() << "no stand-in core built";
    tavrel::testing::TempDir core_dir{"tavrel-browser-core"};
    const int mixed = tavrel::testing::free_port();
    const int controller = tavrel::testing::free_port();
    const auto config = core_dir.path() / "config.yaml";
    {
        std::ofstream out(config);
        out << "mixed-port: " << mixed << "\nmode: rule\nexternal-controller: 127.0.0.1:" << controller
            << "\nrules: [\"MATCH,DIRECT\"]\n";
    }
    const pid_t core = tavrel::testing::spawn_standin_core(core_dir.path(), config, core_dir.path() / "out.log");
    ASSERT_GT(core, 0);
    httplib::Client api("127.0.0.1", controller);
    api.set_connection_timeout(1s);
    ASSERT_TRUE(pump_until(
        [&] {
            auto r = api.Get("/version");
            return r && r->status == 200;
        },
        15s));

    {
        auto before = api.Get("/connections");
        ASSERT_TRUE(before);
        const json totals = json::parse(before->body, nullptr, false);
        ASSERT_EQ(totals["downloadTotal"], 0) << "the stand-in carried nothing yet";
    }
    state_->system_proxy.publish({true, "127.0.0.1", static_cast<std::uint16_t>(mixed)});
    ASSERT_TRUE(call("open_browser", {{"url", site_.url("/page.html")}}).first);
    EXPECT_EQ(site_.report(1)["page"], "page");
    // The stand-in lists a connection while it is open and counts its bytes for good: either
    // shows the page's requests crossed the mixed port (nothing else talks to this core).
    json seen;
    const bool through = pump_until(
        [&] {
            auto r = api.Get("/connections");
            if (!r || r->status != 200) return false;
            seen = json::parse(r->body, nullptr, false);
            for (const auto& c : seen["connections"]) {
                if (c["metadata"]["destinationPort"] == std::to_string(site_.port())) return true;
            }
            return seen["downloadTotal"].is_number() && seen["downloadTotal"].get<std::uint64_t>() > 0 &&
                   seen["uploadTotal"].get<std::uint64_t>() > 0;
        },
        15s);
    EXPECT_TRUE(through) << seen.dump();

    state_->system_proxy.publish({false, "127.0.0.1", static_cast<std::uint16_t>(mixed)});
    EXPECT_EQ(call("close_browser").second, nullptr);
    kill(core, SIGTERM);
    waitpid(core, nullptr, 0);
}

}  // namespace
}  // namespace tavrel::shell::gtk
