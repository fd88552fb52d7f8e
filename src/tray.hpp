#pragma once
// The tray icon: its fixed menu and what a click on the icon or on a menu item does. The icon
// itself is the shell's (a StatusNotifierItem on Linux); everything that decides lives here, so
// it runs the same under the headless shell in tests.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "utils/log_targets.hpp"
#include "utils/result.hpp"

namespace tavrel {

inline constexpr std::string_view kTrayTarget = utils::log_target::kTray;
inline constexpr std::string_view kTrayId = "main";

using state::TrayState;
// The context's tray record (AppState::tray).
using TrayRecord = std::shared_ptr<state::Locked<TrayState>>;

// The nine entries: show window, separator, connect (or disconnect), the node line (disabled),
// separator, the system proxy and TUN check items, separator, quit.
std::vector<shell::TrayMenuEntry> tray_menu(const TrayState& state);

// Where the menu items' small record updates run; the shared runtime unless a test gives its own.
using TrayTaskRunner = std::function<void(std::function<void()>)>;

void handle_tray_menu_event(shell::Shell& shell, const TrayRecord& record, std::string_view item_id,
                            const TrayTaskRunner& run_task = {});
void handle_tray_icon_event(shell::Shell& shell, const shell::TrayIconEvent& event);

// Builds the tray through the shell: logs "Initializing system tray...", makes the menu from the
// record and hands the shell the menu and both handlers (the menu's keeps `record`). The error is
// the shell's.
Status<std::string> init_tray(const std::shared_ptr<shell::Shell>& shell, TrayRecord record);

}  // namespace tavrel
