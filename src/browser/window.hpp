#pragma once
// The in-app browser's window steps over the shared state: open (create, reuse or recreate the one
// tracked window), close, run a script, navigate and read the address. They find the window by
// the tracked label and reach it through the state's window host.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "state/app_state.hpp"

namespace tavrel::browser {

inline constexpr std::string_view kWindowLabelPrefix = "isolated_browser_";

// The text with which an address outside http, https and about:blank is refused.
inline constexpr std::string_view kSchemeNotAllowed = "only http, https and about:blank addresses can be opened";

// Shows `url` (about:blank when none) in the browser window: brings a visible tracked window to the
// front (its page unchanged) or creates a new one. Answers the label. Overlapping calls are
// refused with "Browser is already opening" for as long as one is under way.
AppResult<std::string> open_browser_window(state::AppState& state, const std::optional<std::string>& url);

// Closes the tracked window, if it is still there. With `clear`, everything the browser's pages
// stored is deleted first; true when that happened.
bool close_browser_window(state::AppState& state, bool clear);

AppResult<Unit> execute_script(state::AppState& state, std::string_view script);
AppResult<Unit> navigate_window(state::AppState& state, std::string_view url);
AppResult<std::string> current_window_url(state::AppState& state);

// window.location.href = '<url as a single-quoted literal>';
std::string navigation_script(std::string_view url);

// Held by a close for its whole sequence, so it never interleaves with an open under way.
std::unique_lock<std::mutex> hold_window_steps();

// Tests only: the next window is "isolated_browser_0" again.
void reset_window_label_counter_for_testing();

}  // namespace tavrel::browser
