/*
 * Runs the application's windows on GTK and WebKitGTK: it serves the page from the app scheme,
 * passes the page's messages to the PageBridge, sends answers and events back as scripts, and
 * holds the tray icon and the main loop. The shared state sits in Impl and belongs to the GTK
 * thread; label-based calls from other threads reach it through on_gtk, scripts through post. The
 * order is create on the GTK thread, then create_windows, then run, which saves the window
 * positions once the loop is over. The main window's first show waits until its page reports that
 * it has painted, or until a timer runs out.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "app_info.hpp"
#include "generated/gtk_scripts.hpp"
#include "platform/child_process.hpp"
#include "platform/linux/status_notifier.hpp"
#include "platform/os.hpp"
#include "platform/url_opener.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/chat_frame.hpp"
#include "shell/gtk/caret_rest.hpp"
#include "shell/plugins.hpp"
#include "shell/window_events.hpp"
#include "shell/window_state.hpp"
#include "state/app_state.hpp"
#include "state/support_chat.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::shell::gtk {
namespace {

constexpr std::string_view kTarget = utils::log_target::kShell;
// The script world in which the bridge's own half runs, out of reach of the page's scripts.
constexpr const char* kBridgeWorld = "tavrel-bridge";
// Used twice in install_bridge, as the detail of the signal's name and as the registered handler;
// if the two differ, no message arrives.
constexpr const char* kHandlerName = "ipc";
// How long a Shell call from another thread waits for the GTK thread before it gives up.
constexpr auto kCrossThreadWait = std::chrono::seconds(5);
// A page that keeps crashing its web process is not reloaded for ever.
constexpr int kMaxReloads = 5;
// The span in which kMaxReloads counts: older reloads are forgotten, so a page that crashes now
// and then is still brought back.
constexpr auto kReloadWindow = std::chrono::minutes(1);
// Beside the executable: the folder the build puts the web process module in (CMakeLists.txt).
constexpr const char* kWebExtensionsDir = "web-extensions";

std::string window_not_found(std::string_view label) { return fmt::format("window not found: {}", label); }

// What the page's developer-mode gesture leaves behind, read in the page's own world.
constexpr const char* kDevModeQuery = "window.__devModeEnabled__ === true";
constexpr const char* kDevModeOff =
    "Developer mode is off: right-click the settings button 10 times to unlock it, then open the developer tools";

// The injected scripts (src/shell/gtk/scripts/*.js) say what each does.
std::string page_world_script() {
    // The script is a template, and the platform's name takes the marker's place before WebKit
    // gets it. Only the first marker is replaced, and the script has to contain one: without it
    // find gives npos and replace throws std::out_of_range.
    std::string script = scripts::kPageWorldScript;
    constexpr std::string_view placeholder = "__TAVREL_PLATFORM__";
    script.replace(script.find(placeholder), placeholder.size(), platform::kOsName);
    return script;
}

// The page is one document that never navigates, plays no media, draws no 3D and needs no
// quirks for other sites: what it never uses is not built for it. The back-forward cache would
// keep a whole second page alive after a reload; smooth scrolling repaints every frame of a
// wheel turn in software.
void leave_out_unused_features(WebKitSettings* settings) {
    // Off for every window at first; open_devtools turns it on for a single view after its checks
    // have passed.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Covers windows that a script opens without a user's action. Those that are still asked for
    // end in on_decide_policy or on_create, which open no second view.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_media_capabilities(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_hyperlink_auditing(settings, FALSE);
    webkit_settings_set_enable_dns_prefetching(settings, FALSE);
    webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
}

// What the shell knows of one window. The pointers carry no reference of their own: the view is
// held by the window it was added to, and the content manager by the view. Once in Impl::windows a
// record keeps its address while others are added, since map nodes do not move.
struct Window {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // The main view's current page key (see scripts/bridge_world.js).
    std::string page_key;
    int width = 0;
    int height = 0;
    // Kept by on_window_state from GDK's events and read by is_minimized.
    bool iconified = false;
    // Set when a show is first asked for, not when the window maps: the position is the window's
    // from then on, whether or not its page has reported yet.
    bool shown_once = false;
    // The page's report that its first screen is drawn (see GtkShellOptions::first_show_wait).
    bool painted = false;
    // True from a show() that has to wait until reveal() or cancel_first_show().
    bool show_pending = false;
    // A focus request that came during the wait; reveal() honours it, and a hide forgets it.
    bool focus_pending = false;
    // GLib source id of the wait's timeout, 0 when none runs. It has to be 0 as soon as the source
    // is gone, or cancel_first_show() would remove a source that no longer exists.
    guint show_timer = 0;
    // The last button press in the view, from which a drag of the undecorated window starts.
    guint press_button = 0;
    // In screen coordinates, not the view's, because gtk_window_begin_move_drag wants them that
    // way.
    int press_x = 0;
    int press_y = 0;
    guint32 press_time = 0;
};

}  // namespace

// There is no lock here: the windows, the page key and the tray are plain members, so code on
// another thread has to come in through on_gtk or post. The atomics are the exception and are read
// from wherever the call is made.
struct GtkShell::Impl {
    GtkShellOptions options;
    // Whichever thread constructs Impl counts as the GTK thread from then on, which is why
    // create() has to be called there.
    std::thread::id gtk_thread = std::this_thread::get_id();
    GtkShell* self = nullptr;
    std::unique_ptr<PageBridge> bridge;
    WebKitWebContext* web_context = nullptr;
    // std::less<> lets find() look up a string_view without building a string first.
    std::map<std::string, Window, std::less<>> windows;
    std::unique_ptr<platform::StatusNotifierItem> tray;
    // Declared after the windows it watches: it goes first and gives the desktop's setting back.
    std::unique_ptr<CaretRest> caret_rest;
    // Set by exit() and returned by run(); it stays 0 when the loop ends without exit().
    std::atomic<int> exit_code{0};
    // Set by the first exit(); run() looks at it so that an exit asked for earlier keeps the main
    // loop from starting.
    std::atomic<bool> exit_requested{false};
    // Once true, on_gtk gives other threads their fallback at once, and emit and open_devtools
    // refuse.
    std::atomic<bool> loop_ended{false};
    // When the page was reloaded after a crash, oldest first.
    std::deque<std::chrono::steady_clock::time_point> reloads;
    // Lets the page probe run once per shell, even if the page is loaded again.
    bool probed = false;
    // The zero point of the "painted after" time that the probe prints.
    std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();

    ~Impl() {
        // A pending show timer holds a raw pointer to this Impl, so it has to go before the memory
        // does.
        for (auto& [label, w] : windows) cancel_first_show(w);
    }

    bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread; }

    // Runs `f` on the GTK thread and returns its result; from another thread it waits at most
    // kCrossThreadWait and answers `fallback` if the loop does not get to it (it has ended).
    template <class F, class R = std::invoke_result_t<F>>
    R on_gtk(F f, R fallback) {
        // On the GTK thread the call is made directly. Queued, it would wait for a loop that this
        // very wait is blocking, and come back with the fallback after five seconds.
        if (on_gtk_thread()) return f();
        if (loop_ended.load()) return fallback;
        struct Job {
            F fn;
            std::promise<R> promise;
        };
        // The job belongs to the GLib source, whose destroy notify deletes it. A caller that gives
        // up waiting does not withdraw it: `f` may still run later, so it must own what it uses
        // (hence the copied labels below), and the fallback means "no answer in time", not "not
        // done".
        auto* job = new Job{std::move(f), {}};
        auto future = job->promise.get_future();
        // Queued, never run here: g_main_context_invoke would run it on this thread whenever the
        // GTK thread is between two loop iterations (before and after the main loop, and in every
        // loop that is pumped by hand), and WebKit aborts or waits forever off its own thread.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* j = static_cast<Job*>(data);
                j->promise.set_value(j->fn());
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer data) { delete static_cast<Job*>(data); });
        if (future.wait_for(kCrossThreadWait) != std::future_status::ready) return fallback;
        return future.get();
    }

    // Queues `f` for the GTK thread and returns at once.
    static void post(std::function<void()> f) {
        // The heap copy carries the function through GLib's untyped pointer and is deleted by the
        // source's destroy notify. All posts share one priority, and GLib runs sources of equal
        // priority in the order they were added, which keeps scripts and events in sequence.
        auto* fn = new std::function<void()>(std::move(f));
        // Queued, never run on the calling thread (see on_gtk).
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // Null when there is no such window. To be called on the GTK thread, as nothing guards the
    // map.
    Window* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : &it->second;
    }

    Window* main() { return find(kMainWindow); }

    // Runs in the page's own script world, where its listeners live, and in the main view alone.
    // No callback is given, so a script that throws goes unnoticed here; without a main view the
    // script is dropped.
    void evaluate(const std::string& script) {
        Window* w = main();
        if (w == nullptr || w->view == nullptr) return;
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    // ---- the app origin ----------------------------------------------------------------------

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        // Answers one request of the app scheme. The host is checked first, then the path chooses
        // between the generated chat frame document and the application's own page files.
        auto* impl = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (url_origin(uri != nullptr ? uri : "") != kAppOrigin) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::string target = path != nullptr ? path : "/";
        PageFile file;
        if (is_chat_frame_request(target)) {
            // The query is not part of the path; the chat frame document needs it.
            std::string_view whole(uri);
            if (const auto mark = whole.find('?'); mark != std::string_view::npos) {
                target += whole.substr(mark, whole.find('#', mark) - mark);
            }
            // The chat id is looked up for each request, so the frame follows the setting as it is
            // at that moment.
            auto doc = chat_frame_document(target, impl->chat_id());
            file = PageFile{std::move(doc.body), "text/html"};
        } else {
            file = impl->options.page_source(target);
        }
        // WebKit reads the stream after this function has returned, so the body moves to the heap,
        // and the GBytes deletes it when its last reference goes. Nothing is copied on the way.
        auto* body = new std::string(std::move(file.body));
        const auto size = static_cast<gint64>(body->size());
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        // The stream holds its own reference now; dropping ours leaves it as the body's keeper.
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_request_finish_with_response(request, response);
        // The request has taken the references it needs; these two give up our own.
        g_object_unref(response);
        g_object_unref(stream);
    }

    // Has to run before create_window, which puts each view on this context. create() sees to
    // that.
    void build_web_context() {
        WebKitWebsiteDataManager* data = nullptr;
        // With a directory, cookies and storage outlast the run and the cache goes into its
        // "cache" folder. An empty path gives an ephemeral manager that writes nothing to disk.
        if (!options.web_data_dir.empty()) {
            const std::string base = options.web_data_dir.string();
            const std::string cache = (options.web_data_dir / "cache").string();
            data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
        } else {
            data = webkit_website_data_manager_new_ephemeral();
        }
        web_context = webkit_web_context_new_with_website_data_manager(data);
        // The context keeps the data manager alive from here on.
        g_object_unref(data);
        // One page and no browsing history, but not the document-viewer model: it has no memory cache,
        // so every script and style sheet the page names early (module preloads, the preload
        // scanner) was fetched twice, once for the preload and again when used, each time
        // decompressed on this thread. The document-browser model keeps them for their one use.
        webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
        // Our side of the page's process (web_process/extension.cpp: its allocator's pace), beside
        // the executable. Without it the page runs the same, at WebKit's own pace.
        if (auto exe = platform::current_exe(); exe.ok()) {
            const std::string dir = (exe.value().parent_path() / kWebExtensionsDir).string();
            webkit_web_context_set_web_extensions_directory(web_context, dir.c_str());
        }
        // The temporary std::string supplies the terminating null that a string_view does not
        // promise; it lives until the call returns.
        webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(), on_scheme_request, this,
                                               nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        const std::string scheme(kAppScheme);
        // Module scripts load in CORS mode and need a secure context.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }

    // ---- the bridge --------------------------------------------------------------------------

    static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
        // Gathers what can be known about the sender and hands it on with the message. Nothing is
        // turned away here: a message that fails the checks reaches the bridge as well, with facts
        // that say so.
        auto* impl = static_cast<Impl*>(data);
        Window* main = impl->main();
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        char* text = jsc_value_to_json(value, 0);
        // Parsed without exceptions: text that is not JSON gives a discarded value, which is no
        // object, so none of the fields below are read. A value that JSON cannot express gives a
        // null text and is taken as "null".
        nlohmann::json message = nlohmann::json::parse(text != nullptr ? text : "null", nullptr, false);
        g_free(text);

        SenderFacts facts;
        // Only the first half of the test; the key below has to match too before an object message
        // counts as the main view's.
        facts.from_main_view = main != nullptr && manager == main->content;
        if (message.is_object()) {
            auto key = message.find("key");
            // An empty page_key matches nothing, not even a message with an empty key. That is the
            // state before the first commit and after give_page_key found no random bytes. A
            // message with the key of an earlier page fails as well.
            const bool keyed = main != nullptr && !main->page_key.empty() && key != message.end() && key->is_string() &&
                               key->get_ref<const std::string&>() == main->page_key;
            facts.from_main_view = facts.from_main_view && keyed;
            auto top = message.find("top");
            // Both `top` and `origin` are what the message says of itself, and they are taken only
            // when they have the right type; otherwise the fact keeps its default.
            facts.from_top_frame = top != message.end() && top->is_boolean() && top->get<bool>();
            auto origin = message.find("origin");
            if (origin != message.end() && origin->is_string()) facts.frame_origin = origin->get<std::string>();
        }
        // The view's address comes from WebKit and not from the message, so the bridge can hold
        // the two against each other.
        if (main != nullptr) {
            const char* uri = webkit_web_view_get_uri(main->view);
            facts.view_uri = uri != nullptr ? uri : "";
        }
        impl->bridge->handle(facts, message);
    }

    // Puts both halves of the bridge into a view's content manager. The message handler exists
    // only in the bridge's world, so the page's scripts do not see it and have to go through the
    // half that shares the page with them.
    void install_bridge(WebKitUserContentManager* content) {
        const std::string allow = std::string(kAppOrigin) + "/*";
        // A null-terminated list, as WebKit expects. With it the scripts run on the app origin
        // alone, and the top-frame setting below keeps them out of the chat frame.
        const char* allow_list[] = {allow.c_str(), nullptr};
        // Connected before the handler is registered, so that no message can arrive without a
        // listener.
        g_signal_connect(content, (std::string("script-message-received::") + kHandlerName).c_str(),
                         G_CALLBACK(on_script_message), this);
        webkit_user_content_manager_register_script_message_handler_in_world(content, kHandlerName, kBridgeWorld);

        // Injected at document start, so the bridge is in place before any script of the page
        // runs.
        WebKitUserScript* bridge_half = webkit_user_script_new_for_world(
            scripts::kBridgeWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, bridge_half);
        // The manager holds its own reference to the script.
        webkit_user_script_unref(bridge_half);

        const std::string page_half_source = page_world_script();
        WebKitUserScript* page_half =
            webkit_user_script_new(page_half_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, page_half);
        webkit_user_script_unref(page_half);
    }

    // ---- navigation --------------------------------------------------------------------------

    void open_outside(const char* uri) {
        // Anything but a web address is dropped without a word: a link with another scheme must
        // not start a program on the desktop.
        if (uri == nullptr || !platform::is_web_address(uri)) return;
        if (auto opened = options.opener->open(uri); !opened.ok()) {
            TLOG_WARN(kTarget, fmt::format("Could not open a page address in the browser: {}", opened.error()));
        }
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        // TRUE tells WebKit that the decision was made here; FALSE would leave it to WebKit's
        // default.
        auto* impl = static_cast<Impl*>(data);
        // Response decisions are objects of another type, so they have to be split off before the
        // cast below.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return on_decide_response(decision);
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // The application opens no second page window: web addresses go to the browser.
            impl->open_outside(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // The main view stays on the app origin, whatever a page or a link asks for. This decision
        // is also asked for the page's frames, and cannot tell them from the main frame: the
        // support chat's origin passes here and a main frame that goes there is stopped at its
        // response (below). The page's own policy keeps every other origin out of its frames.
        const std::string origin = url_origin(uri != nullptr ? uri : "");
        if (origin != kAppOrigin && origin != impl->chat_origin()) {
            TLOG_DEBUG(kTarget, "Blocked a navigation away from the application's page");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        webkit_policy_decision_use(decision);
        return TRUE;
    }

    static gboolean on_decide_response(WebKitPolicyDecision* decision) {
        // The second gate for the main frame. A navigation to the chat's origin passes
        // on_decide_policy because it may be meant for the frame; if the answer turns out to be
        // the main frame's document, it is refused here and the application's page stays.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Frames, images, scripts and the like go on by WebKit's default.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        const std::string origin = url_origin(uri != nullptr ? uri : "");
        if (origin.empty() || origin == kAppOrigin) return FALSE;
        TLOG_DEBUG(kTarget, "Blocked a navigation away from the application's page");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // The callback in the options comes first, then the id saved in the application's state. With
    // neither there is no chat. Nothing is cached here: each navigation and each chat frame
    // request asks again.
    std::optional<std::string> chat_id() const {
        if (options.chat_id) return options.chat_id();
        if (!options.state) return std::nullopt;
        return tavrel::state::saved_chat_id(options.state->state_file());
    }

    // Empty when no chat is configured (never equal to an origin then).
    std::string chat_origin() const {
        // Also empty when an id is set but no origin can be made from it.
        auto id = chat_id();
        return id ? chat_frame_origin(*id).value_or("") : "";
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        // Returning null refuses the new view; the address, if it is a web one, opens in the
        // user's browser instead.
        auto* impl = static_cast<Impl*>(data);
        impl->open_outside(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        return nullptr;
    }

    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        // Brings the page back after its process has died, within the limit set by kMaxReloads and
        // kReloadWindow.
        auto* impl = static_cast<Impl*>(data);
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                               : "was terminated";
        TLOG_ERROR(kTarget, fmt::format("The page's web process {}", why));
        // An end that was asked for through the API is no crash, and after the main loop there is
        // nothing left to reload for.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || impl->loop_ended.load()) return;
        const auto now = std::chrono::steady_clock::now();
        while (!impl->reloads.empty() && now - impl->reloads.front() > kReloadWindow) impl->reloads.pop_front();
        // Crashes at 0, 10, 20, 30 and 40 s are each followed by a reload. One at 50 s finds five
        // entries and is not. Had it come at 65 s instead, the entry from 0 s would have been
        // older than a minute and dropped, leaving four, and the page would be reloaded.
        if (static_cast<int>(impl->reloads.size()) >= kMaxReloads) {
            TLOG_ERROR(kTarget, "The page keeps crashing; it is not reloaded again");
            return;
        }
        impl->reloads.push_back(now);
        TLOG_INFO(kTarget, "Reloading the page");
        // The reload commits a new document, so on_load_changed hands out a new page key as well.
        webkit_web_view_reload(view);
    }

    // A fresh key for every page the main view commits to; only this view's bridge world learns it.
    void give_page_key(Window& w) {
        // 16 random bytes become 32 hexadecimal digits.
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            TLOG_ERROR(kTarget, "No random bytes for the page key; the page cannot call until the next load");
            // With an empty key every message fails the check in on_script_message, so a failure
            // here shuts the page out instead of leaving the previous key valid.
            w.page_key.clear();
            return;
        }
        w.page_key.clear();
        // Two digits for each byte, with a leading zero: 10 becomes "0a". Digits and letters alone
        // also mean that the key needs no escaping inside the script below.
        for (unsigned char b : bytes) w.page_key += fmt::format("{:02x}", b);
        // The key is set first and the flush called second, so that whatever the flush sends can
        // already carry it. The flush is skipped if the bridge's script has not defined it.
        const std::string script =
            fmt::format("window.__tavrelKey=\"{}\";window.__tavrelFlush&&window.__tavrelFlush();", w.page_key);
        // Run in the bridge's world: a variable set there cannot be read by the page's own
        // scripts.
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // At this point the new document has replaced the old one. Earlier, the script with the
        // key would still run in the page that is being left.
        if (event == WEBKIT_LOAD_COMMITTED) {
            Window* main = impl->main();
            if (main != nullptr && main->view == view) impl->give_page_key(*main);
            return;
        }
        if (event != WEBKIT_LOAD_FINISHED || !impl->options.page_probe || impl->probed) return;
        // Set before the probe starts, so a load that finishes while it is still running does not
        // start another.
        impl->probed = true;
        // The probe's script reads WORK as a constant of its own, so the line has to stand in
        // front of it.
        const std::string probe_script =
            std::string(impl->options.page_probe_work ? "const WORK = true;\n" : "const WORK = false;\n") +
            scripts::kPageProbeScript;
        webkit_web_view_call_async_javascript_function(
            view, probe_script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer d) {
                auto* me = static_cast<Impl*>(d);
                // Taken when the probe answers, and so it covers everything since the shell was
                // constructed, not just the page's load.
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                      me->created_at)
                                    .count();
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
                // There are two ways to fail: a null value comes with an error that says why,
                // while a value that is no string has none and is reported as a timeout.
                if (value == nullptr || !jsc_value_is_string(value)) {
                    std::fprintf(stderr, "page probe: no version (%s)\n",
                                 error != nullptr ? error->message : "timed out");
                } else {
                    char* text = jsc_value_to_string(value);
                    const auto times = nlohmann::json::parse(text, nullptr, false);
                    const auto version = times.is_object() ? times.value("version", std::string()) : std::string();
                    std::fprintf(stderr,
                                 "page probe: version %s\npage probe: painted after %lld ms\npage probe: times %s\n",
                                 version.c_str(), static_cast<long long>(ms), text);
                    g_free(text);
                }
                std::fflush(stderr);
                if (error != nullptr) g_error_free(error);
                if (value != nullptr) g_object_unref(value);
            },
            impl);
    }

    // ---- window events -----------------------------------------------------------------------

    static Window* window_of(GtkWidget* widget, gpointer data) {
        // Finds the record by its widget. The signals are connected before the record is in the
        // map, so an event can come for a window not known yet; the handlers have to cope with
        // null.
        auto* impl = static_cast<Impl*>(data);
        for (auto& [label, w] : impl->windows) {
            if (GTK_WIDGET(w.window) == widget) return &w;
        }
        return nullptr;
    }

    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
        // TRUE keeps the window, FALSE lets GTK go on and destroy it. What a close request means
        // for this label is decided by on_window_event.
        auto* impl = static_cast<Impl*>(data);
        Window* w = window_of(widget, data);
        if (w == nullptr) return FALSE;
        return on_window_event(*impl->self, w->label, WindowEvent::CloseRequested) == CloseDecision::Prevent;
    }

    static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (Window* w = window_of(widget, data)) on_window_event(*impl->self, w->label, WindowEvent::Focused);
        return FALSE;
    }

    static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        Window* w = window_of(widget, data);
        if (w == nullptr) return FALSE;
        // Minimising reports the focus loss and the new state separately; look once both are in.
        std::string label = w->label;
        // The work is put off, so it takes a weak pointer and a copy of the label: by the time it
        // runs the shell may be gone, and then nothing happens. The low priority lets the
        // window-state event through first, so that is_minimized already tells the new state.
        std::weak_ptr<GtkShell> weak = impl->self->weak_from_this();
        g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer d) -> gboolean {
                auto* job = static_cast<std::pair<std::weak_ptr<GtkShell>, std::string>*>(d);
                if (auto shell = job->first.lock()) on_window_event(*shell, job->second, WindowEvent::Unfocused);
                return G_SOURCE_REMOVE;
            },
            new std::pair<std::weak_ptr<GtkShell>, std::string>(weak, label),
            [](gpointer d) { delete static_cast<std::pair<std::weak_ptr<GtkShell>, std::string>*>(d); });
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
        if (Window* w = window_of(widget, data)) {
            w->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        }
        return FALSE;
    }

    static gboolean on_button_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
        // Remembers the press for start_dragging, which the page calls later, when GTK's event is
        // no longer at hand. FALSE lets the view handle the click as usual.
        auto* impl = static_cast<Impl*>(data);
        for (auto& [label, w] : impl->windows) {
            if (GTK_WIDGET(w.view) == view) {
                w.press_button = event->button;
                w.press_x = static_cast<int>(event->x_root);
                w.press_y = static_cast<int>(event->y_root);
                w.press_time = event->time;
            }
        }
        return FALSE;
    }

    // ---- windows -----------------------------------------------------------------------------

    std::vector<ScreenRect> monitors() const {
        // Empty when there is no display.
        std::vector<ScreenRect> out;
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return out;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkRectangle r;
            gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
            out.push_back({r.x, r.y, r.width, r.height});
        }
        return out;
    }

    static bool positions_are_real() {
        // Wayland gives windows no global position to keep. (By type name: the X11 header's
        // macros would collide with ours.)
        GdkDisplay* display = gdk_display_get_default();
        // Any other backend, or no display at all, counts as having no real positions: nothing is
        // restored and nothing is saved.
        return display != nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0;
    }

    void create_window(const WindowConfig& cfg, const WindowPositions& saved) {
        // The record is filled in here and moves into the map at the end. Its address changes with
        // that, which is why the signals below are given the Impl and not this record.
        Window w;
        w.label = cfg.label;
        w.width = cfg.width;
        w.height = cfg.height;
        w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(w.window, cfg.title.c_str());
        gtk_window_set_decorated(w.window, cfg.decorations);
        gtk_window_set_skip_taskbar_hint(w.window, cfg.skip_taskbar);
        gtk_window_set_keep_above(w.window, cfg.always_on_top);
        gtk_window_set_accept_focus(w.window, cfg.focus);

        w.content = webkit_user_content_manager_new();
        // Other windows get a content manager without handler or scripts, so their pages have no
        // way to call the application.
        if (cfg.label == kMainWindow) install_bridge(w.content);
        // The context and the content manager can be set only while the view is being constructed,
        // hence g_object_new with both.
        w.view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", w.content, nullptr));
        g_object_unref(w.content);  // the view holds it
        // Applied before the load below, so the first document already runs under these settings.
        leave_out_unused_features(webkit_web_view_get_settings(w.view));

        if (cfg.transparent) {
            // The page draws its own rounded frame on a see-through window.
            GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w.window));
            // Without an RGBA visual (a screen that cannot blend windows) the window stays opaque.
            // The visual has to be chosen before the window is realized.
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
                gtk_widget_set_visual(GTK_WIDGET(w.window), visual);
                gtk_widget_set_app_paintable(GTK_WIDGET(w.window), TRUE);
                // The view paints a background of its own, which would cover the see-through
                // window unless it is cleared too.
                GdkRGBA clear = {0, 0, 0, 0};
                webkit_web_view_set_background_color(w.view, &clear);
            }
        }

        // One fixed size: the view asks for it and the window may not differ from it.
        gtk_widget_set_size_request(GTK_WIDGET(w.view), cfg.width, cfg.height);
        gtk_window_set_default_size(w.window, cfg.width, cfg.height);
        GdkGeometry geometry{};
        // A limit of 0 or less means "not given": the minimum then falls back to the window's own
        // size and the maximum to none. With a width of 400 and no limits, the minimum is 400 and
        // the maximum G_MAXINT.
        geometry.min_width = cfg.min_width > 0 ? cfg.min_width : cfg.width;
        geometry.min_height = cfg.min_height > 0 ? cfg.min_height : cfg.height;
        geometry.max_width = cfg.max_width > 0 ? cfg.max_width : G_MAXINT;
        geometry.max_height = cfg.max_height > 0 ? cfg.max_height : G_MAXINT;
        gtk_window_set_geometry_hints(w.window, nullptr, &geometry,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        gtk_window_set_resizable(w.window, cfg.resizable);
        // The window takes over the view's floating reference, so it keeps the view alive from
        // here.
        gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
        gtk_widget_show(GTK_WIDGET(w.view));
        if (cfg.label == kMainWindow) {
            // The sign-in's e-mail field has the focus from the start: its caret must not keep a
            // window at rest repainting.
            caret_rest = std::make_unique<CaretRest>();
            // Has to come after the view was added: watch() looks up the window's child to hear
            // its clicks and would find none before.
            caret_rest->watch(GTK_WIDGET(w.window));
        }

        // The first that applies wins: the saved position, if it is real and still reachable on
        // the monitors of today; the configured one, if both coordinates are given; the centre.
        // Otherwise the window manager places the window.
        if (auto pos = saved.find(cfg.label); pos != saved.end() && positions_are_real() &&
                                              position_is_reachable(pos->second, cfg.width, cfg.height, monitors())) {
            gtk_window_move(w.window, pos->second.x, pos->second.y);
        } else if (cfg.x && cfg.y) {
            gtk_window_move(w.window, *cfg.x, *cfg.y);
        } else if (cfg.center) {
            gtk_window_set_position(w.window, GTK_WIN_POS_CENTER);
        }

        // All signals are connected before the load starts, so that the very first navigation is
        // already judged and the first commit gets its key.
        g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus_in), this);
        g_signal_connect(w.window, "focus-out-event", G_CALLBACK(on_focus_out), this);
        g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), this);
        g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_button_press), this);
        g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(w.view, "create", G_CALLBACK(on_create), this);
        g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
        g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), this);

        const std::string url = app_url(cfg.url);
        // Only starts the load. The commit is reported later from the main loop, when the record
        // is in the map and main() can find it.
        webkit_web_view_load_uri(w.view, url.c_str());
        const bool visible = cfg.visible;
        // show() has to work on the stored record, not on the emptied local one: its timer looks
        // the window up by label.
        auto placed = windows.insert_or_assign(cfg.label, std::move(w));
        if (visible) show(placed.first->second);
    }

    // ---- the first show ------------------------------------------------------------------------

    static void cancel_first_show(Window& w) {
        // Ends the wait and leaves the window as it is, shown or not. Removing the source also
        // frees the Wait it carries.
        if (w.show_timer != 0) g_source_remove(w.show_timer);
        w.show_timer = 0;
        w.show_pending = false;
        w.focus_pending = false;
    }

    void reveal(Window& w) {
        // Read before cancel_first_show() clears it.
        const bool focus = w.focus_pending;
        cancel_first_show(w);
        gtk_widget_show(GTK_WIDGET(w.window));
        // A window that was minimised comes back to the screen as well, not just to the taskbar.
        gtk_window_deiconify(w.window);
        if (focus) gtk_window_present(w.window);
    }

    // Only the main view's page can report (it alone has the bridge); other windows show at once,
    // as does a window whose page has reported or that is on screen already.
    void show(Window& w) {
        // Set even if the window still has to wait, because save_positions() goes by it.
        w.shown_once = true;
        if (w.label != kMainWindow || w.painted || gtk_widget_get_visible(GTK_WIDGET(w.window))) {
            reveal(w);
            return;
        }
        // Realized now, so the window has its place and size as if shown; only the mapping waits.
        gtk_widget_realize(GTK_WIDGET(w.window));
        // A second show during the wait changes nothing; above all it does not start the timeout
        // afresh.
        if (w.show_pending) return;
        w.show_pending = true;
        // Carries the label and not a pointer to the record, which is looked up again when the
        // timer fires.
        struct Wait {
            Impl* impl;
            std::string label;
        };
        // The way out when the page never reports. A negative wait counts as 0, which shows the
        // window at the next turn of the loop.
        w.show_timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(options.first_show_wait.count(), 0)),
            [](gpointer d) -> gboolean {
                auto* wait = static_cast<Wait*>(d);
                if (Window* win = wait->impl->find(wait->label)) {
                    // The source ends through the return value below. Cleared first, the id keeps
                    // reveal() from removing the same source a second time.
                    win->show_timer = 0;
                    if (win->show_pending) {
                        TLOG_INFO(kTarget, "The page has not reported its first screen; showing the window anyway");
                        wait->impl->reveal(*win);
                    }
                }
                return G_SOURCE_REMOVE;
            },
            new Wait{this, w.label}, [](gpointer d) { delete static_cast<Wait*>(d); });
    }

    void page_painted(Window& w, const std::string& background) {
        // Remembered for good: after one report, later shows no longer wait, not even after a
        // reload.
        w.painted = true;
        // Nobody has asked for the window, or it was hidden again: a report alone must not bring
        // it up.
        if (!w.show_pending) return;
        // Until the view has drawn (a few frames after it becomes visible), the window's own
        // background shows: the page's colour there, not the black of an unpainted window.
        GdkRGBA colour;
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window));
        // The GDK window exists because show() realized the widget before it began to wait. A
        // colour that is missing or cannot be parsed leaves the background as it was.
        if (gdk_window != nullptr && !background.empty() && gdk_rgba_parse(&colour, background.c_str())) {
            // A half-transparent colour such as "rgba(0,0,0,0.5)" is made opaque, so nothing
            // shines through before the first frame.
            colour.alpha = 1.0;
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gdk_window_set_background_rgba(gdk_window, &colour);
            G_GNUC_END_IGNORE_DEPRECATIONS
        }
        reveal(w);
    }

    void save_positions() {
        // Without a file name, or where positions are not real, the file is left untouched.
        if (options.window_state_file.empty() || !positions_are_real()) return;
        WindowPositions positions;
        for (auto& [label, w] : windows) {
            // A window that was never shown has no place the user could have given it.
            if (!w.shown_once) continue;
            int x = 0;
            int y = 0;
            gtk_window_get_position(w.window, &x, &y);
            positions[label] = {x, y};
        }
        // Nothing to tell: what an earlier run saved stays in the file.
        if (positions.empty()) return;
        if (auto saved = shell::save_window_positions(options.window_state_file, positions); !saved.ok()) {
            TLOG_WARN(kTarget, fmt::format("Could not save the window positions: {}", saved.error()));
        }
    }

    // ---- the tray ----------------------------------------------------------------------------

    static std::vector<platform::IconPixmap> icon_pixmaps(GdkPixbuf* source) {
        // Makes the icon in several sizes so that the panel can choose the one that suits it. A
        // size that cannot be scaled is left out.
        std::vector<platform::IconPixmap> out;
        for (int size : {16, 22, 24, 32, 48, 64, 128}) {
            GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR);
            if (scaled == nullptr) continue;
            // Either a second reference to the same image or a new one with an alpha channel. In
            // both cases there are two references to give back, which the two unrefs at the end of
            // the loop do.
            GdkPixbuf* rgba =
                gdk_pixbuf_get_has_alpha(scaled) ? g_object_ref(scaled) : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
            platform::IconPixmap p;
            p.width = gdk_pixbuf_get_width(rgba);
            p.height = gdk_pixbuf_get_height(rgba);
            // Rows may be padded, so the next one starts a stride further on, not necessarily
            // width * 4 bytes.
            const int stride = gdk_pixbuf_get_rowstride(rgba);
            const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
            p.argb.reserve(static_cast<std::size_t>(p.width * p.height * 4));
            for (int y = 0; y < p.height; ++y) {
                const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
                for (int x = 0; x < p.width; ++x) {
                    const guchar* px = row + x * 4;
                    // GdkPixbuf stores red, green, blue, alpha; the tray's protocol wants alpha
                    // first. An opaque red pixel FF 00 00 FF becomes FF FF 00 00.
                    p.argb.insert(p.argb.end(), {px[3], px[0], px[1], px[2]});
                }
            }
            out.push_back(std::move(p));
            g_object_unref(rgba);
            g_object_unref(scaled);
        }
        return out;
    }

    Status<std::string> build_tray(TraySpec request) {
        PageFile icon_file = options.page_source("/app-icon.png");
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        // The steps depend on each other: the loader has to be closed before its image is
        // complete, and the first one that fails skips the rest.
        bool decoded = loader != nullptr &&
                       gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon_file.body.data()),
                                               icon_file.body.size(), nullptr) &&
                       gdk_pixbuf_loader_close(loader, nullptr) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
        // Does not return: without the icon the process ends here.
        if (!decoded) fatal("Failed to load tray icon");
        // The image belongs to the loader, so the scaled copies are made before the loader is
        // released.
        std::vector<platform::IconPixmap> icon = icon_pixmaps(gdk_pixbuf_loader_get_pixbuf(loader));
        g_object_unref(loader);

        platform::StatusNotifierOptions sni;
        sni.id = std::string(kAppIdentifier);
        sni.title = std::string(kProductName);
        sni.tooltip = request.tooltip;
        sni.icon = std::move(icon);
        sni.menu = std::move(request.menu);
        sni.on_menu = std::move(request.on_menu);
        sni.on_icon = std::move(request.on_icon);
        // Stays at 400 ms when there are no GTK settings to ask.
        gint double_click_ms = 400;
        if (GtkSettings* gs = gtk_settings_get_default())
            g_object_get(gs, "gtk-double-click-time", &double_click_ms, nullptr);
        sni.double_click_time = std::chrono::milliseconds(double_click_ms);
        auto item = platform::StatusNotifierItem::create(std::move(sni));
        // The tray stays unset after a failure, so create_tray can be tried again.
        if (!item.ok()) return fail(item.error());
        tray = std::move(item).value();
        return Unit{};
    }
};

void fatal(std::string_view message) {
    // The length is passed along because a string_view need not end in a null.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    // Ends the process at once, without destructors or exit handlers, so stderr was flushed by
    // hand above and no window positions are saved.
    std::_Exit(101);
}

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->self = this;
    // Filled in here so that open_outside and the bridge need not deal with a missing opener.
    if (!impl_->options.opener) impl_->options.opener = platform::system_url_opener();
}

// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it.
GtkShell::~GtkShell() = default;

std::shared_ptr<GtkShell> GtkShell::create(GtkShellOptions options) {
    std::shared_ptr<GtkShell> shell(new GtkShell(std::move(options)));
    Impl& impl = *shell->impl_;
    std::weak_ptr<GtkShell> weak = shell;
    // Answers and events may come from any thread; they are run on the GTK thread in the order
    // they were handed over.
    auto sink = [weak](std::string script) {
        // The queue holds the shell weakly: a script still waiting when the shell goes is dropped
        // and does not keep it alive.
        Impl::post([weak, script = std::move(script)] {
            if (auto s = weak.lock()) s->impl_->evaluate(script);
        });
    };
    // The bridge lives inside the shell, so it holds it without owning it.
    std::shared_ptr<Shell> unowned(std::shared_ptr<Shell>{}, shell.get());
    impl.bridge = std::make_unique<PageBridge>(std::move(unowned), impl.options.dispatcher, impl.options.state,
                                               impl.options.plugins, impl.options.opener, std::move(sink));
    // The last step of construction, after which create_windows can put views on the context.
    impl.build_web_context();
    return shell;
}

void GtkShell::create_windows() {
    // Read once for all windows; it stays empty without a file, and each window then falls back to
    // its configured place.
    WindowPositions saved;
    if (!impl_->options.window_state_file.empty()) saved = read_window_positions(impl_->options.window_state_file);
    for (const WindowConfig& cfg : impl_->options.context.windows) impl_->create_window(cfg, saved);
}

int GtkShell::run(std::function<void()> on_ready, std::function<void()> on_exit) {
    auto* ready = new std::function<void()>(std::move(on_ready));
    // The ready work runs first thing in the loop, ahead of any event.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            if (*f) (*f)();
            return G_SOURCE_REMOVE;
        },
        ready, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    // An exit requested before this point skips the loop altogether, but the exit work below is
    // still done.
    if (!impl_->exit_requested.load()) gtk_main();
    // The exit event: the window positions first, then the application's own exit work.
    impl_->save_positions();
    // The windows still exist here, so the exit work can use them from this thread.
    if (on_exit) on_exit();
    // From now on calls from other threads fail at once and do not wait five seconds for a loop
    // that no longer turns.
    impl_->loop_ended.store(true);
    return impl_->exit_code.load();
}

Status<std::string> GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    // Success means that the event was queued, not that the page has received it.
    if (impl_->loop_ended.load()) return fail(std::string("the shell has shut down"));
    run_script(emit_script(event, payload));
    return Unit{};
}

void GtkShell::run_script(std::string script) {
    // May be called from any thread; the script runs in the main view in the order of the calls.
    std::weak_ptr<GtkShell> weak = weak_from_this();
    Impl::post([weak, script = std::move(script)] {
        if (auto s = weak.lock()) s->impl_->evaluate(script);
    });
}

bool GtkShell::window_exists(std::string_view label) const {
    auto* impl = impl_.get();
    // Copied because the queued job can outlast this call, and with it the text behind the view.
    std::string l(label);
    // A shell that does not answer in time also counts as "no such window".
    return impl->on_gtk([impl, l] { return impl->find(l) != nullptr; }, false);
}

namespace {
// The common path of the calls below: finds the window by label on the GTK thread and lets `f`
// work on it. An unknown label and a shell that does not answer give different errors. `f` is
// copied into the job and may run after the caller has given up, so it must not refer to the
// caller's locals.
template <class F>
Status<std::string> window_op(GtkShell::Impl* impl, std::string_view label, F f) {
    std::string l(label);
    return impl->on_gtk(
        [impl, l, f]() -> Status<std::string> {
            Window* w = impl->find(l);
            if (w == nullptr) return fail(window_not_found(l));
            f(*w);
            return Unit{};
        },
        Status<std::string>(fail(std::string("the shell is not answering"))));
}
}  // namespace

Status<std::string> GtkShell::show_window(std::string_view label) {
    Impl* impl = impl_.get();
    // Success means that the show was accepted; the main window may appear only once its page has
    // painted.
    return window_op(impl, label, [impl](Window& w) { impl->show(w); });
}

Status<std::string> GtkShell::hide_window(std::string_view label) {
    return window_op(impl_.get(), label, [](Window& w) {
        // Without this the timer or the page's report would bring the hidden window back.
        Impl::cancel_first_show(w);
        gtk_widget_hide(GTK_WIDGET(w.window));
    });
}

Status<std::string> GtkShell::focus_window(std::string_view label) {
    return window_op(impl_.get(), label, [](Window& w) {
        // Presenting would map a window whose first show is still waiting for its page.
        if (w.show_pending) {
            // Kept for reveal(), which presents the window as soon as it may appear.
            w.focus_pending = true;
            return;
        }
        gtk_window_present(w.window);
    });
}

Status<std::string> GtkShell::page_painted(std::string_view label, std::string_view background) {
    Impl* impl = impl_.get();
    return window_op(impl, label,
                     [impl, colour = std::string(background)](Window& w) { impl->page_painted(w, colour); });
}

Status<std::string> GtkShell::minimize_window(std::string_view label) {
    return window_op(impl_.get(), label, [](Window& w) { gtk_window_iconify(w.window); });
}

Status<std::string> GtkShell::start_dragging(std::string_view label) {
    return window_op(impl_.get(), label, [](Window& w) {
        // No press has been seen yet, so there is nothing to drag with; that counts as success.
        if (w.press_button == 0) return;
        // The window manager takes the drag over from the user's press, so it needs that press's
        // button, place and time.
        gtk_window_begin_move_drag(w.window, static_cast<gint>(w.press_button), w.press_x, w.press_y, w.press_time);
    });
}

Status<std::string> GtkShell::set_decorations(std::string_view label, bool on) {
    return window_op(impl_.get(), label, [on](Window& w) { gtk_window_set_decorated(w.window, on); });
}

Status<std::string> GtkShell::set_shadow(std::string_view label, bool on) {
    // An undecorated GTK window casts no shadow of its own; there is nothing to switch.
    (void)on;
    // The label is still looked up, so an unknown window gives the same error as elsewhere.
    return window_op(impl_.get(), label, [](Window&) {});
}

Result<bool, std::string> GtkShell::is_visible(std::string_view label) const {
    auto* impl = impl_.get();
    std::string l(label);
    return impl->on_gtk(
        [impl, l]() -> Result<bool, std::string> {
            Window* w = impl->find(l);
            if (w == nullptr) return fail(window_not_found(l));
            // GTK's own flag: false while the first show is still waiting, and true for a
            // minimised window.
            return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window)));
        },
        Result<bool, std::string>(fail(std::string("the shell is not answering"))));
}

Result<bool, std::string> GtkShell::is_minimized(std::string_view label) const {
    auto* impl = impl_.get();
    std::string l(label);
    return impl->on_gtk(
        [impl, l]() -> Result<bool, std::string> {
            Window* w = impl->find(l);
            if (w == nullptr) return fail(window_not_found(l));
            // The state from the last window event, so right after minimize_window it can still be
            // the old one.
            return w->iconified;
        },
        Result<bool, std::string>(fail(std::string("the shell is not answering"))));
}

Status<std::string> GtkShell::create_tray(TraySpec request) {
    auto* impl = impl_.get();
    // Shared so that the lambda, whose captures are const, can still move the contents out. The
    // job runs once, so they are moved once.
    auto shared = std::make_shared<TraySpec>(std::move(request));
    return impl->on_gtk(
        [impl, shared]() -> Status<std::string> {
            // A second tray is refused; the first one stays as it is.
            if (impl->tray) return fail(std::string("the tray exists already"));
            return impl->build_tray(std::move(*shared));
        },
        Status<std::string>(fail(std::string("the shell is not answering"))));
}

Status<std::string> GtkShell::open_devtools(std::string_view label) {
    // Works in two steps: it asks the page whether developer mode is unlocked, and only a clear
    // yes leads on to the inspector. Each step waits at most kCrossThreadWait.
    Impl* impl = impl_.get();
    // Waiting here would block the very loop that has to deliver the page's answer.
    if (impl->on_gtk_thread())
        return fail(std::string("the developer tools cannot be opened from the window's thread"));
    if (impl->loop_ended.load()) return fail(std::string("the shell has shut down"));
    // The page answers asynchronously on the GTK thread; this thread waits for it.
    using Answer = Result<bool, std::string>;
    // Shared between this call and the page's callback: if the wait below gives up, a late answer
    // still finds a promise to fill.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    std::weak_ptr<GtkShell> weak = weak_from_this();
    Impl::post([weak, l = std::string(label), answer] {
        auto shell = weak.lock();
        Window* w = shell ? shell->impl_->find(l) : nullptr;
        if (w == nullptr || w->view == nullptr) {
            answer->set_value(fail(window_not_found(l)));
            return;
        }
        webkit_web_view_evaluate_javascript(
            w->view, kDevModeQuery, -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                // The heap copy of the shared pointer travels through GLib's untyped pointer, and
                // this callback has to delete it on both paths.
                auto* promise = static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
                if (value == nullptr) {
                    (*promise)->set_value(
                        fail(std::string("the page did not answer: ") + (error != nullptr ? error->message : "")));
                } else {
                    (*promise)->set_value(jsc_value_is_boolean(value) && jsc_value_to_boolean(value));
                    g_object_unref(value);
                }
                if (error != nullptr) g_error_free(error);
                delete promise;
            },
            new std::shared_ptr<std::promise<Answer>>(answer));
    });
    // Also what ends the wait if the page's scripts hang or the loop stops meanwhile.
    if (future.wait_for(kCrossThreadWait) != std::future_status::ready) {
        return fail(std::string("the page did not answer in time"));
    }
    Answer on = future.get();
    if (!on.ok()) return fail(std::move(on).error());
    if (!on.value()) return fail(std::string(kDevModeOff));
    // The window is looked up afresh, since it may have gone while the page was being asked.
    return window_op(impl, label, [](Window& w) {
        // Off until asked for here, so the page's guard and this gate are the only ways in.
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w.view), TRUE);
        webkit_web_inspector_show(webkit_web_view_get_inspector(w.view));
    });
}

void GtkShell::exit(int code) {
    // The first exit wins: after exit(0), a later exit(1) changes neither the code nor anything
    // else.
    if (impl_->exit_requested.exchange(true)) return;
    impl_->exit_code.store(code);
    Impl::post([] {
        // With no main loop running there is nothing to quit, and run() sees the request by
        // itself. If the loop starts just after the request, this job runs inside it and ends it.
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

WebKitWebView* GtkShell::main_view() const {
    // Reads the map directly and not through on_gtk, so it is for the GTK thread; null when there
    // is no main window.
    auto it = impl_->windows.find(kMainWindow);
    return it == impl_->windows.end() ? nullptr : it->second.view;
}

GtkWindow* GtkShell::main_window() const {
    auto it = impl_->windows.find(kMainWindow);
    return it == impl_->windows.end() ? nullptr : it->second.window;
}

// Works on the calling thread, which therefore has to be the GTK thread.
void GtkShell::save_window_positions() { impl_->save_positions(); }

}  // namespace tavrel::shell::gtk
