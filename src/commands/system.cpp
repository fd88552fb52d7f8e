/*
 * Answers the page's requests about the proxy switches, sign-in launch, addresses, logs and
 * diagnostics. A handler reaches the services, the core and the settings through the state in its
 * Args, and turns the outcome into a JSON answer or a rejection. Network lookups and file work
 * mostly run inside system::await_blocking, whose result the handler then unpacks. The status and
 * diagnostic builders are shared by the commands and the archive export. system_rows declares the
 * parameters and register_system_commands binds the same names to handlers, so names and argument
 * keys have to agree between them.
 */
#include "commands/system.hpp"

#include <cctype>

#include <fmt/format.h>

#include "app_info.hpp"
#include "commands/config_settings.hpp"
#include "commands/declare.hpp"
#include "commands/registry.hpp"
#include "core/manager.hpp"
#include "exit_cleanup.hpp"
#include "platform/dirs.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "system/blocking.hpp"
#include "system/core_query.hpp"
#include "system/diagnostic.hpp"
#include "system/info.hpp"
#include "system/ip_lookup.hpp"
#include "system/logs.hpp"
#include "system/protected_archive.hpp"
#include "system/proxy.hpp"
#include "system/services.hpp"
#include "system/tun.hpp"
#include "system/tun_switch.hpp"
#include "utils/http.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::commands {

namespace fs = std::filesystem;
namespace json = utils::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsSystem;
// Used for the lines written while the sign-in entry itself is changed; the lines around that step
// go to kTarget.
constexpr std::string_view kAutostartTarget = utils::log_target::kSystemAutostart;

// Success without data is a JSON null, which is still an answer and not a rejection.
HandlerResult null_answer() { return ordered_json(nullptr); }

// ---- system proxy ----------------------------------------------------------------------------

// The in-app browser follows the system proxy: it hears each switch through the state.
void publish_system_proxy(const Args& args, bool on) {
    state::SystemProxyState s;
    s.enabled = on;
    // Only a switch to on asks the core for its port. For a switch to off the port keeps the
    // default of SystemProxyState and no core client is needed.
    if (on) s.port = system::running_mixed_port(args.state().core().current_api_client());
    args.state().system_proxy.publish(s);
}

Answer enable_system_proxy(const Args& args) {
    auto on = args.state().services().system_proxy().enable();
    if (!on.ok()) return fail(std::move(on).error());
    // Published only after enable() succeeded, so a failed attempt leaves the last published state
    // standing.
    publish_system_proxy(args, true);
    return ordered_json(nullptr);
}

Answer disable_system_proxy(const Args& args) {
    TLOG_INFO(system::kProxyLogTarget, "Disabling system proxy...");
    auto off = args.state().services().system_proxy().disable();
    // The AppError is passed on whole, not as text. An early return here also skips the publish,
    // so listeners are not told of a switch that did not happen.
    if (!off.ok()) return fail(std::move(off).error());
    publish_system_proxy(args, false);
    TLOG_INFO(system::kProxyLogTarget, "System proxy disabled");
    return ordered_json(nullptr);
}

// ---- TUN -------------------------------------------------------------------------------------

Answer enable_tun_mode(const Args& args) {
    TLOG_INFO(kTarget, "Enabling TUN mode...");
    // The switch's AppError is handed on unchanged, and the "enabled" line below is logged only on
    // success.
    if (auto on = args.state().services().tun().enable(); !on.ok()) return fail(std::move(on).error());
    TLOG_INFO(kTarget, "TUN mode enabled");
    return ordered_json(nullptr);
}

