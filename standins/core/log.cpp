/*
 * Writes logrus-style text lines to standard output, filtered by one process-wide level. write_log
 * compares a message with the atomic threshold and passes what remains to emit, which builds the
 * whole line first and then writes and flushes it under a mutex, so lines from different threads
 * do not mix. write_fatal calls emit directly, past the filter.
 */
#include "log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "utils/text.hpp"

namespace tavrel::standins::core {
namespace {

std::atomic<LogLevel> g_level{LogLevel::info};
std::mutex g_write_mutex;

const char* level_word(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::warning: return "warning";
        case LogLevel::error: return "error";
        case LogLevel::silent: break;
    }
    return "fatal";
}

// RFC 3339 local time with nanoseconds and a numeric offset, as logrus writes it.
}  // namespace

std::string rfc3339_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
    std::tm local{};
    localtime_r(&secs, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    // The sign is taken off before dividing, so -12600 seconds prints as "-03:30" and not with a
    // minus in both parts.
    const long offset = local.tm_gmtoff;
    const long abs_offset = offset < 0 ? -offset : offset;
    return fmt::format("{}.{:09}{}{:02}:{:02}", date, nanos, offset < 0 ? '-' : '+', abs_offset / 3600,
                       (abs_offset % 3600) / 60);
}

namespace {

void emit(const char* word, std::string_view message) {
    const std::string line =
        fmt::format("time=\"{}\" level={} msg={}\n", rfc3339_now(), word, utils::debug_quote(message));
    std::lock_guard lock(g_write_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

// An unknown word leaves `out` untouched, so a caller can set its default beforehand.
bool parse_log_level(std::string_view text, LogLevel& out) {
    if (text == "debug")
        out = LogLevel::debug;
    else if (text == "info")
        out = LogLevel::info;
    else if (text == "warning")
        out = LogLevel::warning;
    else if (text == "error")
        out = LogLevel::error;
    else if (text == "silent")
        out = LogLevel::silent;
    else
        return false;
    return true;
}

void set_log_level(LogLevel level) { g_level.store(level); }

void write_log(LogLevel level, std::string_view message) {
    const LogLevel threshold = g_level.load();
    // Relies on the enum running from debug up to silent: at warning, info is dropped and error
    // passes.
    if (threshold == LogLevel::silent || level < threshold) return;
    emit(level_word(level), message);
}

void write_fatal(std::string_view message) { emit("fatal", message); }

}  // namespace tavrel::standins::core
