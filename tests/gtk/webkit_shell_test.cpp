// The GTK shell with real WebKit views on a display (an Xvfb of its own when there is none): the
// page bridge end to end, its refusal of a sub-frame and of a second view, the main view staying on
// the app origin, new windows going to the browser, and the page coming back after its web process
// crashed, and the support chat loading in its frame but never in the main view.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "commands/table.hpp"
#include "lib.hpp"
#include "platform/url_opener.hpp"
#include "shell/gtk/allocator_pace.hpp"
#include "shell/gtk/caret_rest.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/plugins.hpp"
#include "state/app_state.hpp"
#include "support/gtk_loop.hpp"

extern char** environ;

namespace tavrel::shell::gtk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::testing::pump_until;

bool g_have_display = false;
std::string g_no_display_reason;

// ---- the page ----------------------------------------------------------------------------------

// The page keeps what the native side tells it, so the test can read it back.
constexpr const char* kIndex = R"HTML(<!doctype html><html><head><script>
window.__answers = []; window.__events = [];
window.__TAVREL_IPC__ = {
  resolve(id, ok, value) { window.__answers.push([id, ok, value]); },
  emit(name, payload) { window.__events.push([name, payload]); }
};
window.__platform = window.__TAVREL_OS__ && window.__TAVREL_OS__.platform;
</script></head><body><iframe src="/frame.html"></iframe></body></html>)HTML";

// A page framed by the app page, on the app origin itself: still not allowed to call.
constexpr const char* kFrame = R"HTML(<!doctype html><script>
window.hasBridge = typeof window.webkit !== "undefined";
window.attack = function () {
  top.postMessage({__tavrelIpc: 1, id: 2, cmd: "get_version", args: {}}, "*");
  try { window.webkit.messageHandlers.ipc.postMessage({id: 3, cmd: "get_version", args: {}}); } catch (e) {}
};
</script>)HTML";

// What a second view on the app origin tries.
constexpr const char* kSecond = R"HTML(<!doctype html><script>
window.hasBridge = typeof window.webkit !== "undefined";
try { window.webkit.messageHandlers.ipc.postMessage({id: 7, cmd: "get_version", args: {}}); } catch (e) {}
window.postMessage({__tavrelIpc: 1, id: 8, cmd: "get_version", args: {}}, "*");
window.done = true;
</script>)HTML";

PageFile test_page(std::string_view path) {
    if (path == "/frame.html") return {kFrame, "text/html"};
    if (path == "/second.html") return {kSecond, "text/html"};
    return {kIndex, "text/html"};
}

// ---- driving the loop ----------------------------------------------------------------------------

// Runs `script` in a view's page world and returns its value as JSON.
json evaluate(WebKitWebView* view, const std::string& script) {
    struct Result {
        bool done = false;
        json value;
    } result;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Result*>(data);
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (v != nullptr) {
                char* text = jsc_value_to_json(v, 0);
                r->value = json::parse(text != nullptr ? text : "null", nullptr, false);
                g_free(text);
                g_object_unref(v);
            } else {
                r->value = json{{"error", error != nullptr ? error->message : "?"}};
                if (error != nullptr) g_error_free(error);
            }
            r->done = true;
        },
        &result);
    EXPECT_TRUE(pump_until([&] { return result.done; })) << script;
    return result.value;
}

bool wait_loaded(WebKitWebView* view) {
    return pump_until([&] { return !webkit_web_view_is_loading(view); }) &&
           pump_until([&] { return evaluate(view, "document.readyState === 'complete'") == json(true); });
}

json answers(WebKitWebView* view) { return evaluate(view, "window.__answers || null"); }

// The page's web process: a descendant of this process named WebKitWebProcess.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return out;
    std::vector<std::pair<pid_t, pid_t>> parent;  // pid, ppid
    std::vector<std::pair<pid_t, std::string>> names;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto open = line.find('(');
        auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const pid_t ppid = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
        parent.emplace_back(pid, ppid);
        names.emplace_back(pid, line.substr(open + 1, close - open - 1));
    }
    closedir(proc);
    auto descends = [&](pid_t pid) {
        for (int depth = 0; depth < 8 && pid > 1; ++depth) {
            pid_t up = 0;
            for (auto& [p, pp] : parent) {
                if (p == pid) up = pp;
            }
            if (up == getpid()) return true;
            pid = up;
        }
        return false;
    };
    for (auto& [pid, name] : names) {
        if (name.rfind("WebKitWebProces", 0) == 0 && descends(pid)) out.push_back(pid);
    }
    return out;
}