HandlerResult disable_tun_mode(const Args& args) {
    TLOG_INFO(kTarget, "Disabling TUN mode...");
    // disable() gives back a duration and no error, so this command has no rejection path of its
    // own.
    const auto elapsed = args.state().services().tun().disable();
    TLOG_INFO(kTarget, "TUN mode disabled in " + utils::duration_text(elapsed));
    // The nanosecond count is split by whole division and remainder: 1250000000 becomes secs 1 and
    // nanos 250000000. The remainder stays below 1000000000, which fits the 32-bit field.
    return json::to_ordered_json(ElapsedTime{static_cast<std::uint64_t>(elapsed.count() / 1000000000),
                                             static_cast<std::uint32_t>(elapsed.count() % 1000000000)});
}

HandlerResult toggle_tun(const Args& args) {
    state::AppState& app = args.state();
    // The whole switch is left to toggle_tun_mode, and its value becomes the answer instead of
    // null. No ConfigFilesLock is held across this call: that lock is not recursive, and it must
    // not be kept over a core reload.
    auto r = system::toggle_tun_mode(app.core(), app.core_ports.get(), app.services().tun(), app.settings(),
                                     app.config_files(), app.folders(), args.get<bool>("enable"));
    if (!r.ok()) return reject(std::move(r).error());
    return ordered_json(r.value());
}

// ---- proxy mode ------------------------------------------------------------------------------

HandlerResult set_proxy_mode(const Args& args) {
    const std::string& mode = args.get<std::string>("mode");
    TLOG_INFO(kTarget, "Setting proxy mode: " + mode);
    // The lower-case copy serves the check alone. "Global" is accepted because it compares as
    // "global", but the core and the log get "Global" as the page wrote it.
    std::string lower = mode;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which the bytes of non-ASCII text can be where char is signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "rule" && lower != "global" && lower != "direct") return reject("Invalid proxy mode: " + mode);
    const core::CoreApiClient client = args.state().core().current_api_client();
    utils::HttpRequest request = client.authorized_request(utils::HttpMethod::Patch, "/configs");
    // The core's own API is called directly, so changing the mode does not depend on a proxy that
    // may be this very core.
    request.proxy = utils::ProxyChoice::none();
    request.json_body(nlohmann::json{{"mode", mode}});
    // The lambda uses the request by reference, which holds because the handler waits for the
    // result before it returns. A transport error is turned into an AppError here so that both
    // outcomes fit one AppResult.
    auto reply = system::await_blocking([&]() -> AppResult<utils::HttpResponse> {
        auto r = utils::perform(request);
        if (!r.ok()) return fail(AppError::http(r.error().display()));
        return std::move(r).value();
    });
    if (!reply.ok()) return reject(reply.error().display());
    // A reply can arrive and still be a refusal. In that case the body the core sent becomes the
    // text of the validation error shown to the page.
    if (!reply->success()) return reject(AppError::validation("config", reply->body).display());
    TLOG_INFO(kTarget, "Proxy mode set to: " + mode);
    return null_answer();
}

HandlerResult get_proxy_mode(const Args& args) {
    const core::CoreApiClient client = args.state().core().current_api_client();
    // A failed request is rejected; the "rule" fallback below covers only a reply that arrived
    // without a usable mode.
    auto configs = system::await_blocking([&] { return system::fetch_core_configs(client); });
    if (!configs.ok()) return reject(configs.error().display());
    auto mode = configs->find("mode");
    // The type is checked before get<std::string>(), which throws on any other JSON type. A reply
    // with mode "global" answers "global"; one without the key, or with a number there, answers
    // "rule".
    if (mode == configs->end() || !mode->is_string()) return ordered_json("rule");
    return ordered_json(mode->get<std::string>());
}

// ---- launch at sign-in -----------------------------------------------------------------------

HandlerResult get_auto_launch(const Args& args) {
    auto entry = args.state().services().launch_entry();
    auto found = system::await_blocking([&]() -> AppResult<bool> {
        auto r = entry->exists();
        if (!r.ok()) {
            // A refused query counts as "no entry" and gives false. Since that is a success value,
            // it does not reach the fallback to the configuration below.
            if (r.error().kind == platform::LaunchEntryError::Kind::Refused) return false;
            return fail(AppError::runtime("Failed to query registry: " + r.error().text));
        }
        return r.value();
    });
    // A query that failed in another way is not rejected: the answer is then the auto_launch value
    // of the application configuration. The page gets a boolean on both paths.
    if (found.ok()) return ordered_json(found.value());
    return ordered_json(args.state().app_config.read([](const state::AppConfig& c) { return c.auto_launch; }));
}

