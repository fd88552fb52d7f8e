#pragma once
// The page's own log lines as "log-message" events, sent only while the notification switch is on.
#include <string>
#include <string_view>

namespace tavrel::events {

inline constexpr const char* kLogMessageEvent = "log-message";

// "debug", "info", "warn" or "error" for a level word in any case ("warning" is "warn"); every
// other word, the empty one included, is "info".
std::string_view log_level_word(std::string_view level);

// Switches on ("Notification event emitter started") or warns that it is on already.
void start_notification_emitter();
// Switches off ("Notification event emitter stopped"); nothing when it is off.
void stop_notification_emitter();
bool notification_emitter_on();

// Emits {"level","message","timestamp"} while the switch is on; an emit failure is logged at WARN.
void emit_log(std::string_view level, const std::string& message);

}  // namespace tavrel::events
