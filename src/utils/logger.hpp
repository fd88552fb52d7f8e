#pragma once
// The process log: one file per UTC day in the "logs" folder of the data directory. Each line on
// disk is a compact JSON record (timestamp, level, fields, target, filename, line_number), XORed
// with a fixed 32-byte key and base64-encoded.
//
// Logging a statement:
//
//     TLOG_INFO("brimvale_lib::tray", "Tray: Quit requested");
//     TLOG_WARN("brimvale_lib::core::manager", fmt::format("Core exited with {}", code),
//               {{"pid", pid}, {"path", utils::debug_quote(path.string())}});
//
// The macros check the level filter first; the message and the fields are evaluated only for a
// statement that passes it, so a filtered-out statement costs one relaxed atomic load (plus a
// short walk over the target directives when the filter names targets). The target is the module
// path of the code that logs, under "brimvale_lib"; every target is a constant in
// utils/log_targets.hpp. Before init_logger, statements are discarded.
//
// Keeping secrets out (binding for every caller):
// - Never log a password, token, auth_data, controller secret or subscription address, in the
//   message or in a field, whole or in part. Log that one is present, not what it is.
// - Log any address through redact_url(): it drops the userinfo, the query and the fragment,
//   which is where panels and subscription links carry their tokens.
// - For a field that names a secret, pass Redacted{} instead of the value; it is written as
//   "[redacted]" (or "" when the secret is empty), so a line can still tell set from unset.
// - Error texts built from server replies or command lines can embed the above: redact before
//   logging them, not after.
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "utils/clock.hpp"
#include "utils/log_targets.hpp"
#include "utils/result.hpp"
#include "utils/text.hpp"

namespace tavrel::utils {

// Ordered from least to most verbose; a filter of level L passes every statement at L or below.
enum class LogLevel : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(LogLevel level);
// Case-insensitive "error" .. "trace".
std::optional<LogLevel> parse_level(std::string_view text);

struct LoggerConfig {
    // The filter when TAVREL_LOG gives none.
    LogLevel level = LogLevel::Info;
    std::filesystem::path log_dir;
    // False: today's file is appended to, not started afresh (a second start that only reports why
    // it ends writes beside the running instance's lines).
    bool start_afresh = true;
};

// The environment variable that holds the level filter.
inline constexpr const char* kLogFilterVariable = "TAVREL_LOG";
// The product name that starts every log file name: "Tavrel.2025-01-31.log".
inline constexpr std::string_view kLogFilePrefix = "Tavrel";
// The target of the logger's own lines.
inline constexpr std::string_view kLoggerTarget = utils::log_target::kUtilsLogger;

// ---- secrets ---------------------------------------------------------------------------------

// The address without userinfo, query and fragment:
// "https://u:p@panel.example/api/sub?token=x#f" -> "https://panel.example/api/sub".
std::string redact_url(std::string_view url);

// A field value that stands for a secret without showing it.
struct Redacted {
    bool present = true;
    Redacted() = default;
    explicit Redacted(std::string_view secret) : present(!secret.empty()) {}
};

// ---- statements ------------------------------------------------------------------------------

// A field's value: numbers and booleans are JSON numbers and booleans; everything else is recorded
// by its display form as a JSON string (paths by their text, other types through fmt).
class LogValue {
public:
    using Variant = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

    template <class T>
    requires std::same_as < std::remove_cvref_t<T>,
    bool > LogValue(T v) : v_(static_cast<bool>(v)) {}
    template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogValue(T v) : v_(static_cast<std::int64_t>(v)) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogValue(T v) : v_(static_cast<std::uint64_t>(v)) {}
    template <std::floating_point T>
    LogValue(T v) : v_(static_cast<double>(v)) {}
    LogValue(char c) : v_(std::string(1, c)) {}
    LogValue(const char* s) : v_(std::string(s ? s : "")) {}
    LogValue(std::string_view s) : v_(std::string(s)) {}
    LogValue(const std::string& s) : v_(s) {}
    LogValue(std::string&& s) : v_(std::move(s)) {}
    LogValue(const std::filesystem::path& p) : v_(p.string()) {}
    LogValue(Redacted r) : v_(std::string(r.present ? "[redacted]" : "")) {}
    template <class T>
    requires(!std::is_arithmetic_v<std::remove_cvref_t<T>> && !std::is_convertible_v<const T&, std::string_view> &&
             !std::same_as<std::remove_cvref_t<T>, std::filesystem::path> &&
             !std::same_as<std::remove_cvref_t<T>, Redacted> && !std::same_as<std::remove_cvref_t<T>, LogValue> &&
             fmt::is_formattable<T>::value) LogValue(const T& v)
        : v_(fmt::format("{}", v)) {}