HandlerResult set_auto_launch(const Args& args) {
    const bool enabled = args.get<bool>("enabled");
    TLOG_INFO(kTarget, fmt::format("Setting auto launch: {}", enabled));
    system::Services& services = args.state().services();
    auto entry = services.launch_entry();
    auto done = system::await_blocking([&]() -> AppResult<Unit> {
        // Resolved before the entry is touched, so a failure here leaves the sign-in entry as it
        // was.
        auto exe = services.executable_path();
        if (!exe.ok()) return fail(AppError::runtime("Cannot get executable path: " + exe.error()));
        if (enabled) {
            // The argument is handed over along with the path, so the entry is added with
            // "--minimized" and not with the bare executable.
            auto added = entry->add(exe.value(), "--minimized");
            if (!added.ok()) {
                // CannotStart keeps the detail text of the failure; the other kinds are reported
                // with one fixed sentence.
                if (added.error().kind == platform::LaunchEntryError::Kind::CannotStart) {
                    return fail(AppError::runtime("Failed to set registry: " + added.error().text));
                }
                return fail(AppError::runtime("Failed to add auto start registry entry"));
            }
            TLOG_INFO(kAutostartTarget, "Auto start enabled");
        } else {
            (void)entry->remove();  // an entry that is not there is what was asked for
            TLOG_INFO(kAutostartTarget, "Auto start disabled");
        }
        // AppResult needs a value even when there is nothing to report, and Unit fills that place.
        return Unit{};
    });
    if (!done.ok()) return reject(done.error().display());
    TLOG_INFO(kTarget, fmt::format("Auto launch set to: {}", enabled));
    return null_answer();
}

// ---- facts -----------------------------------------------------------------------------------

HandlerResult open_devtools(const Args& args) {
    TLOG_INFO(kTarget, "Opening DevTools via long press");
    auto handle = args.state().app_handle();
    // The handle can be empty, so it is tested first; the short circuit keeps the window check
    // from going through an empty handle. Both cases give the page the same message, that the
    // window was not found.
    if (!handle || !handle->shell().window_exists(shell::kMainWindow)) return reject("窗口未找到");
    if (auto opened = handle->shell().open_devtools(shell::kMainWindow); !opened.ok()) {
        // The log line has to come before the return, which moves the error text away.
        TLOG_WARN(kTarget, "DevTools not opened: " + opened.error());
        return reject(std::move(opened).error());
    }
    return null_answer();
}

// ---- addresses and delay ---------------------------------------------------------------------

// The port the local proxy listens on: the running core's, else the settings', else 7890.
std::uint16_t local_proxy_port(const state::AppState& app) {
    // This may send a request to the core and wait for it, so call it from inside a blocking step,
    // as get_proxy_ip does.
    const core::CoreManager& manager = app.core();
    if (manager.get_status().running) {
        auto configs = system::fetch_core_configs(manager.current_api_client());
        // A failed request, or a configuration without a mixed port, is not an error here: control
        // falls through to the settings. With a running core on 7895 the result is 7895; with the
        // core stopped and 7892 in the settings it is 7892.
        if (configs.ok()) {
            if (auto port = system::mixed_port_of(configs.value())) return *port;
        }
    }
    auto settings = get_settings(app.settings());
    // Settings that cannot be read are replaced by the defaults, so the function yields a port in
    // every case and has no error to report.
    return settings.ok() ? settings->proxy.mixed_port : config::UserSettings::defaults().proxy.mixed_port;
}

