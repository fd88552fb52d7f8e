#include "shell/gtk/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "app_info.hpp"
#include "browser/window_host.hpp"
#include "lib.hpp"
#include "paths.hpp"
#include "platform/single_instance.hpp"
#include "platform/url_opener.hpp"
#include "plugins/app_plugins.hpp"
#include "shell/app_context.hpp"
#include "shell/gtk/allocator_pace.hpp"
#include "shell/gtk/browser_host.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/plugins.hpp"
#include "shell/window_state.hpp"
#include "state/app_state.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::shell::gtk {
namespace {

AppContext build_context() {
    std::optional<AppContext> context;
    bool failed = false;
    const bool started = run_on_thread_with_stack(kContextThreadStack, [&] {
        try {
            context = build_app_context();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "building the application context failed: %s\n", e.what());
            failed = true;
        }
    });
    if (!started) fatal("unable to create thread with 8MiB stack");
    if (failed || !context) std::exit(101);
    return std::move(*context);
}

// Without a GPU, WebKit's accelerated compositing runs on software GL: no faster, and about 80 MiB
// more in the web process (measured by bench_startup under Xvfb). The user's own setting wins.
//
// Two more levers were measured and left alone. The software GL library itself (about 22 MiB PSS in
// each of our process and the web process) stays mapped with compositing off, with the DMA-BUF
// renderer off and with Skia's CPU rendering: WebKit opens its shared GL display at start whatever
// it then paints with, so no setting keeps it out. Switching the script JIT off (JSC_useJIT=0) saves
// 9-17 MiB in the web process and makes no difference to first paint that stands out of the noise,
// but the probe's fixed piece of interaction work (a 3,000-node list parsed, sorted and drawn five
// times; bench_startup --work --variant JSC_useJIT=0) took longer without it in two sets of runs out
// of three (medians 195 against 168 ms, and 622 against 329 ms; the third, on a machine loaded four
// times over, scattered the other way). The screens are script-heavy (map, charts, long lists), so
// the JIT stays on; its optimizing tiers do not (see choose_script_tiers).
void choose_webkit_rendering() {
    if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().rfind("renderD", 0) == 0) return;
    }
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

// WebKit's system memory-pressure monitor is a thread of our process that wakes every one to five
// seconds to read the system's memory figures, whether or not anything is shown: with the window
// hidden to the tray it was most of what the whole tree still spent (5 of 9 clock ticks in 30 s;
// with it off, 0.15 % of a core became about 0.05 %). Our page is small, and each web process keeps
// its own footprint-based memory handler, so the system-wide poll buys us little for a wake-up that
// never ends. The user's own setting wins.
void quiet_memory_pressure_monitor() { setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0); }

// The script engine's optimizing tiers (DFG, and FTL above it) recompile the functions a short burst
// makes hot, on worker threads, and keep the result: on the connected dashboard each background
// latency pass set two JIT workers compiling for most of the second of CPU the pass cost. The page's
// work comes in such bursts, and the baseline JIT serves it as well: with the DFG off (both tiers)
// bench_startup's fixed piece of interaction work took 57 ms against 61 (medians of four), first
// paint was no slower, and the web process held 4-5 MiB less on the sign-in and 8-12 MiB less
// connected, where its CPU at rest fell from 0.90-0.98 % to 0.82 % over windows holding one pass.
// The user's own setting wins.
void choose_script_tiers() { setenv("JSC_useDFGJIT", "0", 0); }

gboolean on_stop_signal(gpointer data) {
    static_cast<GtkShell*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
}

// Says why a second start ends without a window: on standard error and in the running instance's
// log (appended to, never started afresh from here).
void report_unanswered_hand_over(const Folders& folders, const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    utils::LoggerConfig config;
    config.log_dir = choose_log_dir(folders);
    config.start_afresh = false;
    if (utils::init_logger(config).ok()) TLOG_ERROR(utils::log_target::kRoot, text);
}