class WebKitShell : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_have_display) GTEST_SKIP() << g_no_display_reason;
        auto registry = std::make_shared<commands::CommandRegistry>(
            std::vector<commands::CommandSpec>{{"get_version", commands::Mode::Inline, {}}});
        registry->add_inline("get_version", [this] {
            ++calls_;
            return nlohmann::ordered_json("0.1.6");
        });
        GtkShellOptions options;
        options.context = build_app_context();
        options.context.windows[0].visible = true;
        options.dispatcher = std::make_shared<commands::Dispatcher>(registry);
        options.state = state::make_app_state();
        options.plugins = std::make_shared<PluginRegistry>();
        options.opener = opener_;
        options.page_source = test_page;
        options.chat_id = [this] { return chat_id_; };
        shell_ = GtkShell::create(std::move(options));
        shell_->create_windows();
        view_ = shell_->main_view();
        ASSERT_NE(view_, nullptr);
        ASSERT_TRUE(wait_loaded(view_));
        ASSERT_TRUE(pump_until([&] {
            return evaluate(view_,
                            "!!(frames[0] && frames[0].attack && frames[0].document.readyState === 'complete')") ==
                   json(true);
        }));
    }
    void TearDown() override {
        if (shell_) gtk_widget_destroy(GTK_WIDGET(shell_->main_window()));
        shell_.reset();
        pump_until([] { return !g_main_context_pending(nullptr); }, 5s);
    }

    // Posts a call from the top frame and waits until it is answered.
    json call_from_top(int id) {
        evaluate(view_, "window.webkit.messageHandlers.ipc.postMessage({id: " + std::to_string(id) +
                            ", cmd: 'get_version', args: {}}); true");
        json result;
        EXPECT_TRUE(pump_until([&] {
            result = answers(view_);
            for (const auto& a : result) {
                if (a[0] == id) return true;
            }
            return false;
        }));
        return result;
    }

    std::shared_ptr<platform::RecordingUrlOpener> opener_ = std::make_shared<platform::RecordingUrlOpener>();
    std::shared_ptr<GtkShell> shell_;
    WebKitWebView* view_ = nullptr;
    std::atomic<int> calls_{0};
    std::optional<std::string> chat_id_;
};

TEST_F(WebKitShell, TheTopFrameCallsAndIsAnsweredAndEventsArrive) {
    EXPECT_EQ(evaluate(view_, "window.__platform"), json("linux"));
    EXPECT_EQ(call_from_top(1), json::parse(R"([[1, true, "0.1.6"]])"));
    EXPECT_EQ(calls_, 1);

    nlohmann::ordered_json payload;
    payload["visible"] = true;
    ASSERT_TRUE(shell_->emit("window-visibility", payload).ok());
    json events;
    ASSERT_TRUE(pump_until([&] { return !(events = evaluate(view_, "window.__events")).empty(); }));
    EXPECT_EQ(events, json::parse(R"([["window-visibility", {"visible": true}]])"));
}

TEST_F(WebKitShell, ASubFrameCannotCallEvenOnTheAppOrigin) {
    EXPECT_EQ(evaluate(view_, "frames[0].hasBridge"), json(false)) << "the bridge is not even placed in sub-frames";
    // The frame posts first; the top frame's call behind it is answered, the frame's never.
    evaluate(view_, "frames[0].attack(); true");
    EXPECT_EQ(call_from_top(4), json::parse(R"([[4, true, "0.1.6"]])"));
    EXPECT_EQ(calls_, 1);
}

TEST_F(WebKitShell, ASecondViewCannotCall) {
    // A view made the way a page's window.open would make one, on the same origin and process.
    auto* second = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view_));
    g_object_ref_sink(second);
    webkit_web_view_load_uri(second, "tavrel://app/second.html");
    ASSERT_TRUE(wait_loaded(second));
    ASSERT_TRUE(pump_until([&] { return evaluate(second, "window.done === true") == json(true); }));
    const json has_bridge = evaluate(second, "window.hasBridge");
    EXPECT_EQ(call_from_top(5), json::parse(R"([[5, true, "0.1.6"]])"));
    EXPECT_EQ(calls_, 1) << "the second view reached a command (bridge placed: " << has_bridge << ")";
    g_object_unref(second);
}