HandlerResult get_proxy_ip(const Args& args) {
    const state::AppState& app = args.state();
    auto r = system::await_blocking([&]() -> AppResult<system::IpInfo> {
        system::Services& services = app.services();
        // The port is worked out here, within the blocking step, because finding it may query the
        // core. The services supply the lookup's configuration, clock and stop object, which
        // get_real_ip passes on in the same way.
        auto found = system::lookup_proxy_ip(local_proxy_port(app), services.ip_lookup_config(),
                                             services.lookup_clock(), &services.lookups_stop());
        if (!found.ok()) return fail(AppError::runtime(found.error()));
        return std::move(found).value();
    });
    // The lookup's own message is shown bare, while a Runtime error starting with "Task join", and
    // an error of another kind, gets the display form. A lookup failing with "timeout" therefore
    // reaches the page as just "timeout".
    if (!r.ok())
        return reject(r.error().kind() == AppError::Kind::Runtime && !r.error().text().starts_with("Task join")
                          ? r.error().text()
                          : r.error().display());
    return system::ip_info_json(r.value());
}

HandlerResult get_real_ip(const Args& args) {
    system::Services& services = args.state().services();
    auto r = system::await_blocking([&]() -> AppResult<system::IpInfo> {
        // No port is passed, unlike in get_proxy_ip, so neither the core nor the settings are
        // consulted.
        auto found =
            system::lookup_real_ip(services.ip_lookup_config(), services.lookup_clock(), &services.lookups_stop());
        if (!found.ok()) return fail(AppError::runtime(found.error()));
        return std::move(found).value();
    });
    // The same choice between bare text and display form as in get_proxy_ip; keep the two in step
    // so both lookups report failures alike.
    if (!r.ok())
        return reject(r.error().kind() == AppError::Kind::Runtime && !r.error().text().starts_with("Task join")
                          ? r.error().text()
                          : r.error().display());
    return system::ip_info_json(r.value());
}

HandlerResult test_proxy_delay(const Args& args) {
    const auto config = args.state().services().ip_lookup_config();
    // Without a url from the page, the connectivity address of the lookup configuration is
    // measured.
    const std::string url = args.get_optional<std::string>("url").value_or(config.connectivity_url);
    auto r = system::await_blocking([&]() -> AppResult<std::int64_t> {
        // The port comes from the core's client alone; the settings and defaults that
        // local_proxy_port falls back on are not used for this test.
        const std::uint16_t port = system::running_mixed_port(args.state().core().current_api_client());
        auto ms = system::measure_proxy_delay(url, port, config, utils::real_clock());
        if (!ms.ok()) return fail(AppError::runtime(ms.error()));
        return ms.value();
    });
    if (!r.ok()) return reject(r.error().text());
    return ordered_json(r.value());
}

// ---- logs and the archive --------------------------------------------------------------------

HandlerResult copy_recent_logs(const Args& args) {
    // 200 lines are asked for when the page names no number.
    const std::uint64_t max_lines = args.get_optional<std::uint64_t>("maxLines").value_or(200);
    auto data = args.state().folders().data_dir();
    if (!data.ok()) return reject("获取日志目录失败: " + data.error().display());
    auto text = system::await_blocking([&]() -> AppResult<std::string> {
        // The same "logs" folder under the data directory is the log source of the archive export,
        // so a change of place has to be made in both.
        auto r = system::recent_log_lines(data.value() / "logs", max_lines);
        if (!r.ok()) return fail(AppError::runtime(r.error()));
        return std::move(r).value();
    });
    if (!text.ok()) return reject(text.error().text());
    return ordered_json(text.value());
}

