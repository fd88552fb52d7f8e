/*
 * Turns a level word and a message into a JSON event for the page while a switch is on. The stored
 * handle is the switch itself: starting fetches it from the shared cell, stopping drops it, and
 * emitting uses the stored one without asking the cell again. One mutex guards it, so the methods
 * may be called from different threads.
 */
#include "events/notification.hpp"

#include <glib.h>

#include <chrono>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::events {

namespace {

constexpr std::string_view kTarget = utils::log_target::kEventsNotification;

std::string lower_text(std::string_view text) {
    // g_utf8_strdown needs valid UTF-8, so other bytes come back unchanged; they match no level
    // word and end up as "info".
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
    gchar* down = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out(down);
    g_free(down);
    return out;
}

}  // namespace

// The views returned point at string literals, so they outlive `level`.
std::string_view log_level_word(std::string_view level) {
    const std::string lowered = lower_text(level);
    if (lowered == "debug") return "debug";
    if (lowered == "warn" || lowered == "warning") return "warn";
    if (lowered == "error") return "error";
    return "info";
}

void NotificationSwitch::start() {
    {
        std::lock_guard lock(mutex_);
        if (handle_) {
            TLOG_WARN(kTarget, "Notification emitter already running");
            return;
        }
        // Without a handle the switch stays off, so a later start can succeed once the cell is
        // filled.
        auto handle = app_->get();
        if (!handle) {
            TLOG_WARN(kTarget, "Notification emitter has no application to emit to");
            return;
        }
        handle_ = std::move(handle);
    }
    TLOG_INFO(kTarget, "Notification event emitter started");
}

void NotificationSwitch::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!handle_) return;
        handle_.reset();
    }
    TLOG_INFO(kTarget, "Notification event emitter stopped");
}

bool NotificationSwitch::on() const {
    std::lock_guard lock(mutex_);
    return handle_.has_value();
}

void NotificationSwitch::emit_log(std::string_view level, const std::string& message) {
    // Held while emitting, so a stop waits until this line is out; emitting never waits.
    std::lock_guard lock(mutex_);
    if (!handle_) return;
    nlohmann::ordered_json payload;
    payload["level"] = std::string(log_level_word(level));
    payload["message"] = message;
    payload["timestamp"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The mutex is not recursive: nothing this call reaches on the same thread may use the switch.
    if (auto sent = handle_->emit(kLogMessageEvent, payload); !sent.ok()) {
        TLOG_WARN(kTarget, "Failed to emit log event: " + sent.error());
    }
}

}  // namespace tavrel::events
