/*
 * Runs the in-app browser's window as a small state machine over three shared values: the tracked
 * label, the browser status and the window host. An open takes the status to Opening and ends in
 * Open or in an error, and the label is stored only once the host has built the window. The
 * script, navigation and address steps start from the same lookup, which turns the label into a
 * host that still knows the window. Closing relies on its caller to hold the lock that opens try
 * to take.
 */
#include "browser/window.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "browser/records.hpp"
#include "browser/session.hpp"
#include "browser/window_host.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/url.hpp"

namespace tavrel::browser {
namespace {

constexpr std::string_view kTarget = utils::log_target::kBrowserWindow;
constexpr double kMinWidth = 360;
constexpr double kMinHeight = 400;

// Supplies the number that ends each label. A recreated window gets a fresh label, so it can't be
// confused with the old one, whose close was only requested.
std::atomic<std::uint32_t> window_label_counter{0};
// One open at a time, from the status check to the tracked label: two overlapping opens could
// otherwise both create a window and leave the first untracked.
std::mutex open_guard;

AppError runtime(std::string text) { return AppError::runtime(std::move(text)); }

std::shared_ptr<BrowserWindowHost> host_of(state::AppState& state) { return state.browser_host.get(); }

// Steps 1 and 2 of every window operation: the tracked label, and its window still there.
AppResult<std::pair<std::shared_ptr<BrowserWindowHost>, std::string>> tracked_window(state::AppState& state) {
    // The label alone proves nothing, since the user may have closed the window. It can also
    // vanish right after this check, so callers still handle the error of the host call that
    // follows.
    auto label = state.browser_window_label.get();
    if (!label) return fail(runtime("No browser window is open"));
    auto host = host_of(state);
    if (!host || !host->window_exists(*label)) return fail(runtime("Browser window not found"));
    return std::pair{std::move(host), std::move(*label)};
}

}  // namespace

// Waits for an open under way to finish; while the lock is held, opens on other threads are
// refused. The mutex isn't recursive, so the holding thread must not call open_browser_window
// itself.
std::unique_lock<std::mutex> hold_window_steps() { return std::unique_lock<std::mutex>(open_guard); }

void reset_window_label_counter_for_testing() { window_label_counter.store(0); }

// Escapes byte by byte in a single pass, so a backslash added here is not escaped again. The input
// a'b gives window.location.href = 'a\'b'; and without the added backslash the quote would end the
// literal early.
std::string navigation_script(std::string_view url) {
    std::string literal;
    for (std::size_t i = 0; i < url.size(); ++i) {
        const char c = url[i];
        if (c == '\\') {
            literal += "\\\\";
        } else if (c == '\'') {
            literal += "\\'";
        } else if (c == '\n') {
            literal += "\\n";
        } else if (c == '\r') {
            literal += "\\r";
        } else if (url.substr(i, 3) == "\xE2\x80\xA8") {
            // This separator counts as a line end in older JavaScript and would break the literal.
            // It takes three bytes: found at index 5, i moves to 7 and the loop's increment to 8,
            // past the whole sequence.
            literal += "\\u2028";
            i += 2;
        } else if (url.substr(i, 3) == "\xE2\x80\xA9") {
            literal += "\\u2029";
            i += 2;
        } else {
            literal += c;
        }
    }
    return "window.location.href = '" + literal + "';";
}

AppResult<std::string> open_browser_window(state::AppState& state, const std::optional<std::string>& url) {
    TLOG_INFO(kTarget, "open_browser_window called, current status: " + status_log_form(state.browser_status.get()));
    // Tries the lock instead of waiting, so a second open fails at once rather than queueing up to
    // build another window. The lock is held until return, across the host's build.
    std::unique_lock guard(open_guard, std::try_to_lock);
    if (!guard.owns_lock() || state.browser_status.get().kind == BrowserStatusKind::Opening) {
        TLOG_INFO(kTarget, "Browser is already opening, ignoring request");
        return fail(runtime("Browser is already opening"));
    }
    auto host = host_of(state);

    if (auto label = state.browser_window_label.get()) {
        if (!host || !host->window_exists(*label)) {
            TLOG_INFO(kTarget, "Browser window was closed externally, resetting state");
            // Without this reset, a failed build further down would leave the label pointing at a
            // window that is gone.
            state.browser_window_label.set(std::nullopt);
            state.browser_status.set(status_of(BrowserStatusKind::Idle));
        } else {
            auto visible = host->is_visible(*label);
            // A failed visibility query counts as not shown, so such a window is replaced rather
            // than focused.
            const bool shown = visible.ok() && visible.value();
            TLOG_INFO(kTarget, fmt::format("Browser window found: {}, visible: {}", *label, shown));
            if (shown) {
                (void)host->focus(*label);
                return *label;
            }
            TLOG_INFO(kTarget, "Browser window is hidden, destroying and recreating");
            (void)host->request_close(*label);
            state.browser_window_label.set(std::nullopt);
            state.browser_status.set(status_of(BrowserStatusKind::Idle));
        }
    }

    state.browser_status.set(status_of(BrowserStatusKind::Opening));
    TLOG_INFO(kTarget, "Creating new browser window...");
    // The number is used up before the address is checked: if the first open fails on a bad URL,
    // the next one builds isolated_browser_1.
    const std::string label = fmt::format("{}{}", kWindowLabelPrefix, window_label_counter.fetch_add(1));
    const std::string address = url.value_or("about:blank");
    const BrowserConfig config = state.browser_config.get();

    // Shared exit for failures after Opening is set. It replaces that status with the error,
    // because a status left at Opening would make later opens be refused. The text is moved last,
    // after the log and the status have used it.
    auto failed = [&](std::string text, bool log) -> AppResult<std::string> {
        if (log) TLOG_ERROR(kTarget, text);
        state.browser_status.set(error_status(text));
        return fail(runtime(std::move(text)));
    };
    auto parsed = utils::parse_url(address);
    if (!parsed.ok()) return failed(fmt::format("Invalid URL: {}", utils::url_error_text(parsed.error())), false);
    // The window has no address bar: a file:, data: or javascript: address from outside must never
    // load in it.
    if (!browser_may_load(parsed.value().href()))
        return failed(fmt::format("Invalid URL: {}", kSchemeNotAllowed), false);

    if (!host) return failed("Failed to create browser window: this shell makes no browser windows", true);
    BrowserWindowSpec spec;
    spec.label = label;
    // Passes on the parsed form, the same string the scheme check just saw, rather than the
    // caller's raw text.
    spec.url = parsed.value().href();
    spec.title = config.window_title;
    spec.width = config.window_width;
    spec.height = config.window_height;
    spec.min_width = kMinWidth;
    spec.min_height = kMinHeight;
    if (auto built = host->build(spec); !built.ok()) {
        return failed("Failed to create browser window: " + built.error(), true);
    }
    TLOG_INFO(kTarget, "Isolated browser window created: " + label);
    // The label goes in before the status, so code that sees this Open status can already find the
    // window.
    state.browser_window_label.set(label);
    state.browser_status.set(status_of(BrowserStatusKind::Open));
    return label;
}

// The result tells only whether the data was cleared, not whether a window was closed. Clearing
// needs a host but no window, and a failed clearing is logged without stopping the close. The
// label and the status stay as they are.
bool close_browser_window(state::AppState& state, bool clear) {
    auto host = host_of(state);
    const auto label = state.browser_window_label.get();
    const bool present = label && host && host->window_exists(*label);
    bool cleared = false;
    // Cleared while the window still stands, so nothing it is still doing survives the clearing.
    if (clear) {
        if (!host) {
            TLOG_WARN(kTarget, "Browser session data not cleared: this shell makes no browser windows");
        } else if (auto done = host->clear_browsing_data(); !done.ok()) {
            TLOG_WARN(kTarget, "Browser session data not cleared: " + done.error());
        } else {
            cleared = true;
        }
    }
    if (present) {
        (void)host->request_close(*label);
        TLOG_INFO(kTarget, "Isolated browser window closed: " + *label);
    }
    return cleared;
}

AppResult<Unit> execute_script(state::AppState& state, std::string_view script) {
    auto window = tracked_window(state);
    if (!window.ok()) return fail(std::move(window).error());
    auto& [host, label] = window.value();
    // Success means the host accepted the script, not that it ran without error in the page.
    if (auto done = host->evaluate_script(label, script); !done.ok()) {
        return fail(runtime("Failed to execute script: " + done.error()));
    }
    return Unit{};
}

AppResult<Unit> navigate_window(state::AppState& state, std::string_view url) {
    auto window = tracked_window(state);
    if (!window.ok()) return fail(std::move(window).error());
    auto& [host, label] = window.value();
    // Navigation works by having the current page assign its own location, so success here doesn't
    // mean the new page has loaded.
    if (auto done = host->evaluate_script(label, navigation_script(url)); !done.ok()) {
        return fail(runtime("Failed to navigate: " + done.error()));
    }
    TLOG_INFO(kTarget, "Browser navigated to: " + utils::url_for_log(url));
    return Unit{};
}

AppResult<std::string> current_window_url(state::AppState& state) {
    auto window = tracked_window(state);
    if (!window.ok()) return fail(std::move(window).error());
    auto& [host, label] = window.value();
    auto address = host->current_url(label);
    if (!address.ok()) return fail(runtime("Failed to get URL: " + address.error()));
    // The host's address is parsed again so that callers get the normalised form; one that can't
    // be parsed is reported as an error instead of being returned raw.
    auto parsed = utils::parse_url(address.value());
    if (!parsed.ok()) return fail(runtime(fmt::format("Failed to get URL: {}", utils::url_error_text(parsed.error()))));
    return parsed.value().href();
}

}  // namespace tavrel::browser