// Both export commands end here, which is why it takes the state and the options and not an Args.
// The folders are settled first, and the first one that fails ends the export before any data is
// gathered.
HandlerResult export_archive(const state::AppState& state, const system::DiagnosticExportOptions& options) {
    const Folders folders = state.folders();
    auto data = folders.data_dir();
    if (!data.ok()) return reject(data.error().display());
    auto config = folders.config_dir();
    if (!config.ok()) return reject(config.error().display());
    auto folder = system::private_diagnostic_dir(system::temp_root());
    if (!folder.ok()) return reject(folder.error());
    system::DiagnosticSources sources;
    sources.log_dir = data.value() / "logs";
    sources.config_dir = config.value();
    sources.output_dir = folder.value();
    // The time is taken once and travels with the sources, so the builder can work from one fixed
    // moment.
    sources.now = std::chrono::system_clock::now();
    // Collected before the blocking step and whatever the options say; the builder receives the
    // options next to it. It is the same record that get_diagnostic_info answers with.
    sources.machine_record = diagnostic_info_json(state);
    auto built = system::await_blocking([&]() -> AppResult<system::DiagnosticExportResult> {
        auto r = system::build_diagnostic_archive(options, sources);
        if (!r.ok()) return fail(AppError::runtime(r.error()));
        return std::move(r).value();
    });
    if (!built.ok()) return reject(built.error().text());
    return system::export_result_json(built.value());
}

HandlerResult decrypt_file(const Args& args) {
    // Stays empty when the page gives no outputPath, and is passed on empty. The answer is the
    // path that the decryption returns, so the page learns the place in either case.
    std::optional<fs::path> output;
    if (auto out = args.get_optional<std::string>("outputPath")) output = fs::path(*out);
    const fs::path file = args.get<std::string>("filePath");
    const std::string password = args.get<std::string>("password");
    auto r = system::await_blocking([&]() -> AppResult<fs::path> {
        auto d = system::decrypt_diagnostic_file(file, password, output);
        if (!d.ok()) return fail(AppError::runtime(d.error()));
        return std::move(d).value();
    });
    if (!r.ok()) return reject(r.error().text());
    return ordered_json(r.value().string());
}

}  // namespace

// The record is built on the first call and lives until the program ends, so the returned
// reference stays valid; C++ makes that first initialization thread-safe. The strings are the JSON
// keys the page sees, so renaming a member is harmless while changing a string alters the answer.
const json::Record<ProxyStatus>& ProxyStatus::json_record() {
    static const json::Record<ProxyStatus> r{"ProxyStatus",
                                             {
                                                 json::field("systemProxyEnabled", &ProxyStatus::system_proxy_enabled),
                                                 json::field("tunEnabled", &ProxyStatus::tun_enabled),
                                                 json::field("mixedPort", &ProxyStatus::mixed_port),
                                                 json::field("httpPort", &ProxyStatus::http_port),
                                                 json::field("socksPort", &ProxyStatus::socks_port),
                                             }};
    return r;
}

// The nested system and proxyStatus values are listed like plain fields. coreVersion and uptime
// are optionals that hold a value only if the core was running.
const json::Record<DiagnosticInfo>& DiagnosticInfo::json_record() {
    static const json::Record<DiagnosticInfo> r{"DiagnosticInfo",
                                                {
                                                    json::field("system", &DiagnosticInfo::system),
                                                    json::field("proxyStatus", &DiagnosticInfo::proxy_status),
                                                    json::field("appVersion", &DiagnosticInfo::app_version),
                                                    json::field("coreVersion", &DiagnosticInfo::core_version),
                                                    json::field("uptime", &DiagnosticInfo::uptime),
                                                }};
    return r;
}

const json::Record<ElapsedTime>& ElapsedTime::json_record() {
    static const json::Record<ElapsedTime> r{"ElapsedTime",
                                             {
                                                 json::field("secs", &ElapsedTime::secs),
                                                 json::field("nanos", &ElapsedTime::nanos),
                                             }};
    return r;
}

