#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the configured windows with their web views, the page
// bridge on the main view, the app origin's URI scheme, the tray icon, window events and window
// positions. Every GTK call happens on the thread that built the shell (the main thread, which
// runs the GTK main loop); the Shell operations may be called from any thread and are carried
// over to it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shell/app_context.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/gtk/page_source.hpp"
#include "shell/shell.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace tavrel::shell::gtk {

struct GtkShellOptions {
    AppContext context;
    std::shared_ptr<commands::Dispatcher> dispatcher;
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<const PluginRegistry> plugins;
    std::shared_ptr<platform::UrlOpener> opener;
    // Answers the app origin's requests.
    std::function<PageFile(std::string_view path)> page_source = load_page_file;
    // The remote configuration's support chat identifier, asked when the chat is opened; unset:
    // the one `state` saved. Its origin is the one origin besides the app's that the page's
    // frames may load (src/shell/chat_frame.hpp).
    std::function<std::optional<std::string>()> chat_id;
    // Window positions are restored from and saved to this file; empty: not kept.
    std::filesystem::path window_state_file;
    // The web views' storage (the page's local storage); empty: nothing kept on disk.
    std::filesystem::path web_data_dir;
    // Writes "page probe: ..." lines to standard error once the page shows its version (the
    // smoke test and the start-up benchmark read them).
    bool page_probe = false;
    // With the probe, also time a fixed piece of script work once the version shows (the start-up
    // benchmark's --work; left out otherwise, so its garbage does not count as idle cost).
    bool page_probe_work = false;
    // The main window is first shown when its page reports its first screen drawn; a page that
    // has not reported by this long after the show was asked for gets its window anyway.
    std::chrono::milliseconds first_show_wait{1500};
};

class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
public:
    // Call after gtk_init on the thread that will run the main loop.
    static std::shared_ptr<GtkShell> create(GtkShellOptions options);
    ~GtkShell() override;

    // Creates the configured windows (hidden unless configured visible) and starts loading their
    // pages, restoring saved positions.
    void create_windows();
    // Runs the GTK main loop: `on_ready` runs once from the loop before anything else is handled,
    // `on_exit` once after the loop has ended (window positions are saved before it). Returns the
    // exit code given to exit().
    int run(std::function<void()> on_ready, std::function<void()> on_exit);

    // Shell interface.
    Status<std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    bool window_exists(std::string_view label) const override;
    Status<std::string> show_window(std::string_view label) override;
    Status<std::string> hide_window(std::string_view label) override;
    Status<std::string> focus_window(std::string_view label) override;
    Result<bool, std::string> is_visible(std::string_view label) const override;
    Result<bool, std::string> is_minimized(std::string_view label) const override;
    Status<std::string> set_decorations(std::string_view label, bool on) override;
    Status<std::string> set_shadow(std::string_view label, bool on) override;
    Status<std::string> minimize_window(std::string_view label) override;
    Status<std::string> start_dragging(std::string_view label) override;
    Status<std::string> page_painted(std::string_view label, std::string_view background) override;
    Status<std::string> create_tray(TraySpec request) override;
    // Asks the page, then opens the inspector; call it from any thread but the GTK thread, which
    // must keep running to answer.
    Status<std::string> open_devtools(std::string_view label) override;
    void exit(int code) override;

    // For tests and the probe: the main window's view and window (null before create_windows).
    WebKitWebView* main_view() const;
    GtkWindow* main_window() const;
    // Runs `script` in the main view's top frame (on the GTK thread).
    void run_script(std::string script);
    // Saves the positions of the windows that have been shown (the exit does this itself).
    void save_window_positions();

    struct Impl;

private:
    explicit GtkShell(GtkShellOptions options);
    std::unique_ptr<Impl> impl_;
};

// Ends the process with `message` on standard error, for start-up failures nothing can recover.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tavrel::shell::gtk
