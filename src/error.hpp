#pragma once
// The one error type of the native half. Every variant has a category and a fixed code
// (E + category base + 1-based position), a display text (what most commands reject with and
// log lines show) and a message text (the "message" of the structured CommandError form).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace tavrel {

enum class ErrorCategory : std::uint8_t { Core, Permission, Runtime, Network, Config, Mobile, Browser };

std::string_view category_name(ErrorCategory c);

class AppError {
public:
    // Positions fix the codes: never reorder.
    enum class Kind : std::uint8_t {
        CoreSpawn,           // E1001 wrapped: the child process could not be created or started
        CoreNotFound,        // E1002 the core executable is in none of the searched places
        CoreProcess,         // E1003 two texts
        PermissionDenied,    // E2001 text
        PermissionIo,        // E2002 wrapped
        ElevationRequired,   // E2003
        ElevationCancelled,  // E2004
        RuntimeUnavailable,  // E3001
        CoreStartTimeout,    // E3002 the core did not become ready in time
        Runtime,             // E3003 text: a file, directory or start-up step failed
        Network,             // E4001 text
        Connection,          // E4002 wrapped
        Http,                // E4003 wrapped: an HTTP request failed
        Api,                 // E4004 text: the panel refused a request
        SessionExpired,      // E4005 the panel rejected the saved sign-in
        Timeout,             // E4006 a panel request ran out of time
        AllLinksFailed,      // E4007 wrapped
        NoEndpoint,          // E4008 no panel address answered
        ConfigParse,         // E5001 text + optional line
        Validation,          // E5002 field path + message
        ConfigRead,          // E5003 text: a configuration file is missing or unreadable
        MobileOnly,          // E6001
        VpnPermission,       // E6002
        BrowserWindow,       // E7001 text
        BrowserNotOpen,      // E7002
        BrowserNavigation,   // E7003 text
        BrowserScript,       // E7004 text
        ProxyUnavailable,    // E7005
    };
    static constexpr int kVariantCount = 28;

    // One constructor per payload shape; the kind decides which of the texts are used.
    static AppError make(Kind k) { return AppError(k, {}, {}, std::nullopt); }
    static AppError make(Kind k, std::string text) { return AppError(k, std::move(text), {}, std::nullopt); }
    static AppError make(Kind k, std::string a, std::string b) {
        return AppError(k, std::move(a), std::move(b), std::nullopt);
    }

    // The roles the system uses most, by name.
    static AppError core_spawn(std::string cause) { return make(Kind::CoreSpawn, std::move(cause)); }
    static AppError core_not_found() { return make(Kind::CoreNotFound); }
    static AppError permission_denied(std::string text) { return make(Kind::PermissionDenied, std::move(text)); }
    static AppError core_start_timeout() { return make(Kind::CoreStartTimeout); }
    static AppError runtime(std::string text) { return make(Kind::Runtime, std::move(text)); }
    static AppError network(std::string text) { return make(Kind::Network, std::move(text)); }
    static AppError http(std::string cause) { return make(Kind::Http, std::move(cause)); }
    static AppError api(std::string text) { return make(Kind::Api, std::move(text)); }
    static AppError session_expired() { return make(Kind::SessionExpired); }
    static AppError timeout() { return make(Kind::Timeout); }
    static AppError config_parse(std::string text, std::optional<std::size_t> line = std::nullopt) {
        return AppError(Kind::ConfigParse, std::move(text), {}, line);
    }
    static AppError validation(std::string field, std::string message) {
        return make(Kind::Validation, std::move(field), std::move(message));
    }
    static AppError config_read(std::string text) { return make(Kind::ConfigRead, std::move(text)); }

    Kind kind() const { return kind_; }
    int position() const { return static_cast<int>(kind_); }
    ErrorCategory category() const;
    int code_number() const;
    std::string code() const;  // "E1001" .. "E7005"

    const std::string& text() const { return a_; }    // the carried text (or field path for Validation)
    const std::string& second() const { return b_; }  // the second text (message for Validation)
    std::optional<std::size_t> line() const { return line_; }

    std::string display() const;
    std::string message() const;

    bool operator==(const AppError&) const = default;

private:
    AppError(Kind k, std::string a, std::string b, std::optional<std::size_t> line)
        : kind_(k), a_(std::move(a)), b_(std::move(b)), line_(line) {}
    Kind kind_;
    std::string a_;
    std::string b_;
    std::optional<std::size_t> line_;
};

template <class T>
using AppResult = Result<T, AppError>;

// The application errors of the plumbing's own failures. They live here, beside AppError, so the
// plumbing (utils/) knows nothing of the application's errors.
namespace utils {
struct LoggerStartError;
// E3003 with the system's text; E5001 "Failed to create log appender: ..." when the file failed.
AppError to_app_error(const LoggerStartError& e);
}  // namespace utils
namespace utils::yaml {
struct Error;
// E5001 with the message and the line when known.
AppError to_app_error(const Error& e);
}  // namespace utils::yaml

// The structured form: compact JSON {"code","category","message","details","timestamp"}.
// Never fails: a JSON writing failure falls back to the display text.
std::string serialize_command_error(AppError error);
// For tests: the same with a given Unix-millisecond time.
std::string serialize_command_error_at(AppError error, std::int64_t unix_ms);

}  // namespace tavrel