TEST_F(WebKitShell, TheViewStaysOnTheAppOriginAndNewWindowsGoToTheBrowser) {
    evaluate(view_, "location.href = 'https://example.com/'; true");
    evaluate(view_, "window.open('https://example.com/pay?x=1'); window.open('file:///etc/passwd'); true");
    ASSERT_TRUE(pump_until([&] { return !opener_->opened().empty(); }));
    EXPECT_EQ(opener_->opened(), (std::vector<std::string>{"https://example.com/pay?x=1"}));
    EXPECT_STREQ(webkit_web_view_get_uri(view_), "tavrel://app/index.html");
    EXPECT_EQ(call_from_top(6), json::parse(R"([[6, true, "0.1.6"]])")) << "the page is still the one that loaded";
}

// A support chat on loopback: its pages tell it they loaded.
class ChatSite {
public:
    ChatSite() {
        server_.Get("/chat", [this](const httplib::Request&, httplib::Response& res) {
            ++chat_requests_;
            res.set_content("<!doctype html><body>chat<script>fetch('/loaded');</script></body>", "text/html");
        });
        server_.Get("/loaded", [this](const httplib::Request&, httplib::Response& res) {
            ++loaded_;
            res.set_content("ok", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ChatSite() {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::atomic<int> chat_requests_{0};
    std::atomic<int> loaded_{0};

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

std::string frame_chat_script(const std::string& address) {
    return "var f = document.createElement('iframe'); f.src = '/support-chat?address=' + encodeURIComponent('" +
           address + "'); document.body.appendChild(f); true";
}

TEST_F(WebKitShell, TheConfiguredChatLoadsInItsFrameButNeverInTheMainView) {
    ChatSite chat;
    ChatSite elsewhere;
    chat_id_ = chat.url("/chat");

    // Through the page's chat frame document, the configured chat loads and runs.
    evaluate(view_, frame_chat_script(chat.url("/chat?email=demo%40tavrel.test")));
    ASSERT_TRUE(pump_until([&] { return chat.loaded_ >= 1; })) << "the chat never loaded in its frame";

    // A chat on another origin is not framed.
    evaluate(view_, frame_chat_script(elsewhere.url("/chat")));
    pump_until([] { return false; }, 2s);
    EXPECT_EQ(elsewhere.chat_requests_, 0);

    // The main view sent to the chat's origin stays on the app origin.
    const int before = chat.chat_requests_;
    evaluate(view_, "location.href = '" + chat.url("/chat") + "'; true");
    pump_until([&] { return chat.chat_requests_ > before; }, 5s);
    pump_until([] { return false; }, 1s);
    EXPECT_STREQ(webkit_web_view_get_uri(view_), "tavrel://app/index.html");
    EXPECT_EQ(call_from_top(9), json::parse(R"([[9, true, "0.1.6"]])")) << "the page is still the one that loaded";
}

TEST_F(WebKitShell, APageWhoseProcessCrashedIsReloaded) {
    const auto processes = web_processes();
    if (processes.empty()) GTEST_SKIP() << "the web process is not a visible child of this process";
    for (pid_t pid : processes) kill(pid, SIGKILL);
    // The reload brings a fresh page: its answers start empty and it calls again.
    ASSERT_TRUE(pump_until([&] {
        const json a = evaluate(view_, "window.__answers ? window.__answers.length : -1");
        return a == json(0);
    }));
    ASSERT_TRUE(wait_loaded(view_));
    EXPECT_EQ(call_from_top(7), json::parse(R"([[7, true, "0.1.6"]])"));
}

// WebKit's allocator keeps a slower pace in both processes: the page's process runs our module
// (its folder is found beside the executable, as the tests' is beside theirs), and this process
// finds the allocator's period where the module does. A WebKit that drops it fails here, not in
// silence at rest.
TEST_F(WebKitShell, ThePagesProcessRunsOurModuleAndBothKeepTheAllocatorsPace) {
    const auto processes = web_processes();
    if (processes.empty()) GTEST_SKIP() << "the web process is not a visible child of this process";
    bool mapped = false;
    for (pid_t pid : processes) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        for (std::string line; std::getline(maps, line);) mapped = mapped || line.ends_with("/tavrel-web-process.so");
    }
    EXPECT_TRUE(mapped) << "no web process maps web-extensions/tavrel-web-process.so";

    auto* period = static_cast<double*>(dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds"));
    ASSERT_NE(period, nullptr);
    const double before = *period;
    pace_allocator_scavenger();
    EXPECT_EQ(*period, kAllocatorScavengePeriodMs);
    *period = before;
}

// A shell over the test page with no commands, its main window made but not yet shown.
std::shared_ptr<GtkShell> test_shell(std::chrono::milliseconds first_show_wait,
                                     std::filesystem::path window_state_file = {}) {
    GtkShellOptions options;
    options.context = build_app_context();
    options.dispatcher = std::make_shared<commands::Dispatcher>(
        std::make_shared<commands::CommandRegistry>(std::vector<commands::CommandSpec>{}));
    options.state = state::make_app_state();
    options.plugins = std::make_shared<PluginRegistry>();
    options.opener = std::make_shared<platform::RecordingUrlOpener>();
    options.page_source = test_page;
    options.window_state_file = std::move(window_state_file);
    options.first_show_wait = first_show_wait;
    auto shell = GtkShell::create(std::move(options));
    shell->create_windows();
    return shell;
}

bool mapped(GtkWindow* window) { return gtk_widget_get_mapped(GTK_WIDGET(window)) != FALSE; }

void pump_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    pump_until([&] { return std::chrono::steady_clock::now() > until; }, 5s);
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the page's boot does once its first screen is committed.
void report_painted(WebKitWebView* view, int id, const std::string& background = "") {
    evaluate(view, "window.webkit.messageHandlers.ipc.postMessage({id: " + std::to_string(id) +
                       ", cmd: 'plugin:window|painted', args: {background: '" + background + "'}}); true");
}

TEST(WindowPositions, RestoredAtCreationAndSavedPositionOnly) {
    if (!g_have_display) GTEST_SKIP() << g_no_display_reason;
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-positions-XXXXXX").string();
    const std::filesystem::path dir = mkdtemp(pattern.data());
    const auto file = dir / ".window-state.json";
    std::ofstream(file) << R"({"main": {"x": 50, "y": 60, "width": 10, "height": 10}})";

    // Shown on the page's own report, as the application's page does, not on the wait's clock.
    auto shell = test_shell(10min, file);
    ASSERT_TRUE(shell->show_window("main").ok());
    ASSERT_TRUE(wait_loaded(shell->main_view()));
    report_painted(shell->main_view(), 1);
    GtkWindow* window = shell->main_window();
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(pump_until([&] {
        gtk_window_get_position(window, &x, &y);
        gtk_window_get_size(window, &w, &h);
        return x == 50 && y == 60 && w == 1100;
    })) << x
        << "," << y << " " << w << "x" << h;
    EXPECT_EQ(h, 720) << "the size is the configuration's, never the file's";

    gtk_window_move(window, 70, 80);
    ASSERT_TRUE(pump_until([&] {
        gtk_window_get_position(window, &x, &y);
        return x == 70 && y == 80;
    }));
    shell->save_window_positions();
    std::ifstream in(file);
    const json saved = json::parse(in, nullptr, false);
    EXPECT_EQ(saved, json::parse(R"({"main": {"x": 70, "y": 80}})"));
    gtk_widget_destroy(GTK_WIDGET(window));
    std::filesystem::remove_all(dir);
}

// ---- the first show ------------------------------------------------------------------------------

// The colour the X server fills the window with before the view draws (none: black).
std::optional<std::array<int, 3>> window_background(GtkWindow* window) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    cairo_pattern_t* pattern = gdk_window_get_background_pattern(gtk_widget_get_window(GTK_WIDGET(window)));
    G_GNUC_END_IGNORE_DEPRECATIONS
    double r = 0, g = 0, b = 0, a = 0;
    if (pattern == nullptr || cairo_pattern_get_rgba(pattern, &r, &g, &b, &a) != CAIRO_STATUS_SUCCESS)
        return std::nullopt;
    return std::array<int, 3>{static_cast<int>(r * 255 + 0.5), static_cast<int>(g * 255 + 0.5),
                              static_cast<int>(b * 255 + 0.5)};
}

TEST(FirstShow, TheMainWindowMapsOnlyOnceItsPageReportsItsFirstScreen) {
    if (!g_have_display) GTEST_SKIP() << g_no_display_reason;
    // A wait far longer than the test, so only the page's report can show the window.
    auto shell = test_shell(10min);
    GtkWindow* window = shell->main_window();
    WebKitWebView* view = shell->main_view();
    ASSERT_TRUE(shell->show_window("main").ok());
    ASSERT_TRUE(shell->focus_window("main").ok()) << "focusing must not map it either";
    ASSERT_TRUE(wait_loaded(view));
    EXPECT_EQ(evaluate(view, "document.visibilityState"), json("hidden")) << "the page's boot relies on this";
    pump_for(200ms);
    EXPECT_FALSE(mapped(window)) << "shown over a page that has not reported";
    EXPECT_FALSE(shell->is_visible("main").value());

    report_painted(view, 11, "rgb(250, 248, 246)");
    ASSERT_TRUE(pump_until([&] { return mapped(window); }));
    // Until the view has drawn, the window shows the page's colour rather than an unpainted black.
    EXPECT_EQ(window_background(window), (std::array<int, 3>{250, 248, 246}));
    ASSERT_TRUE(pump_until([&] { return !answers(view).empty(); }));
    EXPECT_EQ(answers(view), json::parse(R"([[11, true, null]])"));
    EXPECT_EQ(evaluate(view, "document.visibilityState"), json("visible"));

    // Once the page is in, hiding and showing again is immediate.
    ASSERT_TRUE(shell->hide_window("main").ok());
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
    ASSERT_TRUE(shell->show_window("main").ok());
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
    gtk_widget_destroy(GTK_WIDGET(window));
}

TEST(FirstShow, APageThatNeverReportsStillGetsItsWindow) {
    if (!g_have_display) GTEST_SKIP() << g_no_display_reason;
    auto shell = test_shell(100ms);
    GtkWindow* window = shell->main_window();
    ASSERT_TRUE(shell->show_window("main").ok());
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
    ASSERT_TRUE(pump_until([&] { return mapped(window); }, 10s));
    gtk_widget_destroy(GTK_WIDGET(window));
}

TEST(FirstShow, AWindowNotAskedForOrHiddenAgainStaysHidden) {
    if (!g_have_display) GTEST_SKIP() << g_no_display_reason;
    auto shell = test_shell(100ms);
    GtkWindow* window = shell->main_window();
    WebKitWebView* view = shell->main_view();
    ASSERT_TRUE(wait_loaded(view));
    // A start to the tray: nobody asks for the window, so the page's report shows nothing.
    report_painted(view, 12);
    ASSERT_TRUE(pump_until([&] { return !answers(view).empty(); }));
    pump_for(300ms);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));

    // A show, then a hide before it happened: the wait ends without showing.
    auto quiet = test_shell(100ms);
    GtkWindow* other = quiet->main_window();
    ASSERT_TRUE(quiet->show_window("main").ok());
    ASSERT_TRUE(quiet->hide_window("main").ok());
    pump_for(400ms);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(other)));

    // Asked for after the report (the second start handing over): shown at once.
    ASSERT_TRUE(shell->show_window("main").ok());
    ASSERT_TRUE(shell->focus_window("main").ok());
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
    gtk_widget_destroy(GTK_WIDGET(window));
    gtk_widget_destroy(GTK_WIDGET(other));
}

// ---- the main window's events ----------------------------------------------------------------------

// What the window system tells GTK, delivered to the real window the way GDK delivers it.
void send_focus(GtkWindow* window, bool in) {
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->focus_change.send_event = TRUE;
    event->focus_change.in = in ? TRUE : FALSE;
    gtk_widget_send_focus_change(GTK_WIDGET(window), event);
    gdk_event_free(event);
}

// A window manager's answer to a minimise or a restore (Xvfb has none to answer).
void send_iconified(GtkWindow* window, bool iconified) {
    GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
    event->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->window_state.send_event = TRUE;
    event->window_state.changed_mask = GDK_WINDOW_STATE_ICONIFIED;
    event->window_state.new_window_state = iconified ? GDK_WINDOW_STATE_ICONIFIED : GdkWindowState(0);
    gtk_main_do_event(event);
    gdk_event_free(event);
}

TEST(MainWindowEvents, CloseHidesToTheTrayAndFocusAndMinimiseReportVisibility) {
    if (!g_have_display) GTEST_SKIP() << g_no_display_reason;
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-events-XXXXXX").string();
    const std::filesystem::path dir = mkdtemp(pattern.data());
    auto shell = test_shell(10min, dir / ".window-state.json");
    GtkWindow* window = shell->main_window();
    WebKitWebView* view = shell->main_view();
    ASSERT_TRUE(shell->show_window("main").ok());
    ASSERT_TRUE(wait_loaded(view));
    report_painted(view, 1);
    ASSERT_TRUE(pump_until([&] { return mapped(window); }));
    gtk_window_move(window, 120, 90);
    ASSERT_TRUE(pump_until([&] {
        int x = 0, y = 0;
        gtk_window_get_position(window, &x, &y);
        return x == 120 && y == 90;
    }));

    struct Step {
        const char* what;
        std::function<void()> act;
        json events;   // the "window-visibility" payloads the page receives for it, in order
        bool visible;  // the window afterwards
    };
    const std::vector<Step> steps = {
        {"focus gained", [&] { send_focus(window, true); }, json::parse(R"([{"visible":true}])"), true},
        {"focus lost, not minimised", [&] { send_focus(window, false); }, json::array(), true},
        {"minimised, then focus lost",
         [&] {
             ASSERT_TRUE(shell->minimize_window("main").ok());
             send_iconified(window, true);
             send_focus(window, false);
         },
         json::parse(R"([{"visible":false}])"), true},
        {"restored, focus gained",
         [&] {
             send_iconified(window, false);
             send_focus(window, true);
         },
         json::parse(R"([{"visible":true}])"), true},
        {"close requested: hidden to the tray, not destroyed", [&] { gtk_window_close(window); },
         json::parse(R"([{"visible":false}])"), false},
    };
    // Whatever the show itself brought (a first focus) is not the steps'.
    pump_for(200ms);
    const std::string visibility_events =
        "window.__events.filter((e) => e[0] === 'window-visibility').map((e) => e[1])";
    std::size_t seen = evaluate(view, visibility_events).size();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        // Every event so far, once the page has them; one round more shows that nothing else came.
        json events;
        const std::size_t expected = seen + step.events.size();
        EXPECT_TRUE(pump_until([&] {
            events = evaluate(view, visibility_events);
            return events.size() >= expected;
        }));
        pump_for(100ms);
        events = evaluate(view, visibility_events);
        ASSERT_EQ(events.size(), expected) << events;
        EXPECT_EQ(json(std::vector<json>(events.begin() + static_cast<std::ptrdiff_t>(seen), events.end())),
                  step.events);
        seen = expected;
        EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE, step.visible);
        EXPECT_TRUE(shell->window_exists("main"));
    }

    // Back from the tray where it was; the position is the one saved.
    ASSERT_TRUE(shell->show_window("main").ok());
    ASSERT_TRUE(pump_until([&] { return mapped(window); }));
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    EXPECT_EQ(x, 120);
    EXPECT_EQ(y, 90);
    shell->save_window_positions();
    EXPECT_EQ(json::parse(read_file(dir / ".window-state.json"), nullptr, false),
              json::parse(R"({"main": {"x": 120, "y": 90}})"));
    gtk_widget_destroy(GTK_WIDGET(window));
    std::filesystem::remove_all(dir);
}

