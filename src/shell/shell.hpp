#pragma once
// What the native half needs of the web-view shell, so the same code runs under the GTK shell in the
// application and under the headless shell in tests and in the loopback harness.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/tray.hpp"
#include "utils/result.hpp"

namespace tavrel::shell {

// The label of the application's main window.
inline constexpr std::string_view kMainWindow = "main";

using platform::TrayButton;
using platform::TrayButtonState;
using platform::TrayIconEvent;
using platform::TrayMenuEntry;

// What the tray is built from. The shell supplies the image (the application's icon) itself and
// calls both handlers on its event thread.
struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    std::function<void(std::string_view item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Pushes a named event to every page of the application. Returns at once; delivery happens on
    // the shell's own thread. Fails only when the event cannot be handed over (e.g. the shell has
    // shut down).
    virtual Status<std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    // Window operations by label. A label that names no window fails with a text.
    virtual bool window_exists(std::string_view label) const = 0;
    virtual Status<std::string> show_window(std::string_view label) = 0;
    virtual Status<std::string> hide_window(std::string_view label) = 0;
    virtual Status<std::string> focus_window(std::string_view label) = 0;
    virtual Result<bool, std::string> is_visible(std::string_view label) const = 0;
    virtual Result<bool, std::string> is_minimized(std::string_view label) const = 0;
    virtual Status<std::string> set_decorations(std::string_view label, bool on) = 0;
    virtual Status<std::string> set_shadow(std::string_view label, bool on) = 0;

    // The undecorated window's own controls, driven by the page's title bar and drag regions.
    virtual Status<std::string> minimize_window(std::string_view label) {
        return fail(std::string("minimize is not supported: ").append(label));
    }
    // Moves the window with the pointer from the press that is under way.
    virtual Status<std::string> start_dragging(std::string_view label) {
        return fail(std::string("dragging is not supported: ").append(label));
    }
    // The window's page has drawn its first screen, on `background` (a CSS colour such as
    // "rgb(250, 248, 250)"; empty when unknown). A shell that holds a window's first show back until
    // then shows it now; one that shows at once has nothing to do.
    virtual Status<std::string> page_painted(std::string_view label, std::string_view background) {
        (void)label;
        (void)background;
        return Unit{};
    }

    // Opens the web inspector on the window's view, provided the page there has developer mode on
    // (its unlock gesture sets `window.__devModeEnabled__`); otherwise fails with a text that says
    // how to turn it on. A shell without an inspector fails with a text.
    virtual Status<std::string> open_devtools(std::string_view label) {
        return fail(std::string("this shell has no developer tools: ").append(label));
    }

    // Builds the tray icon with its menu; a shell without a tray fails with a text.
    virtual Status<std::string> create_tray(TraySpec request) {
        (void)request;
        return fail(std::string("this shell has no tray"));
    }

    // Ends the event loop; the process exits with `code` after the exit cleanup.
    virtual void exit(int code) = 0;
};

// The handle through which code without a shell context at hand (background tasks, the emitters)
// reaches the running application. Cheap to copy.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

    Shell& shell() const { return *shell_; }
    const std::shared_ptr<Shell>& shell_ptr() const { return shell_; }
    Status<std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) const {
        return shell_->emit(event, payload);
    }

private:
    std::shared_ptr<Shell> shell_;
};

// The application context's cell for the handle, set at most once (at start-up, by whoever made
// the shell). Readers find it empty before that and the same handle ever after. Reads take no
// lock; the handle lives as long as the cell, and whoever may read it during exit (a background
// loop, an emitter) keeps the cell through a SharedAppHandle.
class AppHandleCell {
public:
    AppHandleCell() = default;
    ~AppHandleCell();
    AppHandleCell(const AppHandleCell&) = delete;
    AppHandleCell& operator=(const AppHandleCell&) = delete;

    // Stores the handle if the cell is empty; otherwise drops it and returns false.
    bool set(AppHandle handle);
    bool is_set() const { return cell_.load(std::memory_order_acquire) != nullptr; }
    std::optional<AppHandle> get() const;

private:
    std::atomic<const AppHandle*> cell_{nullptr};
};

// The cell as the context hands it to what reads it.
using SharedAppHandle = std::shared_ptr<const AppHandleCell>;

// The text with which the shell rejects a call whose name the dispatcher does not know.
std::string command_not_found_text(std::string_view name);

}  // namespace tavrel::shell
