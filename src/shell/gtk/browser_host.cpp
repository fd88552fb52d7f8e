/*
 * Runs separate browser windows, each a GTK window around a WebKit view, and lets other threads
 * drive them by label. Public calls are packed into a job that on_gtk() runs on the GTK thread,
 * directly or through the main loop, while the caller waits for a limited time. The windows share
 * one WebKit context, built on first need, and one map from label to window that follows windows
 * as they are built and destroyed. Navigation in them passes through a policy check. The object
 * has to be created on the GTK thread, since it takes the creating thread for that one.
 */
#include "shell/gtk/browser_host.hpp"

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/url.hpp"

namespace tavrel::shell::gtk {
namespace {

constexpr std::string_view kTarget = utils::log_target::kBrowserWindow;
// Applies to each wait separately: clear_browsing_data() waits twice and can take up to 20
// seconds.
constexpr auto kCrossThreadWait = std::chrono::seconds(10);

std::string not_found(std::string_view label) { return fmt::format("window not found: {}", label); }

// What a page in the browser may navigate to: the addresses an outside caller may open, plus
// what a page makes for itself (framed documents and blobs).
bool page_may_go_to(const char* uri) {
    if (uri == nullptr) return false;
    if (browser::browser_may_load(uri)) return true;
    auto url = utils::parse_url(uri);
    // Any blob address passes, but of the about: addresses only the exact text "about:srcdoc" is
    // let through by this line.
    return url.ok() && (url.value().scheme == "blob" || url.value().href() == "about:srcdoc");
}

}  // namespace

struct GtkBrowserHost::Impl {
    struct Entry {
        // Neither pointer is an owned reference: GTK holds the toplevel until it is destroyed, and
        // the window holds the view. The entry must therefore leave the map when the window goes.
        GtkWindow* window = nullptr;
        WebKitWebView* view = nullptr;
    };

    std::thread::id gtk_thread = std::this_thread::get_id();
    // Built when a browser window first opens (or its data is cleared), not at launch: a context
    // brings a network process of its own (about 20 MiB) that most sessions never use.
    std::filesystem::path data_dir;
    // Null until ensure_context() has run. The context is the one owned reference; data is
    // borrowed from it and lives as long as it does.
    WebKitWebContext* context = nullptr;
    WebKitWebsiteDataManager* data = nullptr;
    // The proxy the pages should use, kept until there is a data manager to hand it to.
    std::optional<browser::BrowserProxy> proxy;
    // Tells "never told about a proxy" from "told to use none", which an empty proxy alone could
    // not.
    bool proxy_set = false;
    // The transparent comparison lets find() look up a string_view without building a string. Use
    // the map on the GTK thread only, as it has no lock.
    std::map<std::string, Entry, std::less<>> windows;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread; }

