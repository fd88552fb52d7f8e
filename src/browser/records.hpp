#pragma once
// The in-app browser's records as the page sees them: the configuration (read and written), the
// status (its JSON and log forms), the error record of the readiness check and the result of a
// reachability test.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "state/app_state.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"
#include "utils/text.hpp"

namespace tavrel::browser {

using state::BrowserConfig;
using state::BrowserStatus;
using state::BrowserStatusKind;

// {"proxy_host", "proxy_port", "window_width", "window_height", "window_title", "devtools_enabled",
// "user_agent"}, in that order.
nlohmann::ordered_json config_to_json(const BrowserConfig& c);
// The object form (every key but "user_agent" required) or an array of exactly seven values; the
// error is the record reader's text.
Result<BrowserConfig, std::string> config_from_json(const nlohmann::json& v);

// "idle", "opening", "open", "closing", or {"error": text}.
nlohmann::ordered_json status_to_json(const BrowserStatus& s);
// Idle, Opening, Open, Closing, or Error("text") with the text escaped.
std::string status_log_form(const BrowserStatus& s);
inline BrowserStatus status_of(BrowserStatusKind k) { return BrowserStatus{k, {}}; }
inline BrowserStatus error_status(std::string text) { return BrowserStatus{BrowserStatusKind::Error, std::move(text)}; }

// The error record the readiness check rejects with.
struct BrowserError {
    std::string code;
    std::string message;
    utils::SystemTime timestamp;
    bool recoverable = true;
    std::optional<std::string> suggested_action;
};

BrowserError browser_not_open(utils::SystemTime now);
BrowserError proxy_unavailable(std::optional<std::string> details, utils::SystemTime now);
nlohmann::ordered_json error_to_json(const BrowserError& e);

struct ProxyCheckResult {
    bool available = false;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::string> error;

    static const utils::json::Record<ProxyCheckResult>& json_record();
};

nlohmann::ordered_json check_to_json(const ProxyCheckResult& r);

}  // namespace tavrel::browser