// ---- developer tools -------------------------------------------------------------------------------

// open_devtools through the dispatcher, as the page calls it, while this thread runs the loop.
std::pair<bool, json> call_command(const std::shared_ptr<state::AppState>& state, const std::string& name) {
    static commands::Dispatcher dispatcher(build_command_registry());
    auto result = std::make_shared<std::optional<std::pair<bool, std::string>>>();
    auto mutex = std::make_shared<std::mutex>();
    shell::headless::invoke(dispatcher, commands::Call{name, json::object(),
                                                       [result, mutex](bool ok, std::string text) {
                                                           std::lock_guard lock(*mutex);
                                                           *result = std::pair{ok, std::move(text)};
                                                       },
                                                       state});
    EXPECT_TRUE(pump_until([&] {
        std::lock_guard lock(*mutex);
        return result->has_value();
    })) << name;
    std::lock_guard lock(*mutex);
    if (!result->has_value()) return {false, json("<no answer>")};
    return {(*result)->first, json::parse((*result)->second)};
}

TEST(DevTools, OpenOnlyInDeveloperModeAndEvenWhileHiddenToTheTray) {
    if (!g_have_display) GTEST_SKIP() << g_no_display_reason;
    auto state = state::make_app_state();
    GtkShellOptions options;
    options.context = build_app_context();
    options.dispatcher = std::make_shared<commands::Dispatcher>(build_command_registry());
    options.state = state;
    options.plugins = std::make_shared<PluginRegistry>();
    options.opener = std::make_shared<platform::RecordingUrlOpener>();
    options.page_source = test_page;
    auto shell = GtkShell::create(std::move(options));
    shell->create_windows();
    state->set_app_handle(AppHandle(shell));
    WebKitWebView* view = shell->main_view();
    ASSERT_TRUE(wait_loaded(view));
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    bool opened = false;
    g_signal_connect(inspector, "open-window", G_CALLBACK(+[](WebKitWebInspector*, gpointer data) -> gboolean {
                         *static_cast<bool*>(data) = true;
                         return FALSE;
                     }),
                     &opened);

    // Developer mode off (the page's own start): refused with the way to turn it on, nothing opened.
    auto [ok_off, off] = call_command(state, "open_devtools");
    EXPECT_FALSE(ok_off);
    EXPECT_NE(off.get<std::string>().find("Developer mode is off"), std::string::npos) << off;
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)));
    EXPECT_FALSE(opened);

    // The page's unlock gesture sets its flag; the window stays hidden to the tray.
    EXPECT_EQ(evaluate(view, "window.__devModeEnabled__ = true"), json(true));
    auto [ok_on, on] = call_command(state, "open_devtools");
    EXPECT_TRUE(ok_on) << on;
    EXPECT_EQ(on, json(nullptr));
    EXPECT_TRUE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)));
    EXPECT_TRUE(pump_until([&] { return opened && webkit_web_inspector_get_web_view(inspector) != nullptr; }))
        << "the inspector did not open";
    webkit_web_inspector_close(inspector);
    gtk_widget_destroy(GTK_WIDGET(shell->main_window()));
}

