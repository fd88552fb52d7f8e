#pragma once
// Window position persistence: where each window was when the application last quit, restored
// when the window is created again. Position only: the size is the configuration's, and the
// maximised, full-screen and visibility states always start afresh.
//
// The file, ".window-state.json" in the configuration directory:  {"main": {"x": 120, "y": 80}}
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace tavrel::shell {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowPosition {
    int x = 0;
    int y = 0;
    bool operator==(const WindowPosition&) const = default;
};

using WindowPositions = std::map<std::string, WindowPosition, std::less<>>;

// A missing, unreadable or malformed file gives no positions; a window whose entry is malformed is
// left out, the others are kept.
WindowPositions read_window_positions(const std::filesystem::path& file);

// Merges `positions` into the file's windows and writes it whole (creating its folder).
Status<std::string> save_window_positions(const std::filesystem::path& file, const WindowPositions& positions);

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Whether a window of this size at `pos` can still be grabbed: enough of its top edge (where the
// page's title bar is) lies on one of the monitors. A position saved on a monitor that has since
// gone is not restored, so the window never opens out of reach.
bool position_is_reachable(WindowPosition pos, int width, int height, const std::vector<ScreenRect>& monitors);

}  // namespace tavrel::shell
