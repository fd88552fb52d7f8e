/*
 * Turns log calls into JSON records, scrambles and Base64-encodes them line by line, and appends
 * them to a file that changes at UTC midnight. init_logger builds a Logger from a filter, a clock
 * and a RollingFileWriter, then publishes it through an atomic pointer that log_record loads
 * without a lock. A record that passes the filter goes to LogLineWriter, whose mutex keeps lines
 * whole and also covers the file writer, which has no lock of its own. Before init_logger
 * succeeds, and after reset_logger_for_tests, log_record returns without writing.
 */
#include "utils/logger.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/log_targets.hpp"
#include "utils/runtime.hpp"

namespace tavrel::utils {

namespace detail {
// The highest level the installed filter lets through for some target; 0 while no logger is
// installed.
std::atomic<std::uint8_t> g_max_level{0};
// True while no directive names a target, so that g_max_level alone settles whether a record
// passes. Otherwise enabled_by_targets has to be asked.
std::atomic<bool> g_level_decides{true};
}  // namespace detail

namespace {

// The key lives here and nowhere else. Lines are scrambled, not encrypted: the point is that a
// log file handed around is not casually readable, not that it resists anyone with this source.
constexpr std::array<std::uint8_t, 32> kLogKey = {
    0x5a, 0x13, 0xc7, 0x2e, 0x91, 0x4b, 0xf0, 0x68, 0x3d, 0xa4, 0x07, 0xe9, 0x76, 0x1f, 0xb2, 0x85,
    0x4e, 0xd8, 0x21, 0x9c, 0x63, 0x0a, 0xbf, 0x57, 0xe4, 0x38, 0x92, 0x6d, 0x15, 0xcb, 0x80, 0xf6,
};

std::string system_error_text(const std::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// __FILE__ is already relative to the repository when the build maps the source directory away
// (-fmacro-prefix-map). Should a build not do so, the prefix is learned from this file's own
// name and stripped, so no build machine's path ever reaches a record.
std::string_view source_root() {
    static const std::string_view root = [] {
        constexpr std::string_view self = __FILE__;
        // Must match this file's own place in the repository; if the file moves, this text has to
        // move with it. When __FILE__ is exactly this text, the root is empty and nothing is
        // stripped.
        constexpr std::string_view suffix = "src/utils/logger.cpp";
        if (self.size() > suffix.size() && self.ends_with(suffix)) return self.substr(0, self.size() - suffix.size());
        return std::string_view{};
    }();
    return root;
}

std::string_view repository_relative(std::string_view file) {
    const std::string_view root = source_root();
    if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
    return file;
}

// Takes the level names and also "off", in any case. Off becomes 0, the same value max_level gives
// for a filter without directives.
std::optional<std::uint8_t> parse_filter_level(std::string_view text) {
    if (auto level = parse_level(text)) return static_cast<std::uint8_t>(*level);
    if (text.size() == 3 && std::tolower(static_cast<unsigned char>(text[0])) == 'o' &&
        std::tolower(static_cast<unsigned char>(text[1])) == 'f' &&
        std::tolower(static_cast<unsigned char>(text[2])) == 'f') {
        return std::uint8_t{0};
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        // The cast is needed because isalnum is undefined for negative char values, which bytes
        // above 0x7F can be.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// Matches whole path segments: a::b covers a::b and a::b::c but not a::bc. An empty directive
// covers every target.
bool target_covers(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// The result is later than now even when now is exactly midnight, so a rollover does not trigger
// itself again.
SystemTime next_utc_midnight(SystemTime now) {
    using namespace std::chrono;
    return time_point_cast<SystemTime::duration>(floor<days>(now) + days{1});
}

// Filter and clock stay as constructed, which is why log_record can read them without a lock; the
// writer brings its own mutex.
struct Logger {
    Logger(LogFilter f, std::shared_ptr<Clock> c, std::unique_ptr<RollingFileWriter> file)
        : filter(std::move(f)), clock(std::move(c)), writer(std::move(file)) {}
    LogFilter filter;
    std::shared_ptr<Clock> clock;
    LogLineWriter writer;
};

// Readers use this plain pointer, while g_installed owns the object. g_install_mutex guards
// g_installed and g_retired and is not taken when logging.
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_install_mutex;
std::unique_ptr<Logger> g_installed;
// A logger taken down by reset_logger_for_tests may still be in use by a thread that loaded it
// just before; it is closed but kept, so such a thread never touches freed memory.
std::vector<std::unique_ptr<Logger>> g_retired;

// A shared_ptr view of the process clock, which lives for the whole process.
std::shared_ptr<Clock> process_clock() {
    // The empty deleter keeps the shared_ptr from deleting a clock it does not own.
    return std::shared_ptr<Clock>(&real_clock(), [](Clock*) {});
}

// A repeated name replaces the earlier value, and that includes "message", which log_record fills
// before the fields.
void put_field(nlohmann::ordered_json& fields, std::string_view name, const LogValue& value) {
    auto& slot = fields[std::string(name)];
    std::visit([&slot](const auto& v) { slot = v; }, value.value());
}

}  // namespace

// ---- levels ----------------------------------------------------------------------------------

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    return "INFO";
}

// Whole words in any case: "Warn" is accepted, "warning" is not.
std::optional<LogLevel> parse_level(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "error") return LogLevel::Error;
    if (lower == "warn") return LogLevel::Warn;
    if (lower == "info") return LogLevel::Info;
    if (lower == "debug") return LogLevel::Debug;
    if (lower == "trace") return LogLevel::Trace;
    return std::nullopt;
}

// ---- secrets ---------------------------------------------------------------------------------

std::string redact_url(std::string_view url) {
    // Cut first, so that an @ or a slash in the query cannot be taken for part of the authority.
    if (const auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
    const auto scheme_end = url.find("://");
    // Without a scheme the text is read as starting with the authority, so user:pw@host/x becomes
    // host/x.
    const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    std::size_t authority_end = url.find_first_of("/\\", authority_start);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
    // The last @ counts, so a password that contains one is removed whole. An @ in the path lies
    // outside the authority and stays.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, authority_start));
    out.append(url.substr(authority_start + at + 1));
    return out;
}

// ---- the level filter ------------------------------------------------------------------------

LogFilter LogFilter::at_level(LogLevel level) {
    LogFilter f;
    f.directives_.push_back({std::string(), static_cast<std::uint8_t>(level)});
    return f;
}

// A single bad piece rejects the whole text, while empty pieces between commas are skipped.
// "info,brimvale_lib::core=debug" gives debug for core and the targets below it, and info for the
// rest.
std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
    LogFilter f;
    while (true) {
        const auto comma = directives.find(',');
        const std::string_view piece = trim(directives.substr(0, comma));
        if (!piece.empty()) {
            Directive d;
            const auto eq = piece.find('=');
            std::optional<std::uint8_t> level;
            if (eq == std::string_view::npos) {
                level = parse_filter_level(piece);
            } else {
                const std::string_view target = trim(piece.substr(0, eq));
                if (!valid_target(target)) return std::nullopt;
                d.target = std::string(target);
                level = parse_filter_level(trim(piece.substr(eq + 1)));
            }
            if (!level) return std::nullopt;
            d.level = *level;
            // When a target is given twice, the later level replaces the earlier one.
            auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                     [&](const Directive& x) { return x.target == d.target; });
            if (same != f.directives_.end())
                *same = std::move(d);
            else
                f.directives_.push_back(std::move(d));
        }
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    // Longest target first, because enabled stops at the first directive that covers the target;
    // the directive without a target ends up last.
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return f;
}

LogFilter LogFilter::from_variable(const char* variable, LogLevel fallback) {
    if (variable == nullptr) return at_level(fallback);
    const std::string_view directives(variable);
    if (!is_valid_utf8(directives)) return at_level(fallback);
    // A variable that is set but empty means no directives and therefore no logging, unlike an
    // unset or malformed one, which falls back to the given level.
    if (directives.empty()) return LogFilter{};
    if (auto parsed = parse(directives)) return std::move(*parsed);
    return at_level(fallback);
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
    for (const auto& d : directives_) {
        // The most specific directive decides alone, even when it refuses: with
        // "info,brimvale_lib::core=off" an error from core is not logged.
        if (target_covers(d.target, target)) return static_cast<std::uint8_t>(level) <= d.level;
    }
    return false;
}

std::uint8_t LogFilter::max_level() const {
    std::uint8_t m = 0;
    for (const auto& d : directives_) m = std::max(m, d.level);
    return m;
}

bool LogFilter::names_targets() const {
    return std::any_of(directives_.begin(), directives_.end(), [](const Directive& d) { return !d.target.empty(); });
}

// ---- encoding --------------------------------------------------------------------------------

const std::array<std::uint8_t, 32>& log_key() { return kLogKey; }

std::string encode_log_line(std::string_view record) {
    std::string scrambled(record);
    // The key repeats every 32 bytes, so byte 32 uses key byte 0 again. The index starts over with
    // each line, so any line can be decoded by itself.
    for (std::size_t k = 0; k < scrambled.size(); ++k) scrambled[k] = static_cast<char>(scrambled[k] ^ kLogKey[k & 31]);
    return base64_encode(scrambled);
}

// Removes one line end first, either LF or CRLF, then undoes the Base64 and applies the same XOR,
// which is its own inverse. A Base64 error is handed back unchanged.
Result<std::string, Base64Error> decode_log_line(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto decoded = base64_decode(line);
    if (!decoded) return decoded;
    std::string& bytes = decoded.value();
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(bytes[k] ^ kLogKey[k & 31]);
    return decoded;
}

// ---- the rolling file ------------------------------------------------------------------------

RollingFileWriter::RollingFileWriter(std::filesystem::path dir, std::shared_ptr<Clock> clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

RollingFileWriter::~RollingFileWriter() { close(); }

Result<std::unique_ptr<RollingFileWriter>, std::error_code> RollingFileWriter::open(std::filesystem::path dir,
                                                                                    std::shared_ptr<Clock> clock) {
    if (!clock) clock = process_clock();
    std::unique_ptr<RollingFileWriter> w(new RollingFileWriter(std::move(dir), std::move(clock)));
    const SystemTime now = w->clock_->system_now();
    if (auto ec = w->open_for(now)) return fail(ec);
    // write compares against this time, so it has to be set before the writer is handed out.
    w->next_rollover_ = next_utc_midnight(now);
    return w;
}

std::string RollingFileWriter::file_name_for(SystemTime t) {
    return fmt::format("{}.{}.log", kLogFilePrefix, utc_date_text(t));
}

// Opens the new file before closing the old one, and changes fd_ and path_ only on success, so a
// failed rollover leaves the current file in use.
std::error_code RollingFileWriter::open_for(SystemTime now) {
    std::error_code ignored;
    std::filesystem::create_directories(dir_, ignored);  // the folder may have been removed meanwhile
    std::filesystem::path path = dir_ / file_name_for(now);
    int fd;
    do {
        // O_APPEND continues a file that already exists for the day, and O_CLOEXEC keeps the
        // descriptor out of programs started by exec.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {errno, std::system_category()};
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = std::move(path);
    return {};
}

std::error_code RollingFileWriter::write(std::string_view bytes) {
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    const SystemTime now = clock_->system_now();
    if (now >= next_rollover_) {
        // Moved on before the attempt, so a failed open is not repeated on each write but waits
        // for the next midnight.
        next_rollover_ = next_utc_midnight(now);
        (void)open_for(now);  // on failure the previous day's file goes on
    }
    // write may take only part of the bytes, so the loop sends the rest; an interrupted call is
    // repeated.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::system_category()};
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Setting fd_ to -1 makes a second close harmless and lets write answer with bad_file_descriptor.
void RollingFileWriter::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::filesystem::path RollingFileWriter::current_path() const { return path_; }

// ---- the line writer -------------------------------------------------------------------------

LogLineWriter::LogLineWriter(std::unique_ptr<RollingFileWriter> file) : file_(std::move(file)), key_(kLogKey) {
    buffer_.reserve(4096);
    scratch_.reserve(4096);
    // Room for a full buffer in Base64: 4096 bytes need 1366 groups of 4, or 5464 characters, plus
    // the line feed. The expression gives 1365 * 4 + 8 = 5468.
    encoded_.reserve(4096 / 3 * 4 + 8);
}

// Accepts pieces of any size and sends out only complete lines: "ab" followed by "c\n" becomes one
// encoded line for "abc". The buffers are reused between calls, which the mutex makes possible.
std::error_code LogLineWriter::write_all(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    buffer_.append(bytes);
    std::error_code result;
    std::size_t start = 0;
    for (;;) {
        const auto nl = buffer_.find('\n', start);
        if (nl == std::string::npos) break;
        scratch_.assign(buffer_, start, nl - start);
        // Advanced before the write, so a line that fails is dropped and not tried again. Complete
        // lines after it stay in the buffer for the next call.
        start = nl + 1;
        for (std::size_t k = 0; k < scratch_.size(); ++k) scratch_[k] = static_cast<char>(scratch_[k] ^ key_[k & 31]);
        encoded_.clear();
        base64_encode_append(scratch_, encoded_);
        // Text and line feed go out in one write, so a failure never leaves a line without its end
        // that the next line would be glued to.
        encoded_.push_back('\n');
        if (!file_) {
            result = std::make_error_code(std::errc::bad_file_descriptor);
            break;
        }
        if (auto ec = file_->write(encoded_)) {
            result = ec;
            break;
        }
    }
    // Removes what was handled in one step after the loop; a tail without a line feed stays until
    // its end arrives.
    buffer_.erase(0, start);
    return result;
}

void LogLineWriter::close() {
    // Waits for a write in progress, so the descriptor is not closed under it.
    std::lock_guard lock(mutex_);
    if (file_) file_->close();
}

// ---- statements ------------------------------------------------------------------------------

namespace detail {
bool enabled_by_targets(LogLevel level, std::string_view target) {
    // Acquire pairs with the release store in init_logger, so the Logger is seen fully built.
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->filter.enabled(level, target);
}
}  // namespace detail

void log_record(LogLevel level, std::string_view target, const char* file, unsigned line, std::string_view message,
                std::initializer_list<LogField> fields) {
    Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr || !logger->filter.enabled(level, target)) return;

    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["timestamp"] = format_rfc3339(logger->clock->system_now(), 6);
    record["level"] = level_name(level);
    // This reference points into record, and ordered_json keeps its members in a vector. Adding
    // another key to record can move them, so all fields must be filled in before "target" is set.
    auto& field_object = record["fields"];
    field_object = nlohmann::ordered_json::object();
    field_object["message"] = message;
    for (const auto& f : fields) put_field(field_object, f.name, f.value);
    record["target"] = target;
    if (file != nullptr) {
        record["filename"] = repository_relative(file);
        record["line_number"] = line;
    }
    // Compact output escapes line feeds inside values, so the one added below is the only one and
    // ends the record for write_all. Invalid UTF-8 is replaced, where the default handler would
    // throw.
    std::string text = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text.push_back('\n');
    (void)logger->writer.write_all(text);  // a record that cannot be written is dropped
}

// ---- start-up --------------------------------------------------------------------------------

Result<Unit, LoggerStartError> init_logger(const LoggerConfig& config) { return init_logger(config, process_clock()); }

// The lock is held for the whole setup, so of two simultaneous calls one gets AlreadyStarted.
// g_installed is filled only after the last step that can return an error, so a failed start can
// be tried again.
Result<Unit, LoggerStartError> init_logger(const LoggerConfig& config, std::shared_ptr<Clock> clock) {
    if (!clock) clock = process_clock();
    {
        std::lock_guard lock(g_install_mutex);
        if (g_installed) {
            return fail(LoggerStartError{LoggerStartError::Step::AlreadyStarted, "Logger already initialized"});
        }

        std::error_code ec;
        std::filesystem::create_directories(config.log_dir, ec);
        if (ec) return fail(LoggerStartError{LoggerStartError::Step::LogFolder, system_error_text(ec)});

        // Each launch starts today's file afresh, the previous run's kept beside it as
        // "Tavrel.<day>.previous.log" (one generation): after a crash, the run that crashed is
        // what the user needs to read. Today is the UTC day, the file the writer is about to open:
        // the local date would name an earlier day's file west of UTC and lose it.
        const std::string today = RollingFileWriter::file_name_for(clock->system_now());
        // Takes off the four characters of ".log" before the new ending is added.
        const std::string previous = today.substr(0, today.size() - 4) + ".previous.log";
        std::error_code list_ec;
        for (std::filesystem::directory_iterator it(config.log_dir, list_ec), end;
             config.start_afresh && !list_ec && it != end; it.increment(list_ec)) {
            std::error_code entry_ec;
            // A directory of that name is left alone. The renamed file no longer equals today, so
            // it is not picked up again if the scan meets it.
            if (it->path().filename().native() == today && !it->is_directory(entry_ec)) {
                std::filesystem::rename(it->path(), config.log_dir / previous, entry_ec);
                // If the old file cannot be kept, it is removed, because the writer would
                // otherwise append to it.
                if (entry_ec) std::filesystem::remove(it->path(), entry_ec);
            }
        }

        // Must come after the rename: an open descriptor follows its file, and the new records
        // would land in the previous run's log.
        auto file = RollingFileWriter::open(config.log_dir, clock);
        if (!file) {
            return fail(LoggerStartError{LoggerStartError::Step::LogFile, system_error_text(file.error())});
        }

        // The environment variable takes precedence; config.level is the fallback.
        LogFilter filter = LogFilter::from_variable(std::getenv(kLogFilterVariable), config.level);
        // This and max_level are read before the filter is moved into the Logger.
        const bool level_decides = !filter.names_targets();
        const std::uint8_t max_level = filter.max_level();
        g_installed = std::make_unique<Logger>(std::move(filter), clock, std::move(file).value());
        g_logger.store(g_installed.get(), std::memory_order_release);
        detail::g_level_decides.store(level_decides, std::memory_order_relaxed);
        // Stored last and with release, so a thread that reads the new maximum with acquire also
        // sees the logger pointer and g_level_decides.
        detail::g_max_level.store(max_level, std::memory_order_release);
    }

    // Failures of background tasks go into the log from now on instead of standard error.
    set_task_error_handler([](std::string_view what) {
        TLOG_ERROR(log_target::kUtilsRuntime, fmt::format("Background task failed: {}", what));
    });

    TLOG_INFO(kLoggerTarget, "Logger initialized", {{"log_dir", config.log_dir}, {"level", level_name(config.level)}});
    return Unit{};
}

void reset_logger_for_tests() {
    set_task_error_handler(nullptr);  // back to standard error
    std::lock_guard lock(g_install_mutex);
    // Levels and pointer are reset before the writer is closed, so new calls stop first. A thread
    // that still holds the old pointer gets bad_file_descriptor from the writer, and its record is
    // dropped.
    detail::g_max_level.store(0, std::memory_order_relaxed);
    detail::g_level_decides.store(true, std::memory_order_relaxed);
    g_logger.store(nullptr, std::memory_order_release);
    if (g_installed) {
        g_installed->writer.close();
        // The move leaves g_installed empty, which lets init_logger run again.
        g_retired.push_back(std::move(g_installed));
    }
}

}  // namespace tavrel::utils
