// Launch at sign-in as a desktop session does it: the autostart entry that set_auto_launch writes is
// read back, its Exec line is split the way the desktop splits it and run as it stands, on this
// test's display and on a session bus with a stand-in tray host. The application stays up with its
// window hidden to the tray and its tray item registered; the tray's first "show" brings the
// window up.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "lib.hpp"
#include "shell/headless/headless_shell.hpp"
#include "state/app_state.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/session_bus.hpp"
#include "support/spawn.hpp"
#include "support/temp_env.hpp"
#include "system/services.hpp"

extern char** environ;

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The desktop entry's string escapes undone (\s, \n, \t, \r, \\).
std::string unescape_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char c = value[++i];
        out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return out;
}

// The Exec key split into arguments as the desktop entry rules say: spaces separate, double quotes
// group, and inside them a backslash takes the next character literally.
std::vector<std::string> split_exec(std::string_view exec) {
    std::vector<std::string> args;
    std::string current;
    bool in_arg = false;
    bool quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size()) {
                current += exec[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == ' ') {
            if (in_arg) args.push_back(std::move(current));
            current.clear();
            in_arg = false;
        } else if (c == '"') {
            quoted = in_arg = true;
        } else {
            current += c;
            in_arg = true;
        }
    }
    if (in_arg) args.push_back(std::move(current));
    return args;
}

std::optional<std::string> exec_line(const std::string& entry) {
    std::size_t at = 0;
    while (at < entry.size()) {
        const std::size_t end = entry.find('\n', at);
        const std::string line = entry.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind("Exec=", 0) == 0) return unescape_value(line.substr(5));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

// xwininfo's account of the window named `title`: "" when there is none.
std::string window_info(const std::string& title) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // Its "no such window" on standard error is an answer here, not noise for the test's output.
    const auto child = tavrel::testing::spawn_capturing({"sh", "-c", "exec xwininfo -name \"$0\" 2>/dev/null", title},
                                                        env, STDOUT_FILENO);
    if (child.pid < 0) return "";
    std::string out;
    char buf[1024];
    for (ssize_t n; (n = read(child.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

bool viewable(const std::string& info) { return info.find("Map State: IsViewable") != std::string::npos; }

// Writes the entry through the command the settings screen calls, for `app` as the executable.
std::string write_autostart_entry(const fs::path& app, const fs::path& config_home) {
    tavrel::testing::ScopedEnv xdg("XDG_CONFIG_HOME", config_home.string());
    auto state = state::make_app_state();
    state->services().set_executable_path_resolver([app]() -> Result<fs::path, std::string> { return app; });
    commands::Dispatcher dispatcher(build_command_registry());
    std::promise<std::pair<bool, std::string>> answer;
    shell::headless::invoke(dispatcher, commands::Call{"set_auto_launch", nlohmann::json{{"enabled", true}},
                                                       [&answer](bool ok, std::string text) {
                                                           answer.set_value({ok, std::move(text)});
                                                       },
                                                       state});
    auto future = answer.get_future();
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    const auto [ok, text] = future.get();
    EXPECT_TRUE(ok) << text;
    const fs::path entry = config_home / "autostart" / "Tavrel.desktop";
    EXPECT_TRUE(fs::exists(entry));
    return fs::exists(entry) ? tavrel::testing::read_text(entry) : "";
}

TEST(MinimizedStart, TheAutostartLineStartsHiddenToTheTrayAndTheTrayShowsTheWindow) {
    const fs::path app = fs::path(TAVREL_BUILD_DIR) / "tavrel";
    if (!fs::exists(app)) GTEST_SKIP() << "the application is not built";
    for (const char* tool : {"dbus-daemon", "xwininfo"}) {
        if (!tavrel::testing::on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";

    tavrel::testing::TempDir dir("tavrel-autostart");
    const std::string entry = write_autostart_entry(app, dir.path() / "config");
    const auto exec = exec_line(entry);
    ASSERT_TRUE(exec) << entry;
    const std::vector<std::string> argv = split_exec(*exec);
    ASSERT_EQ(argv, (std::vector<std::string>{app.string(), "--minimized"})) << *exec;

    // The session the desktop starts it in: our display, our bus with its tray host, fresh folders.
    tavrel::testing::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "the private bus did not start";
    tavrel::testing::BusLoop loop;
    std::unique_ptr<tavrel::testing::FakeWatcher> watcher;
    loop.run([&] { watcher = std::make_unique<tavrel::testing::FakeWatcher>(bus.address()); });

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v(*e);
        bool drop = false;
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "WAYLAND_DISPLAY="})
            drop = drop || v.rfind(name, 0) == 0;
        if (!drop) env.push_back(v);
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    env.push_back("XDG_DATA_HOME=" + (dir.path() / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir.path() / "config").string());
    const auto child = tavrel::testing::spawn_capturing(argv, env, STDERR_FILENO);
    ASSERT_GT(child.pid, 0);
    std::string log;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = read(child.out, buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
        close(child.out);
    });
    auto running = [&] { return waitpid(child.pid, nullptr, WNOHANG) == 0; };

    // Up: the tray item registered with the host.
    const bool registered = tavrel::testing::eventually(
        [&] {
            std::vector<std::string> seen;
            loop.run([&] { seen = watcher->registered(); });
            return !seen.empty() || !running();
        },
        60s);
    EXPECT_TRUE(registered);
    std::vector<std::string> items;
    loop.run([&] { items = watcher->registered(); });
    ASSERT_EQ(items.size(), 1u) << "no tray item registered";
    ASSERT_TRUE(running()) << "the application ended";
    // A start that shows the window does so at the latest the shell's first-show wait (1.5 s) after
    // the tray came up; twice that and it is still hidden.
    EXPECT_FALSE(tavrel::testing::eventually([] { return viewable(window_info("Brimvale")); }, 3s))
        << "the window was shown on a start to the tray";
    ASSERT_TRUE(running()) << "the application ended";

    // The tray's "show window" item: the first show brings the window up.
    GDBusConnection* client = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(client, nullptr);
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(client, items[0].c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error != nullptr) g_error_free(error);
    if (reply != nullptr) g_variant_unref(reply);
    g_object_unref(client);
    EXPECT_TRUE(tavrel::testing::eventually([] { return viewable(window_info("Brimvale")); }, 30s))
        << "the tray's show did not bring the window up";
    EXPECT_TRUE(running());

    kill(child.pid, SIGTERM);
    int status = 0;
    waitpid(child.pid, &status, 0);
    reader.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    loop.run([&] { watcher.reset(); });
}

}  // namespace
}  // namespace tavrel
