#pragma once
// mihomo-style log lines on standard output (logrus text form), so whatever watches the core's
// output sees the shape it would see from the real program.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavrel::standins::core {

enum class LogLevel { debug, info, warning, error, silent };

// Parses mihomo's level words ("debug", "info", "warning", "error", "silent"); false when unknown.
bool parse_log_level(std::string_view text, LogLevel& out);
void set_log_level(LogLevel level);

void write_log(LogLevel level, std::string_view message);
// Written whatever the level filter says: start-up failures and the final line.
void write_fatal(std::string_view message);

// The current local time in RFC 3339 with nanoseconds and a numeric offset, as mihomo writes
// times in its log lines and controller replies.
std::string rfc3339_now();

template <class... Args>
void log_debug(fmt::format_string<Args...> f, Args&&... args) {
    write_log(LogLevel::debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
    write_log(LogLevel::info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_warn(fmt::format_string<Args...> f, Args&&... args) {
    write_log(LogLevel::warning, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
    write_log(LogLevel::error, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tavrel::standins::core