    const Variant& value() const { return v_; }

private:
    Variant v_;
};

struct LogField {
    std::string_view name;
    LogValue value;
};

namespace detail {
// The most verbose level any directive of the installed filter enables (0: nothing, also before
// init_logger), and whether that level alone decides (no directive names a target).
extern std::atomic<std::uint8_t> g_max_level;
extern std::atomic<bool> g_level_decides;
bool enabled_by_targets(LogLevel level, std::string_view target);
}  // namespace detail

// True when a statement at `level` under `target` would be written.
inline bool log_enabled(LogLevel level, std::string_view target) {
    if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
    return detail::g_level_decides.load(std::memory_order_relaxed) || detail::enabled_by_targets(level, target);
}

// Formats and writes one record if the filter passes it. `file` may be null (the record then has
// no filename and no line_number). A record that cannot be written is dropped without a report.
void log_record(LogLevel level, std::string_view target, const char* file, unsigned line, std::string_view message,
                std::initializer_list<LogField> fields = {});

// Macro-free form for call sites that have no file and line to give.
inline void log_message(LogLevel level, std::string_view target, std::string_view message,
                        std::initializer_list<LogField> fields = {}) {
    if (log_enabled(level, target)) log_record(level, target, nullptr, 0, message, fields);
}

// ---- the level filter ------------------------------------------------------------------------

// Directives, comma-separated: a level name ("info", the level for every target) or
// target=level ("brimvale_lib::config=debug"). Level names are trace, debug, info, warn, error
// and off, in any case. A target matches itself and the module paths below it
// ("brimvale_lib::config" covers "brimvale_lib::config::settings" but not
// "brimvale_lib::configx"); the longest matching target decides, then the bare level; with
// neither, the statement is not written. Later directives replace earlier ones for the same
// target. Blank directives are skipped.
class LogFilter {
public:
    struct Directive {
        std::string target;  // empty: every target
        std::uint8_t level;  // 0 = off, else a LogLevel value
    };

    // Nothing enabled.
    LogFilter() = default;
    // Every target at `level`.
    static LogFilter at_level(LogLevel level);
    // Nothing when any directive fails to parse.
    static std::optional<LogFilter> parse(std::string_view directives);
    // What init_logger uses: `variable` as read from the environment (null when unset). Unset,
    // not UTF-8 or unparsable -> `fallback` for every target; empty -> nothing enabled.
    static LogFilter from_variable(const char* variable, LogLevel fallback);

    bool enabled(LogLevel level, std::string_view target) const;
    std::uint8_t max_level() const;
    bool names_targets() const;
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;  // at most one per target; sorted longest target first
};

// ---- the line writer -------------------------------------------------------------------------

// The scrambling key: fixed, the same for every line of every file.
const std::array<std::uint8_t, 32>& log_key();

// XOR with the key (index restarting at 0 for every line), then base64; the line feed is not
// part of `record`.
std::string encode_log_line(std::string_view record);
// The reverse, for the log-reading commands: base64-decode and XOR. A trailing "\n" or "\r\n"
// is ignored.
Result<std::string, Base64Error> decode_log_line(std::string_view line);

// One file per UTC day, named "Tavrel.YYYY-MM-DD.log", opened for appending. Before every write
// it checks the clock; from the next UTC midnight on it writes to the new day's file (creating
// the folder again if it has gone), or goes on with the old one if the new one cannot be opened.
class RollingFileWriter {
public:
    // Opens today's (UTC) file; the error carries the system's text.
    static Result<std::unique_ptr<RollingFileWriter>, std::error_code> open(std::filesystem::path dir,
                                                                            std::shared_ptr<Clock> clock);
    ~RollingFileWriter();
    RollingFileWriter(const RollingFileWriter&) = delete;
    RollingFileWriter& operator=(const RollingFileWriter&) = delete;