    // Runs `f` on the GTK thread and returns its result, or `fallback` when the loop does not get
    // to it in time.
    template <class F, class R = std::invoke_result_t<F>>
    R on_gtk(F f, R fallback) {
        // On the GTK thread the job must run directly: queueing it and then waiting would block
        // the very loop that has to run it, and the call would end in the fallback after the full
        // wait.
        if (on_gtk_thread()) return f();
        struct Job {
            F fn;
            std::promise<R> promise;
        };
        // On the heap because it may outlive this call: after a timeout the job is still queued
        // and can run later. The fallback therefore means that no answer came in time, not that
        // nothing was done.
        auto* job = new Job{std::move(f), {}};
        auto future = job->promise.get_future();
        // Queued, never run here: g_main_context_invoke would run it on this very thread whenever
        // the GTK thread is between two loop iterations, and WebKit off its own thread aborts or
        // waits forever.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer d) -> gboolean {
                auto* j = static_cast<Job*>(d);
                j->promise.set_value(j->fn());
                // Removing the source makes GLib call the destroy function given below, which
                // deletes the job.
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer d) { delete static_cast<Job*>(d); });
        if (future.wait_for(kCrossThreadWait) != std::future_status::ready) return fallback;
        return future.get();
    }

    // GTK thread only.
    void ensure_context() {
        if (context != nullptr) return;
        // An empty directory gives an ephemeral manager, which keeps website data in memory and
        // writes nothing to disk.
        if (!data_dir.empty()) {
            const std::string base = data_dir.string();
            const std::string cache = (data_dir / "cache").string();
            data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
        } else {
            data = webkit_website_data_manager_new_ephemeral();
        }
        context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);  // the context holds it
        // Hands over a proxy that was set before there was a data manager. If set_proxy() has not
        // been called, WebKit's own setting is left alone.
        if (proxy_set) apply_proxy();
    }

    // GTK thread only, with a data manager.
    void apply_proxy() {
        if (proxy) {
            const std::string uri = fmt::format("http://{}:{}", proxy->host, proxy->port);
            // Loopback included: every page of the browser goes through the proxy.
            const gchar* const no_exceptions[] = {nullptr};
            WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(uri.c_str(), no_exceptions);
            webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
            webkit_network_proxy_settings_free(settings);
        } else {
            webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
        }
    }

    Entry* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : &it->second;
    }

    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        // Returning FALSE leaves the decision to WebKit's default handling, as for response
        // decisions here; TRUE says that it has been dealt with.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Checked before the new-window case, so an address refused for this window can't get in
        // by asking for another one.
        if (!page_may_go_to(uri)) {
            TLOG_WARN(kTarget, "Blocked navigation to " + utils::url_for_log(uri != nullptr ? uri : ""));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Loading the address in this view raises a navigation decision of its own, which comes
        // through this function again as an ordinary navigation.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // No further windows: what a page opens in a new window opens in this one.
            webkit_web_view_load_uri(view, uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static void on_destroy(GtkWidget* widget, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // The signal brings only the widget, so the entry is found by comparing windows. Erasing
        // invalidates the iterator, hence the break. When request_close() started the destruction,
        // the entry is already gone and nothing matches.
        for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it) {
            if (GTK_WIDGET(it->second.window) == widget) {
                impl->windows.erase(it);
                break;
            }
        }
    }

    Status<std::string> build(const browser::BrowserWindowSpec& spec) {
        // A second window under the same label would not get into the map, as emplace() keeps the
        // existing entry, and could then not be reached by label.
        if (find(spec.label) != nullptr) return fail(fmt::format("a window labelled {} exists already", spec.label));
        Entry e;
        e.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(e.window, spec.title.c_str());
        gtk_window_set_default_size(e.window, static_cast<int>(spec.width), static_cast<int>(spec.height));
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(spec.min_width);
        geometry.min_height = static_cast<int>(spec.min_height);
        // The flag tells GTK which fields of the geometry are filled in; only the minimum size is.
        gtk_window_set_geometry_hints(e.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        if (spec.center) gtk_window_set_position(e.window, GTK_WIN_POS_CENTER);

        // Has to come before the view is made: a view gets its context at construction and can't
        // change it later.
        ensure_context();
        // A content manager with no message handler: nothing in these pages reaches a command.
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        e.view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
        // The view keeps its own reference to the content manager, so the one from its creation is
        // given up.
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(e.view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // Stops scripts from opening windows unless the user acted. A window the user does ask for
        // still arrives at on_decide_policy() as a new-window action.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // Connected before the first load, so the window's opening address goes through the same
        // check as later ones.
        g_signal_connect(e.view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(e.window, "destroy", G_CALLBACK(on_destroy), this);
        gtk_container_add(GTK_CONTAINER(e.window), GTK_WIDGET(e.view));
        webkit_web_view_load_uri(e.view, spec.url.c_str());
        gtk_widget_show_all(GTK_WIDGET(e.window));
        gtk_window_present(e.window);
        windows.emplace(spec.label, e);
        return Unit{};
    }
};

GtkBrowserHost::GtkBrowserHost() : impl_(std::make_unique<Impl>()) {}

GtkBrowserHost::~GtkBrowserHost() {
    impl_->alive->store(false);
    if (impl_->on_gtk_thread()) {
        // Works on a copy because destroying a window runs on_destroy(), which erases from the
        // original map and would upset a loop over it. The windows go before the context that
        // their views use.
        auto windows = impl_->windows;
        for (auto& [label, e] : windows) gtk_widget_destroy(GTK_WIDGET(e.window));
        if (impl_->context != nullptr) g_object_unref(impl_->context);
    }
}

// Call it on the GTK thread: the constructor records the calling thread. The directory can be set
// after construction because the context that reads it is not built before it is needed.
std::shared_ptr<GtkBrowserHost> GtkBrowserHost::create(std::filesystem::path data_dir) {
    std::shared_ptr<GtkBrowserHost> host(new GtkBrowserHost());
    host->impl_->data_dir = std::move(data_dir);
    return host;
}

bool GtkBrowserHost::window_exists(std::string_view label) {
    auto* impl = impl_.get();
    // Copied because the job may run after a timeout, when the caller's text may be gone. The
    // other calls taking a label do the same.
    std::string l(label);
    return impl->on_gtk([impl, l] { return impl->find(l) != nullptr; }, false);
}

Result<bool, std::string> GtkBrowserHost::is_visible(std::string_view label) {
    auto* impl = impl_.get();
    std::string l(label);
    return impl->on_gtk(
        [impl, l]() -> Result<bool, std::string> {
            auto* e = impl->find(l);
            if (e == nullptr) return fail(not_found(l));
            // This is the widget's own visible flag; a window that is minimised or covered by
            // others still counts as visible.
            return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(e->window)));
        },
        Result<bool, std::string>(fail(std::string("the shell is not answering"))));
}

namespace {
// Looks up the label and runs f within one job on the GTK thread, so the entry f receives is
// current. An unknown label gives the not-found error without calling f.
template <class F>
Status<std::string> with_window(GtkBrowserHost::Impl* impl, std::string_view label, F f) {
    std::string l(label);
    return impl->on_gtk(
        [impl, l, f]() -> Status<std::string> {
            auto* e = impl->find(l);
            if (e == nullptr) return fail(not_found(l));
            return f(*e);
        },
        Status<std::string>(fail(std::string("the shell is not answering"))));
}
}  // namespace

Status<std::string> GtkBrowserHost::focus(std::string_view label) {
    return with_window(impl_.get(), label, [](Impl::Entry& e) -> Status<std::string> {
        gtk_window_present(e.window);
        return Unit{};
    });
}

Status<std::string> GtkBrowserHost::request_close(std::string_view label) {
    auto* impl = impl_.get();
    return with_window(impl, label, [impl, l = std::string(label)](Impl::Entry& e) -> Status<std::string> {
        GtkWindow* window = e.window;
        // The window pointer is copied first because erasing destroys the entry that e refers to.
        // With the entry gone, the label is free for a new window before the destroy signal runs.
        impl->windows.erase(l);
        gtk_widget_destroy(GTK_WIDGET(window));
        return Unit{};
    });
}

Status<std::string> GtkBrowserHost::build(const browser::BrowserWindowSpec& spec) {
    auto* impl = impl_.get();
    // The whole specification is copied into the job, as the caller may have given up waiting by
    // the time it runs.
    return impl->on_gtk([impl, spec] { return impl->build(spec); },
                        Status<std::string>(fail(std::string("the shell is not answering"))));
}

Status<std::string> GtkBrowserHost::evaluate_script(std::string_view label, std::string_view script) {
    return with_window(impl_.get(), label, [s = std::string(script)](Impl::Entry& e) -> Status<std::string> {
        // Success means that the script was handed to the view. With no callback given, its result
        // and any script error are not reported.
        webkit_web_view_evaluate_javascript(e.view, s.c_str(), static_cast<gssize>(s.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        return Unit{};
    });
}

Result<std::string, std::string> GtkBrowserHost::current_url(std::string_view label) {
    auto* impl = impl_.get();
    std::string l(label);
    return impl->on_gtk(
        [impl, l]() -> Result<std::string, std::string> {
            auto* e = impl->find(l);
            if (e == nullptr) return fail(not_found(l));
            const char* uri = webkit_web_view_get_uri(e->view);
            if (uri == nullptr) return fail(std::string("the page has no address"));
            // The address belongs to the view and may change with the next navigation, so a copy
            // leaves the GTK thread.
            return std::string(uri);
        },
        Result<std::string, std::string>(fail(std::string("the shell is not answering"))));
}

Status<std::string> GtkBrowserHost::clear_browsing_data() {
    auto* impl = impl_.get();
    // The completion callback is delivered by the GTK loop, so waiting for it on that thread would
    // keep it from ever arriving.
    if (impl->on_gtk_thread()) return fail(std::string("clearing must be asked for from another thread"));
    // Shared between this call and the callback, because the callback may come after the wait
    // below has timed out.
    auto done = std::make_shared<std::promise<Status<std::string>>>();
    auto future = done->get_future();
    const bool started = impl->on_gtk(
        [impl, done] {
            impl->ensure_context();
            // The C callback takes a plain pointer, so a shared_ptr on the heap carries the
            // reference across; the callback deletes it once the result is set.
            auto* keep = new std::shared_ptr<std::promise<Status<std::string>>>(done);
            // The time span 0 means all data, whatever its age.
            webkit_website_data_manager_clear(
                impl->data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    auto* p = static_cast<std::shared_ptr<std::promise<Status<std::string>>>*>(data);
                    GError* error = nullptr;
                    if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
                        (*p)->set_value(Unit{});
                    } else {
                        (*p)->set_value(fail(std::string(error != nullptr ? error->message : "clearing failed")));
                        if (error != nullptr) g_error_free(error);
                    }
                    delete p;
                },
                keep);
            return true;
        },
        false);
    if (!started) return fail(std::string("the shell is not answering"));
    if (future.wait_for(kCrossThreadWait) != std::future_status::ready) {
        return fail(std::string("clearing did not finish in time"));
    }
    return future.get();
}

void GtkBrowserHost::set_proxy(std::optional<browser::BrowserProxy> proxy) {
    auto* impl = impl_.get();
    auto apply = [impl, proxy] {
        impl->proxy = proxy;
        impl->proxy_set = true;
        // With a context the change reaches the open windows too, as they share its data manager;
        // otherwise ensure_context() applies the stored value later.
        if (impl->context != nullptr) impl->apply_proxy();
        if (proxy) {
            TLOG_INFO(kTarget, fmt::format("Browser pages go through the system proxy at http://{}:{}", proxy->host,
                                           proxy->port));
        } else {
            TLOG_INFO(kTarget, "Browser pages use the default network settings");
        }
        // The value itself means nothing; on_gtk() needs a result to put into its promise.
        return true;
    };
    (void)impl->on_gtk(apply, false);
}

// Reads the map without going through on_gtk(), so call it on the GTK thread only. The pointer is
// borrowed and ends with the window; an unknown label gives null.
GtkWindow* GtkBrowserHost::window(std::string_view label) const {
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second.window;
}

// The same terms as window(): GTK thread only, a borrowed pointer, null for an unknown label.
WebKitWebView* GtkBrowserHost::view(std::string_view label) const {
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second.view;
}

}  // namespace tavrel::shell::gtk
