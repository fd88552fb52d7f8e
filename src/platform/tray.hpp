#pragma once
// The tray icon's records as the platform's tray services report and take them (the shell names
// them too).
#include <string>

namespace tavrel::platform {

// A mouse event on the tray icon, as the platform reports it.
enum class TrayButton { Left, Right, Middle };
enum class TrayButtonState { Up, Down };
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    TrayButton button = TrayButton::Left;
    TrayButtonState state = TrayButtonState::Up;  // for Click
};

// One entry of the tray menu. A check item's mark toggles by itself when it is clicked, as
// platform menus do; the menu is otherwise fixed once the tray is built.
struct TrayMenuEntry {
    enum class Kind { Item, Check, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;

    bool operator==(const TrayMenuEntry&) const = default;
};

}  // namespace tavrel::platform
