/*
 * Builds the tray menu from the tray record and turns clicks into window actions or record
 * changes. init_tray() gives the shell the menu and two handlers; the shell calls them later with
 * an item id or an icon event. Window actions and quitting go straight to the shell, while record
 * changes are handed to a task runner and may finish after the handler has returned. The item ids
 * link tray_menu() to handle_tray_menu_event(), so a change to one must be made in both.
 */
#include "tray.hpp"

#include <fmt/format.h>

#include "app_info.hpp"
#include "shell/window_events.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"

namespace tavrel {
namespace {

using shell::TrayMenuEntry;

// Does nothing, and emits no event, when the main window is gone. Otherwise the results are
// ignored, so a failed show does not stop the focus or the visibility event from being tried.
void show_and_focus_main(shell::Shell& shell) {
    if (!shell.window_exists(shell::kMainWindow)) return;
    (void)shell.show_window(shell::kMainWindow);
    (void)shell.focus_window(shell::kMainWindow);
    (void)shell.emit(shell::kWindowVisibilityEvent, shell::visibility_payload(true));
}

void update_state(const TrayRecord& record, const TrayTaskRunner& run_task, std::function<void(TrayState&)> change) {
    // The task holds its own shared copy of the record, so the record outlives the handler that
    // queued the task. The change runs inside write() on the state as it is then: two quick
    // toggles from false give true, then false, with neither lost.
    auto task = [record, change = std::move(change)] { record->write([&](TrayState& s) { change(s); }); };
    if (run_task) {
        run_task(std::move(task));
    } else {
        utils::spawn(std::move(task));
    }
}

}  // namespace

// Depends on the given state alone and touches no shell, so it can be checked without a tray.
std::vector<TrayMenuEntry> tray_menu(const TrayState& state) {
    using Kind = TrayMenuEntry::Kind;
    std::vector<TrayMenuEntry> menu;
    menu.push_back({Kind::Item, "show_window", "显示窗口", true, false});
    menu.push_back({Kind::Separator, "", "", true, false});
    // One entry takes this place, so the menu has nine entries either way: connected offers
    // "disconnect", not connected offers "connect".
    if (state.connected) {
        menu.push_back({Kind::Item, "disconnect", "断开连接", true, false});
    } else {
        menu.push_back({Kind::Item, "connect", "连接", true, false});
    }
    // Shows the node's name, or a text saying none is selected. It is disabled, and its id has no
    // branch in the menu handler.
    menu.push_back({Kind::Item, "current_node",
                    state.current_node ? "当前节点: " + *state.current_node : std::string("未选择节点"), false, false});
    menu.push_back({Kind::Separator, "", "", true, false});
    menu.push_back({Kind::Check, "system_proxy", "系统代理", true, state.system_proxy});
    menu.push_back({Kind::Check, "tun_mode", "TUN 模式", true, state.tun_mode});
    menu.push_back({Kind::Separator, "", "", true, false});
    menu.push_back({Kind::Item, "quit", "退出", true, false});
    return menu;
}

// Works on the id alone. Connect and disconnect set a fixed value, so repeating them is harmless,
// while the two check items flip whatever the record holds when the task runs.
void handle_tray_menu_event(shell::Shell& shell, const TrayRecord& record, std::string_view item_id,
                            const TrayTaskRunner& run_task) {
    // The connect, proxy and TUN items only keep the tray's own record; they switch nothing.
    if (item_id == "show_window") {
        show_and_focus_main(shell);
    } else if (item_id == "quit") {
        TLOG_INFO(kTrayTarget, "Tray: Quit requested");
        shell.exit(0);
    } else if (item_id == "connect") {
        TLOG_INFO(kTrayTarget, "Tray: Connect requested");
        update_state(record, run_task, [](TrayState& s) { s.connected = true; });
    } else if (item_id == "disconnect") {
        TLOG_INFO(kTrayTarget, "Tray: Disconnect requested");
        update_state(record, run_task, [](TrayState& s) { s.connected = false; });
    } else if (item_id == "system_proxy") {
        TLOG_INFO(kTrayTarget, "Tray: Toggle system proxy");
        update_state(record, run_task, [](TrayState& s) { s.system_proxy = !s.system_proxy; });
    } else if (item_id == "tun_mode") {
        TLOG_INFO(kTrayTarget, "Tray: Toggle TUN mode");
        update_state(record, run_task, [](TrayState& s) { s.tun_mode = !s.tun_mode; });
    } else {
        // An id without a branch is logged and dropped, so a menu entry added without a handler
        // does nothing.
        TLOG_DEBUG(kTrayTarget, fmt::format("Tray: Unknown menu event: {}", item_id));
    }
}

void handle_tray_icon_event(shell::Shell& shell, const shell::TrayIconEvent& event) {
    using Kind = shell::TrayIconEvent::Kind;
    if (event.button != shell::TrayButton::Left) return;
    // Acts on the release and ignores the press, so one click toggles the window once and not
    // twice.
    if (event.kind == Kind::Click && event.state == shell::TrayButtonState::Up) {
        if (!shell.window_exists(shell::kMainWindow)) return;
        auto visible = shell.is_visible(shell::kMainWindow);
        // A failed visibility check is treated as hidden, so the click shows the window. Example:
        // visible gives hide and a false event; hidden or unknown gives show, focus and a true
        // event.
        if (visible.ok() && visible.value()) {
            (void)shell.hide_window(shell::kMainWindow);
            (void)shell.emit(shell::kWindowVisibilityEvent, shell::visibility_payload(false));
        } else {
            show_and_focus_main(shell);
        }
    } else if (event.kind == Kind::DoubleClick) {
        show_and_focus_main(shell);
    }
}

Status<std::string> init_tray(const std::shared_ptr<shell::Shell>& shell, TrayRecord record) {
    TLOG_INFO(kTrayTarget, "Initializing system tray...");
    // Read before `record` is moved into the menu handler below; after that move this pointer is
    // null.
    std::vector<TrayMenuEntry> menu = record->read([](const TrayState& s) { return tray_menu(s); });

    shell::TraySpec request;
    request.id = std::string(kTrayId);
    request.tooltip = std::string(kProductName);
    request.menu = std::move(menu);
    // The shell owns the handlers; a weak handle keeps it from owning itself.
    std::weak_ptr<shell::Shell> weak = shell;
    request.on_menu = [weak, record = std::move(record)](std::string_view id) {
        // Once the shell is gone the lock gives null and the event is dropped. While it succeeds,
        // the shell stays alive until the handler returns.
        if (auto s = weak.lock()) handle_tray_menu_event(*s, record, id);
    };
    request.on_icon = [weak](const shell::TrayIconEvent& e) {
        if (auto s = weak.lock()) handle_tray_icon_event(*s, e);
    };
    if (auto built = shell->create_tray(std::move(request)); !built.ok()) return fail(built.error());
    TLOG_INFO(kTrayTarget, "System tray initialized successfully");
    return Unit{};
}

}  // namespace tavrel
