#include "commands/browser.hpp"

#include <glib.h>

#include <fmt/format.h>

#include "browser/reachability.hpp"
#include "browser/records.hpp"
#include "browser/session.hpp"
#include "browser/window.hpp"
#include "browser/window_host.hpp"
#include "commands/declare.hpp"
#include "commands/registry.hpp"
#include "state/app_state.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

namespace tavrel::commands {
namespace {

using browser::BrowserDataType;
using browser::BrowserStatusKind;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = utils::log_target::kCommandsBrowser;

std::shared_ptr<browser::BrowserSessionManager> sessions(const Args& args) {
    auto manager = args.state().browser_sessions.get();
    if (!manager) {
        // The store is made on first use.
        manager = args.state().browser_sessions.write([](auto& m) {
            if (!m) m = std::make_shared<browser::BrowserSessionManager>();
            return m;
        });
    }
    return manager;
}

template <class T>
HandlerResult by_result(AppResult<T> r) {
    if (!r.ok()) return reject(r.error().display());
    if constexpr (std::is_same_v<T, Unit>) {
        return ordered_json(nullptr);
    } else {
        return ordered_json(std::move(r).value());
    }
}

bool is_open(const Args& args) { return args.state().browser_status.get().kind == BrowserStatusKind::Open; }

// Full Unicode lower-casing, as the input names are compared after it.
std::string lower_case(const std::string& s) {
    gchar* lowered = g_utf8_strdown(s.c_str(), static_cast<gssize>(s.size()));
    std::string out = lowered != nullptr ? lowered : s;
    g_free(lowered);
    return out;
}

// An absolute address outside http, https and about:blank is refused; a relative one is left to
// the page, which resolves it against the page it shows.
AppResult<Unit> check_navigation_target(std::string_view url) {
    auto parsed = utils::parse_url(url);
    if (parsed.ok() && !browser::browser_may_load(parsed.value().href())) {
        return fail(AppError::runtime(fmt::format("Invalid URL: {}", browser::kSchemeNotAllowed)));
    }
    return Unit{};
}

// ---- open and close ----------------------------------------------------------------------------

HandlerResult open_browser(const Args& args) {
    const auto url = args.get_optional<std::string>("url");
    TLOG_INFO(kTarget, "Opening isolated browser, url: " +
                           (url ? "Some(" + utils::debug_quote(utils::url_for_log(*url)) + ")" : std::string("None")));
    const browser::BrowserConfig config = args.state().browser_config.get();
    const browser::ProxyCheckResult check = browser::check_proxy_reachable(config.proxy_host, config.proxy_port);
    if (!check.available) TLOG_WARN(kTarget, "Proxy not available: " + check.error.value_or("Proxy unavailable"));
    sessions(args)->start_session();
    return by_result(browser::open_browser_window(args.state(), url));
}

HandlerResult close_browser(const Args& args) {
    auto steps = browser::hold_window_steps();
    TLOG_INFO(kTarget, "Closing isolated browser");
    const bool clear = args.get_optional<bool>("clearSession").value_or(true);
    auto store = sessions(args);
    store->end_session();
    args.state().browser_status.set(browser::status_of(BrowserStatusKind::Closing));
    const bool cleared = browser::close_browser_window(args.state(), clear);
    if (clear) {
        store->clear_session_data({BrowserDataType::All});
        if (cleared) TLOG_INFO(kTarget, "Browser session data cleared");
    }
    args.state().browser_window_label.set(std::nullopt);
    args.state().browser_status.set(browser::status_of(BrowserStatusKind::Idle));
    return ordered_json(nullptr);
}

// ---- navigation and scripts --------------------------------------------------------------------

HandlerResult browser_navigate(const Args& args) {
    const std::string& url = args.get<std::string>("url");
    TLOG_INFO(kTarget, "Browser navigating to: " + utils::url_for_log(url));
    if (auto allowed = check_navigation_target(url); !allowed.ok()) return reject(allowed.error().display());
    if (auto parsed = utils::parse_url(url); parsed.ok() && parsed.value().host) {
        sessions(args)->record_visit(*parsed.value().host);
    }
    return by_result(browser::navigate_window(args.state(), url));
}

HandlerResult fixed_script(const Args& args, const char* line, const char* script) {
    TLOG_DEBUG(kTarget, line);
    return by_result(browser::execute_script(args.state(), script));
}

// ---- data clearing -----------------------------------------------------------------------------

HandlerResult clear_browser_session(const Args& args) {
    TLOG_INFO(kTarget, "Clearing browser session data");
    std::vector<BrowserDataType> kinds;
    if (auto names = args.get_optional<std::vector<std::string>>("dataTypes")) {
        for (const auto& name : *names) {
            if (auto kind = browser::parse_data_type(lower_case(name))) kinds.push_back(*kind);
        }
    } else {
        kinds = {BrowserDataType::All};
    }
    browser::ClearSessionResult result;
    sessions(args)->clear_session_data(kinds);
    result.cleaned_types = kinds;
    if (is_open(args)) {
        if (auto ran = browser::execute_script(args.state(), browser::build_clear_session_script(kinds)); !ran.ok()) {
            result.errors.push_back("Script execution error: " + ran.error().display());
        }
    }
    result.success = result.errors.empty();
    result.timestamp = std::chrono::system_clock::now();
    return browser::clear_result_to_json(result);
}

}  // namespace

// The window settings keep their own reader: an absent user agent means the engine's default.
template <>
struct ArgRecord<browser::BrowserConfig> {
    static std::string_view name() { return "BrowserConfig"; }
    static Result<browser::BrowserConfig, std::string> read(const nlohmann::json& j) {
        return browser::config_from_json(j);
    }
    // Its table lives with its reader in the browser records; the page passes back what it read.
    static utils::json::TsType ts_type() { return {"unknown", {}}; }
};

std::vector<CommandSpec> browser_rows() {
    using namespace param;
    constexpr Mode T = Mode::Task;
    return {
        {"check_browser_ready", T, {state()}},
        {"get_browser_not_open_error", T, {}},
        {"get_proxy_unavailable_error", T, {opt_text("details")}},
        {"browser_execute_script", T, {state(), text("script")}},
        {"check_proxy", T, {text("host"), u16("port")}},
        {"check_browser_proxy", T, {state()}},
        {"clear_browser_session_history", T, {state()}},
        {"get_browser_session_history", T, {state()}},
        {"clear_browser_session", T, {state(), opt_text_list("dataTypes")}},
        {"get_browser_session", T, {state()}},
        {"update_browser_proxy_port", T, {state(), u16("port")}},
        {"update_browser_config", T, {state(), record_of<browser::BrowserConfig>("config")}},
        {"get_browser_config", T, {state()}},
        {"browser_go_forward", T, {state()}},
        {"browser_go_back", T, {state()}},
        {"browser_refresh", T, {state()}},
        {"browser_get_url", T, {state()}},
        {"browser_navigate", T, {state(), text("url")}},
        {"is_browser_open", T, {state()}},
        {"get_browser_status", T, {state()}},
        {"close_browser", T, {state(), opt_boolean("clearSession")}},
        {"open_browser", T, {state(), opt_text("url")}},
    };
}

void register_browser_commands(CommandRegistry& registry) {
    registry.add("open_browser", open_browser);
    registry.add("close_browser", close_browser);
    registry.add("get_browser_status", [](const Args& args) {
        return HandlerResult(browser::status_to_json(args.state().browser_status.get()));
    });
    registry.add("is_browser_open", [](const Args& args) { return HandlerResult(ordered_json(is_open(args))); });

    registry.add("browser_navigate", browser_navigate);
    registry.add("browser_go_back",
                 [](const Args& a) { return fixed_script(a, "Browser go back", "window.history.back();"); });
    registry.add("browser_go_forward",
                 [](const Args& a) { return fixed_script(a, "Browser go forward", "window.history.forward();"); });
    registry.add("browser_refresh",
                 [](const Args& a) { return fixed_script(a, "Browser refresh", "window.location.reload();"); });
    registry.add("browser_get_url",
                 [](const Args& args) { return by_result(browser::current_window_url(args.state())); });
    registry.add("browser_execute_script", [](const Args& args) {
        return by_result(browser::execute_script(args.state(), args.get<std::string>("script")));
    });

    registry.add("check_proxy", [](const Args& args) {
        return HandlerResult(browser::check_to_json(
            browser::check_proxy_reachable(args.get<std::string>("host"), args.get<std::uint16_t>("port"))));
    });
    registry.add("check_browser_proxy", [](const Args& args) {
        const auto config = args.state().browser_config.get();
        return HandlerResult(
            browser::check_to_json(browser::check_proxy_reachable(config.proxy_host, config.proxy_port)));
    });
    registry.add("check_browser_ready", [](const Args& args) -> HandlerResult {
        if (!is_open(args))
            return fail(browser::error_to_json(browser::browser_not_open(std::chrono::system_clock::now())));
        const auto config = args.state().browser_config.get();
        auto check = browser::check_proxy_reachable(config.proxy_host, config.proxy_port);
        if (check.available) return ordered_json(true);
        return fail(browser::error_to_json(browser::proxy_unavailable(check.error, std::chrono::system_clock::now())));
    });
    registry.add("get_browser_not_open_error", [](const Args&) {
        return HandlerResult(browser::error_to_json(browser::browser_not_open(std::chrono::system_clock::now())));
    });
    registry.add("get_proxy_unavailable_error", [](const Args& args) {
        return HandlerResult(browser::error_to_json(
            browser::proxy_unavailable(args.get_optional<std::string>("details"), std::chrono::system_clock::now())));
    });

    registry.add("get_browser_session", [](const Args& args) {
        auto current = sessions(args)->current_session();
        return HandlerResult(current ? browser::session_to_json(*current) : ordered_json(nullptr));
    });
    registry.add("get_browser_session_history", [](const Args& args) {
        ordered_json out = ordered_json::array();
        for (const auto& s : sessions(args)->session_history()) out.push_back(browser::session_to_json(s));
        return HandlerResult(std::move(out));
    });
    registry.add("clear_browser_session_history", [](const Args& args) {
        sessions(args)->clear_session_history();
        return HandlerResult(ordered_json(nullptr));
    });
    registry.add("clear_browser_session", clear_browser_session);

    registry.add("get_browser_config", [](const Args& args) {
        return HandlerResult(browser::config_to_json(args.state().browser_config.get()));
    });
    registry.add("update_browser_config", [](const Args& args) {
        TLOG_INFO(kTarget, "Updating browser config");
        args.state().browser_config.set(args.get<browser::BrowserConfig>("config"));
        return HandlerResult(ordered_json(nullptr));
    });
    registry.add("update_browser_proxy_port", [](const Args& args) {
        const auto port = args.get<std::uint16_t>("port");
        TLOG_INFO(kTarget, fmt::format("Updating browser proxy port to: {}", port));
        args.state().browser_config.write([port](auto& c) { c.proxy_port = port; });
        return HandlerResult(ordered_json(nullptr));
    });
}

}  // namespace tavrel::commands
