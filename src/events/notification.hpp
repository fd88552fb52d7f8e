#pragma once
// The page's own log lines as "log-message" events, sent only while the notification switch is on.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace tavrel::events {

inline constexpr const char* kLogMessageEvent = "log-message";

// "debug", "info", "warn" or "error" for a level word in any case ("warning" is "warn"); every
// other word, the empty one included, is "info".
std::string_view log_level_word(std::string_view level);

class NotificationSwitch {
public:
    // Emits through the application handle in `app` (the context's cell).
    explicit NotificationSwitch(shell::SharedAppHandle app) : app_(std::move(app)) {}

    // Switches on ("Notification event emitter started") or warns that it is on already.
    void start();
    // Switches off ("Notification event emitter stopped"); nothing when it is off.
    void stop();
    bool on() const;

    // Emits {"level","message","timestamp"} while the switch is on; an emit failure is logged at
    // WARN.
    void emit_log(std::string_view level, const std::string& message);

private:
    const shell::SharedAppHandle app_;
    mutable std::mutex mutex_;
    std::optional<shell::AppHandle> handle_;  // present exactly while the switch is on
};

}  // namespace tavrel::events