// The page's files as the page build lays them out: a module script that imports a shared module
// (also named by a preload link) and fetches a second screen module on demand, plus a style sheet.
std::map<std::string, int> g_requests;

PageFile counted_page(std::string_view path) {
    ++g_requests[std::string(path)];
    if (path == "/assets/boot.js") {
        return {"import {x} from './shared.js'; import('./screen.js').then((m) => { window.__screen = m.y + x; });",
                "text/javascript"};
    }
    if (path == "/assets/shared.js") return {"export const x = 1;", "text/javascript"};
    if (path == "/assets/screen.js")
        return {"import {x} from './shared.js'; export const y = x + 1;", "text/javascript"};
    if (path == "/assets/style.css") return {"body { margin: 0 }", "text/css"};
    return {R"HTML(<!doctype html><html><head>
<script type="module" crossorigin src="/assets/boot.js"></script>
<link rel="modulepreload" crossorigin href="/assets/shared.js">
<link rel="stylesheet" crossorigin href="/assets/style.css">
</head><body></body></html>)HTML",
            "text/html"};
}

TEST(PageFiles, EachFileIsRequestedOnce) {
    if (!g_have_display) GTEST_SKIP() << g_no_display_reason;
    g_requests.clear();
    GtkShellOptions options;
    options.context = build_app_context();
    options.dispatcher = std::make_shared<commands::Dispatcher>(
        std::make_shared<commands::CommandRegistry>(std::vector<commands::CommandSpec>{}));
    options.state = state::make_app_state();
    options.plugins = std::make_shared<PluginRegistry>();
    options.opener = std::make_shared<platform::RecordingUrlOpener>();
    options.page_source = counted_page;
    auto shell = GtkShell::create(std::move(options));
    shell->create_windows();
    WebKitWebView* view = shell->main_view();
    ASSERT_TRUE(wait_loaded(view));
    ASSERT_TRUE(pump_until([&] { return evaluate(view, "window.__screen === 3") == json(true); }));
    // Let any late second request come in before counting.
    const auto settle = std::chrono::steady_clock::now() + 300ms;
    pump_until([&] { return std::chrono::steady_clock::now() > settle; }, 5s);
    const std::map<std::string, int> once = {{"/index.html", 1},
                                             {"/assets/boot.js", 1},
                                             {"/assets/shared.js", 1},
                                             {"/assets/screen.js", 1},
                                             {"/assets/style.css", 1}};
    EXPECT_EQ(g_requests, once);
    gtk_widget_destroy(GTK_WIDGET(shell->main_window()));
}