ProxyStatus proxy_status(const state::AppState& state) {
    // The switch itself is asked, not the SystemProxyState published to listeners, so the answer
    // does not depend on an earlier publish.
    const bool switched_on = state.services().system_proxy().enabled();
    ProxyStatus status = state.app_config.read([&](const state::AppConfig& c) {
        // The values are matched to the fields by position, so a reordering of ProxyStatus must be
        // repeated here. The three ports have one type, and a mix-up would compile.
        return ProxyStatus{switched_on, state.services().tun().enabled(), c.mixed_port, c.http_port, c.socks_port};
    });
    // While our core runs, the ports it was started with: the page never shows a port nothing
    // serves (the start-up values name three ports while the core opens one mixed port).
    if (!state.core_ports.get().empty()) {
        const state::CoreListenPorts ports = state.core_listen_ports.get();
        // When both mixed and http are 0 the configured ports stay. Otherwise all three are
        // replaced together, zeros included: configured 7890, 7891 and 7892 with a core listening
        // on mixed 7890 alone gives 7890, 0 and 0.
        if (ports.mixed != 0 || ports.http != 0) {
            status.mixed_port = ports.mixed;
            status.http_port = ports.http;
            status.socks_port = ports.socks;
        }
    }
    return status;
}

ordered_json proxy_status_json(const state::AppState& state) { return json::to_ordered_json(proxy_status(state)); }

DiagnosticInfo diagnostic_info(const state::AppState& state) {
    // One snapshot serves the running check, the version and the uptime, so the three belong to
    // the same moment.
    const core::CoreStatus status = state.core().get_status();
    DiagnosticInfo info;
    info.system = system::collect_system_info();
    info.proxy_status = proxy_status(state);
    info.app_version = std::string(kAppVersion);
    // With the core stopped both optionals stay empty, which tells "not running" apart from an
    // uptime of 0.
    if (status.running) {
        info.core_version = status.version;
        info.uptime = status.uptime;
    }
    return info;
}

ordered_json diagnostic_info_json(const state::AppState& state) {
    return json::to_ordered_json(diagnostic_info(state));
}

// The export options are read by hand: every key may be left out, and the errors name the key.
template <>
struct ArgRecord<system::DiagnosticExportOptions> {
    // C++ requires this specialization to be declared before the first use that would instantiate
    // ArgRecord for the type, so it has to stay above system_rows.
    static std::string_view name() { return "DiagnosticExportOptions"; }
    static Result<system::DiagnosticExportOptions, std::string> read(const nlohmann::json& j) {
        return system::read_export_options(j);
    }
    // The page's type is written out by hand and is not derived from the C++ struct. A key added
    // to or dropped from the options has to be changed here too; "?" lets the page omit a key and
    // "| null" lets it send null.
    static utils::json::TsType ts_type() {
        return {
            "{ includeLogs?: boolean | null; includeConfig?: boolean | null; includeSystemInfo?: boolean | null; "
            "logDays?: number | null; password?: string | null }",
            {}};
    }
};

// Each key must match the string and type its handler reads: opt_u64("maxLines") pairs with
// get_optional<std::uint64_t>("maxLines") in copy_recent_logs. A state() entry carries no key, and
// handlers such as toggle_tun use args.state() without one. The order of the rows carries over
// into the page contract.
std::vector<CommandSpec> system_rows() {
    using namespace param;
    // Every row here runs as a task, since many of these handlers wait on the network, files or
    // the operating system.
    constexpr Mode T = Mode::Task;
    return {
        {"open_devtools", T, {}},
        {"test_proxy_delay", T, {opt_text("url")}},
        {"get_proxy_ip", T, {}},
        {"get_real_ip", T, {}},
        {"copy_recent_logs", T, {opt_u64("maxLines")}},
        {"decrypt_diagnostic_file", T, {text("filePath"), text("password"), opt_text("outputPath")}},
        {"export_diagnostic_archive", T, {state(), record_of<system::DiagnosticExportOptions>("options")}},
        {"export_diagnostic_logs", T, {state()}},
        {"get_diagnostic_info", T, {state()}},
        {"get_auto_launch", T, {state()}},
        {"set_auto_launch", T, {boolean("enabled")}},
        {"set_proxy_mode", T, {text("mode")}},
        {"get_proxy_mode", T, {}},
        {"toggle_tun_mode", T, {boolean("enable")}},
        {"get_tun_status", T, {}},
        {"disable_tun_mode", T, {}},
        {"enable_tun_mode", T, {}},
        {"get_proxy_status", T, {state()}},
        {"disable_system_proxy", T, {state()}},
        {"enable_system_proxy", T, {state()}},
        {"get_platform_info", T, {}},
        {"get_system_info", T, {}},
    };
}

