#pragma once
// The tray icon on a Linux desktop: a StatusNotifierItem with its menu exported as
// com.canonical.dbusmenu, spoken over the session bus with GIO. Unlike the indicator libraries it
// receives the host's left clicks (Activate), which the tray's click rules need.
//
// The item must be created, used and destroyed on one thread, whose thread-default GLib main
// context (the GTK main loop in the application) then delivers every call and both handlers.
// It registers with the org.kde.StatusNotifierWatcher as soon as one is on the bus, also later.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.hpp"
#include "utils/clock.hpp"
#include "utils/result.hpp"

namespace tavrel::platform {

// One size of the icon: 32-bit ARGB pixels, each in network byte order, rows top to bottom.
struct IconPixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

struct StatusNotifierOptions {
    std::string id;       // the item's Id, stable across runs
    std::string title;    // the item's Title
    std::string tooltip;  // the tooltip's title
    std::vector<IconPixmap> icon;
    std::vector<TrayMenuEntry> menu;
    std::function<void(std::string_view item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
    // Two activations closer than this are a double click (the desktop's double-click time).
    std::chrono::milliseconds double_click_time{400};
    // Empty: the session bus. Otherwise a D-Bus address (tests run a private bus).
    std::string bus_address;
};

// Hosts report each click as one Activate; the second of two within the double-click time is
// the double click.
class ActivateInterpreter {
public:
    ActivateInterpreter(utils::Clock& clock, utils::Clock::Duration double_click_time)
        : clock_(clock), window_(double_click_time) {}

    TrayIconEvent on_activate();

private:
    utils::Clock& clock_;
    utils::Clock::Duration window_;
    bool have_last_ = false;
    utils::Clock::SteadyTime last_{};
};

class StatusNotifierItem {
public:
    // Connects, takes the name "org.kde.StatusNotifierItem-<pid>-<n>" and exports the item and its
    // menu. Fails with a text when there is no bus or the name or objects cannot be had.
    static Result<std::unique_ptr<StatusNotifierItem>, std::string> create(StatusNotifierOptions options,
                                                                           utils::Clock& clock = utils::real_clock());
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    static constexpr std::string_view kItemPath = "/StatusNotifierItem";
    static constexpr std::string_view kMenuPath = "/MenuBar";

    const std::string& bus_name() const;
    // True once a watcher has accepted the item.
    bool registered() const;
    // The menu as the host sees it now (check marks included).
    std::vector<TrayMenuEntry> menu() const;

    struct Impl;

private:
    explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::platform