// ---- the caret at rest ------------------------------------------------------------------------

// Rest turns the desktop's blinking off for the process, the next interaction gives the desktop's
// own value back; a desktop whose caret is steady is never changed (nothing to give back later).
TEST(CaretRest, StopsBlinkingAtRestAndGivesTheDesktopsSettingBack) {
    if (!g_have_display) GTEST_SKIP() << g_no_display_reason;
    GtkSettings* settings = gtk_settings_get_default();
    ASSERT_NE(settings, nullptr);
    auto blinks = [&] {
        gboolean on = FALSE;
        g_object_get(settings, "gtk-cursor-blink", &on, nullptr);
        return on == TRUE;
    };
    gtk_settings_reset_property(settings, "gtk-cursor-blink");
    ASSERT_TRUE(blinks()) << "the desktop's default blinks";

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), gtk_label_new("field"));
    gtk_widget_realize(window);
    {
        CaretRest rest;
        rest.watch(window);
        EXPECT_FALSE(rest.resting());
        rest.rest();
        EXPECT_TRUE(rest.resting());
        EXPECT_FALSE(blinks());

        // A key press in the window counts as the user acting.
        GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
        key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        gboolean handled = FALSE;
        g_signal_emit_by_name(window, "key-press-event", key, &handled);
        gdk_event_free(key);
        EXPECT_FALSE(handled) << "the page still gets the key";
        EXPECT_FALSE(rest.resting());
        EXPECT_TRUE(blinks());

        rest.rest();
        EXPECT_FALSE(blinks());
    }
    EXPECT_TRUE(blinks()) << "a shell that goes away leaves the desktop's setting";

    // The user's caret does not blink: rest changes nothing, and activity leaves it so.
    g_object_set(settings, "gtk-cursor-blink", FALSE, nullptr);
    {
        CaretRest rest;
        rest.rest();
        EXPECT_FALSE(rest.resting());
        rest.note_activity();
        EXPECT_FALSE(blinks());
    }
    gtk_settings_reset_property(settings, "gtk-cursor-blink");
    gtk_widget_destroy(window);
}

// ---- an X display of our own ---------------------------------------------------------------------

class Xvfb {
public:
    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        char a0[] = "Xvfb", a1[] = "-displayfd", a2[] = "3", a3[] = "-screen", a4[] = "0", a5[] = "1280x800x24",
             a6[] = "-nolisten", a7[] = "tcp";
        char* argv[] = {a0, a1, a2, a3, a4, a5, a6, a7, nullptr};
        const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = -1;
            return false;
        }
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return false;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

}  // namespace
}  // namespace tavrel::shell::gtk

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    using namespace tavrel::shell::gtk;
    setenv("NO_AT_BRIDGE", "1", 1);
    Xvfb xvfb;
    const char* display = std::getenv("DISPLAY");
    if ((display == nullptr || *display == '\0') && !xvfb.start()) {
        g_no_display_reason = "no display and no Xvfb to make one";
    } else if (!gtk_init_check(nullptr, nullptr)) {
        g_no_display_reason = "GTK cannot open the display";
    } else {
        g_have_display = true;
    }
    return RUN_ALL_TESTS();
}