// Start-up's claim on the configuration folder. A second start hands over to the first (which
// shows its window) and ends here with `exit_code` set. When the first does not answer, the second
// says so and ends with 1, unless the first has ended meanwhile: then the folder is ours.
std::unique_ptr<platform::InstanceLock> claim_instance(const Folders& folders, std::optional<int>& exit_code) {
    if (!folders.config) return nullptr;
    const std::filesystem::path dir = *folders.config;
    auto attempt = platform::InstanceLock::acquire(dir);
    switch (attempt.outcome) {
        case platform::InstanceLock::Outcome::Acquired: return std::move(attempt.lock);
        case platform::InstanceLock::Outcome::HeldElsewhere: {
            auto handed = platform::hand_over(dir);
            if (handed.ok()) {
                std::fprintf(stderr, "%s is already running; its window was shown\n",
                             std::string(kProductName).c_str());
                exit_code = 0;
                return nullptr;
            }
            auto again = platform::InstanceLock::acquire(dir);
            if (again.outcome == platform::InstanceLock::Outcome::Acquired) return std::move(again.lock);
            report_unanswered_hand_over(folders, fmt::format("{} is already running for {} but does not answer: {}",
                                                             kProductName, dir.string(), handed.error()));
            exit_code = 1;
            return nullptr;
        }
        case platform::InstanceLock::Outcome::Failed:
            // A folder we cannot lock is no reason not to start.
            std::fprintf(stderr, "cannot take the single-instance lock: %s\n", attempt.error.c_str());
            return nullptr;
    }
    return nullptr;
}

}  // namespace

int run(std::vector<std::string> oss_links, bool minimized) {
    // 0. One instance per configuration folder.
    std::optional<int> handed_over;
    // The application's folders, by the same rules the context uses once its handle is set.
    const Folders folders = Folders::of_user();
    std::unique_ptr<platform::InstanceLock> instance = claim_instance(folders, handed_over);
    if (handed_over) return *handed_over;

    // 1. The shared state (and the dispatcher that hands it to the commands).
    NativeApp app = build_native_app();
    app.state->oss_links.set(std::move(oss_links));

    // 2. The shell's plug-ins, in their fixed order.
    auto plugins = plugins::build_app_plugins();

    // 3. The state goes to the shell.
    GtkShellOptions options;
    options.state = app.state;
    options.dispatcher = app.dispatcher;
    options.plugins = plugins;
    options.opener = platform::system_url_opener();

    // 4. Window positions: kept in the configuration folder (the context learns its folders with
    //    the handle, which is not set before the windows exist; these are the same folders).
    if (folders.config) options.window_state_file = *folders.config / kWindowStateFile;
    std::filesystem::path browser_data_dir;
    if (folders.data) {
        options.web_data_dir = *folders.data / "webview";
        browser_data_dir = *folders.data / "browser";
    }
    if (const char* probe = std::getenv("TAVREL_PAGE_PROBE");
        probe != nullptr && (std::string_view(probe) == "1" || std::string_view(probe) == "work")) {
        options.page_probe = true;
        options.page_probe_work = std::string_view(probe) == "work";
    }

    // 5.-7. Window events, the dispatcher and the setup hook are the shell's (below).

    // 8. The application context, built on a thread of its own.
    options.context = build_context();

    // 9. The shell.
    choose_webkit_rendering();
    choose_script_tiers();
    quiet_memory_pressure_monitor();
    pace_allocator_scavenger();
    if (!gtk_init_check(nullptr, nullptr)) fatal("error while building the application: cannot open the display");
    std::shared_ptr<GtkShell> shell = GtkShell::create(std::move(options));
    // The in-app browser's windows, with their own web context, following the system proxy.
    auto browser_host = GtkBrowserHost::create(browser_data_dir);
    app.state->browser_host.set(browser_host);
    browser::follow_system_proxy(*app.state, browser_host);
    g_unix_signal_add(SIGTERM, on_stop_signal, shell.get());
    g_unix_signal_add(SIGINT, on_stop_signal, shell.get());
    if (instance) {
        std::weak_ptr<GtkShell> weak = shell;
        auto listening = instance->listen([weak] {
            auto s = weak.lock();
            if (!s || !s->show_window(kMainWindow).ok()) return false;
            (void)s->focus_window(kMainWindow);
            return true;
        });
        if (!listening.ok()) std::fprintf(stderr, "%s\n", listening.error().c_str());
    }

    // 10. The event loop: the configured windows first, then the setup hook, then everything else.
    shell->create_windows();
    bool cleaned_up = true;
    const int code = shell->run([shell, state = app.state, minimized] { setup_app(shell, *state, minimized); },
                                [&cleaned_up, &instance, state = app.state] {
                                    // A second start from now on is not told a window was shown.
                                    if (instance) instance->stop_listening();
                                    cleaned_up = run_exit_cleanup(*state);
                                });
    end_runtime_or_exit(cleaned_up, code);
    return code;
}

}  // namespace tavrel::shell::gtk
