/*
 * Turns an AppError's kind and carried texts into the forms that callers see: a numeric code, a
 * category name, a detailed display text, a short message and structured JSON. The kind's numeric
 * value picks a row of kVariants, which yields the category and, through kCategoryBase, the code,
 * so enum order and table order must agree. serialize_command_error() adds the current time and
 * leaves the JSON to serialize_command_error_at(), which gathers the other forms. The
 * to_app_error() functions map logger and YAML failures onto existing kinds.
 */
#include "error.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/logger.hpp"
#include "utils/yaml.hpp"

namespace tavrel {
namespace {

struct VariantInfo {
    ErrorCategory category;
    // Added to the category's base to form the code, so a new kind takes the next free number in
    // its category and leaves the existing codes unchanged.
    int position_in_category;  // 1-based
};

// Indexed by the integer value of ErrorCategory, so the entries must keep that enum's order:
// Network is 3 and finds 4000.
constexpr std::array<int, 7> kCategoryBase = {1000, 2000, 3000, 4000, 5000, 6000, 7000};

// Row n belongs to the Kind with value n: ConfigParse is 18 and finds {Config, 1}. One row too
// many does not compile, but one too few leaves the last row zeroed, which would give the last
// kind the category Core and the code E1000.
constexpr std::array<VariantInfo, AppError::kVariantCount> kVariants = {{
    {ErrorCategory::Core, 1},       {ErrorCategory::Core, 2},       {ErrorCategory::Core, 3},
    {ErrorCategory::Permission, 1}, {ErrorCategory::Permission, 2}, {ErrorCategory::Permission, 3},
    {ErrorCategory::Permission, 4}, {ErrorCategory::Runtime, 1},    {ErrorCategory::Runtime, 2},
    {ErrorCategory::Runtime, 3},    {ErrorCategory::Network, 1},    {ErrorCategory::Network, 2},
    {ErrorCategory::Network, 3},    {ErrorCategory::Network, 4},    {ErrorCategory::Network, 5},
    {ErrorCategory::Network, 6},    {ErrorCategory::Network, 7},    {ErrorCategory::Network, 8},
    {ErrorCategory::Config, 1},     {ErrorCategory::Config, 2},     {ErrorCategory::Config, 3},
    {ErrorCategory::Mobile, 1},     {ErrorCategory::Mobile, 2},     {ErrorCategory::Browser, 1},
    {ErrorCategory::Browser, 2},    {ErrorCategory::Browser, 3},    {ErrorCategory::Browser, 4},
    {ErrorCategory::Browser, 5},
}};

}  // namespace

std::string_view category_name(ErrorCategory c) {
    switch (c) {
        case ErrorCategory::Core: return "core";
        case ErrorCategory::Permission: return "permission";
        case ErrorCategory::Runtime: return "runtime";
        case ErrorCategory::Network: return "network";
        case ErrorCategory::Config: return "config";
        case ErrorCategory::Mobile: return "mobile";
        case ErrorCategory::Browser: return "browser";
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers that check
    // enum switches can warn when a new category lacks a name.
    return "runtime";
}

ErrorCategory AppError::category() const { return kVariants[position()].category; }

// CoreStartTimeout, for example, has position 8 and the row {Runtime, 2}, so 3000 + 2 gives 3002:
// the table decides the category, not the kind's name.
int AppError::code_number() const {
    const auto& v = kVariants[position()];
    return kCategoryBase[static_cast<int>(v.category)] + v.position_in_category;
}

std::string AppError::code() const { return fmt::format("E{}", code_number()); }

// The kind decides which payload is read: b_ appears only for CoreProcess and Validation, line_
// only for ConfigParse, and kinds with a fixed sentence ignore whatever text they carry.
std::string AppError::display() const {
    switch (kind_) {
        case Kind::CoreSpawn: return fmt::format("Failed to start core process: {}", a_);
        case Kind::CoreNotFound: return "Core executable not found";
        case Kind::CoreProcess: return fmt::format("Core process error: {}: {}", a_, b_);
        case Kind::PermissionDenied:
            // A text that already names its code ("E2001: Permission denied", a declined consent
            // prompt) says it all; prefixing it would repeat its words.
            if (a_.starts_with(code() + ": ")) return a_;
            return fmt::format("Permission denied: {}", a_);
        case Kind::PermissionIo: return fmt::format("Permission error: {}", a_);
        case Kind::ElevationRequired: return "Administrator privileges are required";
        case Kind::ElevationCancelled: return "The elevation request was cancelled";
        case Kind::RuntimeUnavailable: return "The async runtime is unavailable";
        case Kind::CoreStartTimeout: return "Core did not become ready in time";
        case Kind::Runtime: return fmt::format("Runtime error: {}", a_);
        case Kind::Network: return fmt::format("Network error: {}", a_);
        case Kind::Connection: return fmt::format("Connection failed: {}", a_);
        case Kind::Http: return fmt::format("HTTP request failed: {}", a_);
        case Kind::Api: return fmt::format("API error: {}", a_);
        case Kind::SessionExpired: return "Session expired, please sign in again";
        case Kind::Timeout: return "Request timed out";
        case Kind::AllLinksFailed: return fmt::format("All configuration links failed: {}", a_);
        case Kind::NoEndpoint: return "No server address is reachable";
        case Kind::ConfigParse:
            if (line_) return fmt::format("Config parse error at line {}: {}", *line_, a_);
            return fmt::format("Config parse error: {}", a_);
        case Kind::Validation: return fmt::format("Validation error: {}: {}", a_, b_);
        case Kind::ConfigRead: return fmt::format("Config read error: {}", a_);
        case Kind::MobileOnly: return "This feature is only available on mobile platforms";
        case Kind::VpnPermission: return "VPN permission was not granted";
        case Kind::BrowserWindow: return fmt::format("Browser window error: {}", a_);
        case Kind::BrowserNotOpen: return "The browser is not open";
        case Kind::BrowserNavigation: return fmt::format("Navigation failed: {}", a_);
        case Kind::BrowserScript: return fmt::format("Script failed: {}", a_);
        case Kind::ProxyUnavailable: return "The local proxy is unavailable";
    }
    return a_;
}

// Several kinds share one short phrase here, so the code or display() is needed to tell them
// apart. Except for Api, the carried texts are left out.
std::string AppError::message() const {
    switch (kind_) {
        case Kind::CoreSpawn: return "Failed to start the proxy core";
        case Kind::CoreNotFound: return "The proxy core was not found";
        case Kind::CoreProcess: return "The proxy core failed";
        case Kind::PermissionDenied:
        case Kind::PermissionIo:
        case Kind::ElevationRequired:
        case Kind::ElevationCancelled: return "Permission denied";
        case Kind::RuntimeUnavailable:
        case Kind::Runtime: return "Internal error";
        case Kind::CoreStartTimeout: return "The proxy core did not start in time";
        case Kind::Network:
        case Kind::Connection:
        case Kind::Http: return "Network request failed";
        // A refusal passes on its own words; the fixed phrase keeps the message from being blank
        // when there are none.
        case Kind::Api: return a_.empty() ? std::string("Request refused") : a_;
        case Kind::SessionExpired: return "Session expired";
        case Kind::Timeout: return "Request timed out";
        case Kind::AllLinksFailed:
        case Kind::NoEndpoint: return "No server is reachable";
        case Kind::ConfigParse:
        case Kind::ConfigRead: return "Configuration error";
        case Kind::Validation: return "Invalid settings";
        case Kind::MobileOnly:
        case Kind::VpnPermission: return "Only available on mobile platforms";
        case Kind::BrowserWindow:
        case Kind::BrowserNotOpen:
        case Kind::BrowserNavigation:
        case Kind::BrowserScript:
        case Kind::ProxyUnavailable: return "Browser error";
    }
    return "Internal error";
}

std::string serialize_command_error_at(AppError error, std::int64_t unix_ms) {
    // Built before the try block so that the handler still has a text to return when writing the
    // JSON throws.
    std::string details = error.display();
    try {
        // The ordered type keeps the keys in the order they are assigned below; the plain json
        // type would sort them by name.
        nlohmann::ordered_json j;
        j["code"] = error.code();
        j["category"] = std::string(category_name(error.category()));
        j["message"] = error.message();
        j["details"] = details;
        j["timestamp"] = unix_ms;
        // An indent of -1 keeps the output on one line. The replace handler turns invalid UTF-8 in
        // a carried text into the replacement character, where the default handler would throw and
        // lose the structured form.
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return details;
    }
}

std::string serialize_command_error(AppError error) {
    // The system clock is used because the timestamp is wall time since the Unix epoch; a steady
    // clock has no such fixed origin.
    auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return serialize_command_error_at(std::move(error), now);
}

// Only the log file step becomes a ConfigParse error, without a line; every other step becomes
// Runtime and carries the text unchanged.
AppError utils::to_app_error(const LoggerStartError& e) {
    if (e.step == LoggerStartError::Step::LogFile) {
        return AppError::config_parse("Failed to create log appender: " + e.text);
    }
    return AppError::runtime(e.text);
}

AppError utils::yaml::to_app_error(const Error& e) {
    // A line that tests false counts as unknown and is passed as nullopt, so display() then leaves
    // out the "at line" part.
    return AppError::config_parse(e.message, e.line ? std::optional<std::size_t>(e.line) : std::nullopt);
}

}  // namespace tavrel
