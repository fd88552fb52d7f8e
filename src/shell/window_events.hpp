#pragma once
// What the application does with the events of its windows. The main window lives in the tray:
// closing it only hides it. The page learns that its window went out of sight (or came back)
// through "window-visibility".
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavrel::shell {

class Shell;

inline constexpr std::string_view kWindowVisibilityEvent = "window-visibility";

// {"visible": visible}
nlohmann::ordered_json visibility_payload(bool visible);

enum class WindowEvent {
    CloseRequested,  // any source: the window manager, the page's close button, a key
    Focused,
    Unfocused,
    Other,  // moved, resized, destroyed, scale or theme changed, ...: nothing to do
};

enum class CloseDecision { Proceed, Prevent };

// Called on the shell's event thread for every event of every window. Returns Prevent when a close
// request must not close the window (the main window, which is hidden instead).
CloseDecision on_window_event(Shell& shell, std::string_view label, WindowEvent event);

}  // namespace tavrel::shell