void register_system_commands(CommandRegistry& registry) {
    // add_checked takes the handlers that return an Answer, whose failure is still an AppError;
    // add takes those that return a HandlerResult and have already turned their error into the
    // rejection.
    registry.add_checked("enable_system_proxy", enable_system_proxy);
    registry.add_checked("disable_system_proxy", disable_system_proxy);
    // The lambdas in this function adapt functions that take the state, or nothing, to the handler
    // signature.
    registry.add("get_proxy_status", [](const Args& args) -> HandlerResult { return proxy_status_json(args.state()); });

    registry.add_checked("enable_tun_mode", enable_tun_mode);
    registry.add("disable_tun_mode", disable_tun_mode);
    registry.add("get_tun_status", [](const Args& args) -> HandlerResult {
        return ordered_json(args.state().services().tun().enabled());
    });
    registry.add("toggle_tun_mode", toggle_tun);

    registry.add("set_proxy_mode", set_proxy_mode);
    registry.add("get_proxy_mode", get_proxy_mode);

    registry.add("get_auto_launch", get_auto_launch);
    registry.add("set_auto_launch", set_auto_launch);

    registry.add("get_platform_info", [](const Args&) -> HandlerResult { return system::platform_info_json(); });
    registry.add("get_system_info",
                 [](const Args&) -> HandlerResult { return system::system_info_json(system::collect_system_info()); });
    registry.add("open_devtools", open_devtools);

    registry.add("get_proxy_ip", get_proxy_ip);
    registry.add("get_real_ip", get_real_ip);
    registry.add("test_proxy_delay", test_proxy_delay);

    registry.add("copy_recent_logs", copy_recent_logs);
    registry.add("export_diagnostic_archive", [](const Args& args) {
        return export_archive(args.state(), args.get<system::DiagnosticExportOptions>("options"));
    });
    // Runs the full export with default options and then narrows the answer to the file's path. A
    // rejection is returned before the lookup of "filePath", as there is no value to index then.
    registry.add("export_diagnostic_logs", [](const Args& args) -> HandlerResult {
        auto r = export_archive(args.state(), system::DiagnosticExportOptions{});
        if (!r.ok()) return r;
        return ordered_json(r.value()["filePath"]);
    });
    registry.add("get_diagnostic_info",
                 [](const Args& args) -> HandlerResult { return diagnostic_info_json(args.state()); });
    registry.add("decrypt_diagnostic_file", decrypt_file);
}

void start_system_integration(state::AppState& app) {
    auto& proxy = app.services().system_proxy();
    // Done at start-up before the exit step is added, so a proxy left on by an earlier run is
    // dealt with separately from the one this run may switch on.
    proxy.repair_after_crash();
    // The step keeps its own copy of the services pointer and does not capture app. It calls
    // disable() directly, so no state is published during exit.
    app.exit_cleanup().add_step(ExitPhase::ClearSystemProxy, "clear system proxy", [services = app.services_ptr()] {
        auto cleared = services->system_proxy().disable();
        // A failure is only logged: no page request is waiting for an answer at this point.
        if (!cleared.ok()) TLOG_WARN(system::kProxyLogTarget, "Exit: " + cleared.error().display());
    });
}

}  // namespace tavrel::commands