    // Writes all of `bytes` (retrying interrupted and partial writes) to the current file.
    std::error_code write(std::string_view bytes);
    // Stops writing: later writes fail with EBADF.
    void close();
    std::filesystem::path current_path() const;

    static std::string file_name_for(SystemTime t);

private:
    RollingFileWriter(std::filesystem::path dir, std::shared_ptr<Clock> clock);
    std::error_code open_for(SystemTime now);

    std::filesystem::path dir_;
    std::shared_ptr<Clock> clock_;
    int fd_ = -1;
    std::filesystem::path path_;
    SystemTime next_rollover_{};
};

// Turns formatted records into lines: bytes are buffered until a line feed, and each complete
// line is scrambled, encoded and written with its own line feed. Shared by every thread; the
// mutex is held for a whole write_all, so lines never interleave.
class LogLineWriter {
public:
    explicit LogLineWriter(std::unique_ptr<RollingFileWriter> file);

    // Reports the first write failure; the line being written is lost, later bytes stay buffered.
    std::error_code write_all(std::string_view bytes);
    void close();

private:
    std::mutex mutex_;
    std::unique_ptr<RollingFileWriter> file_;
    std::string buffer_;   // bytes after the last line feed
    std::string scratch_;  // the scrambled line
    std::string encoded_;  // its base64 text and line feed
    const std::array<std::uint8_t, 32>& key_;
};

// ---- start-up --------------------------------------------------------------------------------

// Why the logger did not start: the step that failed and the system's text. `to_app_error` in
// error.hpp gives its application error (E3003 for the first two steps, E5001 "Failed to create
// log appender: ..." for the file).
struct LoggerStartError {
    enum class Step : std::uint8_t { AlreadyStarted, LogFolder, LogFile };
    Step step = Step::AlreadyStarted;
    std::string text;
    bool operator==(const LoggerStartError&) const = default;
};

// Creates log_dir, deletes today's file (named with the UTC date, the one the writer is about to
// open) unless `start_afresh` is false, opens the daily writer, reads the filter from TAVREL_LOG, installs the logger and logs
// "Logger initialized". Called once per process; a second call fails and changes nothing.
Result<Unit, LoggerStartError> init_logger(const LoggerConfig& config);
// The same with a clock of the caller's (tests drive dates and midnights with a ManualClock).
Result<Unit, LoggerStartError> init_logger(const LoggerConfig& config, std::shared_ptr<Clock> clock);

// Tests only: uninstalls the logger and closes its file, so the next init_logger starts afresh.
void reset_logger_for_tests();

}  // namespace tavrel::utils

// The target is evaluated once; the message and fields only when the statement passes the filter.
#define TAVREL_LOG_AT(level_, target_, ...)                                                           \
    do {                                                                                              \
        const ::std::string_view tavrel_log_target_ = (target_);                                      \
        if (::tavrel::utils::log_enabled(level_, tavrel_log_target_))                                 \
            ::tavrel::utils::log_record(level_, tavrel_log_target_, __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)

#define TLOG_TRACE(target, ...) TAVREL_LOG_AT(::tavrel::utils::LogLevel::Trace, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TAVREL_LOG_AT(::tavrel::utils::LogLevel::Debug, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TAVREL_LOG_AT(::tavrel::utils::LogLevel::Info, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TAVREL_LOG_AT(::tavrel::utils::LogLevel::Warn, target, __VA_ARGS__)
#define TLOG_ERROR(target, ...) TAVREL_LOG_AT(::tavrel::utils::LogLevel::Error, target, __VA_ARGS__)
