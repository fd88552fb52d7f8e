/*
 * Turns window events into a close decision for the caller and visibility notices for the page.
 * Nothing is remembered between calls: whether a window is minimised is asked of the shell each
 * time. Results of hiding and emitting are dropped, so a failure there never changes the decision.
 */
#include "shell/window_events.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/os.hpp"
#include "shell/shell.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::shell {
namespace {
constexpr std::string_view kTarget = utils::log_target::kRoot;
}

nlohmann::ordered_json visibility_payload(bool visible) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["visible"] = visible;
    return payload;
}

CloseDecision on_window_event(Shell& shell, std::string_view label, WindowEvent event) {
    switch (event) {
        case WindowEvent::CloseRequested:
            // Any other window really closes, and the page gets no visibility event for it.
            if (label != kMainWindow) {
                TLOG_INFO(kTarget, fmt::format("Non-main window closing: {}", label));
                return CloseDecision::Proceed;
            }
            (void)shell.hide_window(label);
            (void)shell.emit(kWindowVisibilityEvent, visibility_payload(false));
            TLOG_INFO(kTarget, fmt::format("Main window hidden to tray ({})", platform::kOsName));
            return CloseDecision::Prevent;
        case WindowEvent::Focused:
            (void)shell.emit(kWindowVisibilityEvent, visibility_payload(true));
            return CloseDecision::Proceed;
        case WindowEvent::Unfocused: {
            // Losing the focus to another window is no news; being minimised out of sight is.
            auto minimized = shell.is_minimized(label);
            // A failed query counts as not minimised, so no event is sent and the page keeps the
            // visibility it last heard.
            if (minimized.ok() && minimized.value()) {
                (void)shell.emit(kWindowVisibilityEvent, visibility_payload(false));
            }
            return CloseDecision::Proceed;
        }
        case WindowEvent::Other: return CloseDecision::Proceed;
    }
    return CloseDecision::Proceed;
}

}  // namespace tavrel::shell
