/*
 * Turns the browser's records into JSON for the page and reads the configuration back. The
 * configuration and the reachability result are described by field tables that the shared JSON
 * code walks, while the status and the error record are built by hand. The tables are
 * function-local statics, built on first use, and nothing else is kept between calls.
 */
#include "browser/records.hpp"

#include "utils/json.hpp"

namespace tavrel::browser {
namespace {

namespace json = utils::json;

// One table serves both directions, so a member added here is read and written alike. Its order
// matters: it sets the key order of the output, and the array form has no keys, so its values can
// be matched by position alone.
const json::Record<BrowserConfig>& config_record() {
    static const json::Record<BrowserConfig> r{"BrowserConfig",
                                               {
                                                   json::field("proxy_host", &BrowserConfig::proxy_host),
                                                   json::field("proxy_port", &BrowserConfig::proxy_port),
                                                   json::field("window_width", &BrowserConfig::window_width),
                                                   json::field("window_height", &BrowserConfig::window_height),
                                                   json::field("window_title", &BrowserConfig::window_title),
                                                   json::field("devtools_enabled", &BrowserConfig::devtools_enabled),
                                                   json::field("user_agent", &BrowserConfig::user_agent),
                                               }};
    return r;
}

struct ConfigKind {
    using value_type = BrowserConfig;
    bool read(const json::Node& n, BrowserConfig& out, json::ReadContext& ctx) const {
        if (n.type != json::Type::object && n.type != json::Type::array) {
            return ctx.invalid_type(n, config_record().info().description);
        }
        // Fields are read into a local value, so a failure halfway leaves out untouched.
        BrowserConfig value;
        // "user_agent" may be missing, and must then come out empty instead of keeping whatever a
        // default BrowserConfig holds.
        value.user_agent.reset();
        if (!json::detail::read_fields(config_record().info(), n, &value, ctx)) return false;
        out = std::move(value);
        return true;
    }
    void write(const BrowserConfig& v, json::Node& out) const {
        json::detail::write_fields(config_record().info(), &v, out);
    }
};

}  // namespace

nlohmann::ordered_json config_to_json(const BrowserConfig& c) { return json::to_ordered_json(c, ConfigKind{}); }

Result<BrowserConfig, std::string> config_from_json(const nlohmann::json& v) {
    return json::read_value<BrowserConfig>(v, ConfigKind{});
}

nlohmann::ordered_json status_to_json(const BrowserStatus& s) {
    switch (s.kind) {
        case BrowserStatusKind::Idle: return "idle";
        case BrowserStatusKind::Opening: return "opening";
        case BrowserStatusKind::Open: return "open";
        case BrowserStatusKind::Closing: return "closing";
        case BrowserStatusKind::Error: {
            nlohmann::ordered_json out;
            out["error"] = s.error;
            return out;
        }
    }
    // Reached just for a value outside the enumeration, since each named kind returns above.
    return nullptr;
}

std::string status_log_form(const BrowserStatus& s) {
    switch (s.kind) {
        case BrowserStatusKind::Idle: return "Idle";
        case BrowserStatusKind::Opening: return "Opening";
        case BrowserStatusKind::Open: return "Open";
        case BrowserStatusKind::Closing: return "Closing";
        case BrowserStatusKind::Error: return "Error(" + utils::debug_quote(s.error) + ")";
    }
    return "?";
}

BrowserError browser_not_open(utils::SystemTime now) {
    return BrowserError{"E7005", "浏览器未打开", now, true, "请先打开浏览器"};
}

// When present, details replaces the default message entirely, even if it is an empty string. The
// fields are filled by position, so reordering BrowserError's members would break this function
// and browser_not_open().
BrowserError proxy_unavailable(std::optional<std::string> details, utils::SystemTime now) {
    return BrowserError{"E7002", details ? std::move(*details) : std::string("代理隧道不可用"), now, true,
                        "请确保 VPN 已连接"};
}

nlohmann::ordered_json error_to_json(const BrowserError& e) {
    nlohmann::ordered_json out;
    out["code"] = e.code;
    out["message"] = e.message;
    out["timestamp"] = utils::format_rfc3339_auto(e.timestamp);
    out["recoverable"] = e.recoverable;
    // Without an action the key is still written, as null. Both branches are wrapped because the
    // conditional operator needs one common type.
    out["suggested_action"] =
        e.suggested_action ? nlohmann::ordered_json(*e.suggested_action) : nlohmann::ordered_json(nullptr);
    return out;
}

// The table is a static member of the type, so check_to_json() passes no kind object, unlike the
// configuration with its ConfigKind.
const json::Record<ProxyCheckResult>& ProxyCheckResult::json_record() {
    static const json::Record<ProxyCheckResult> r{"ProxyCheckResult",
                                                  {
                                                      json::field("available", &ProxyCheckResult::available),
                                                      json::field("latency_ms", &ProxyCheckResult::latency_ms),
                                                      json::field("error", &ProxyCheckResult::error),
                                                  }};
    return r;
}

nlohmann::ordered_json check_to_json(const ProxyCheckResult& r) { return json::to_ordered_json(r); }

}  // namespace tavrel::browser
