/*
 * Downloads the account's subscription, stores it and brings the running core up to date, and
 * offers the page commands that locate, read and delete the stored file.
 * fetch_and_save_subscription runs in a fixed order: fetch the account record, download from its
 * address, check the body, write the file, rebuild the runtime configuration, reload the core.
 * Everything before the write can fail without touching the stored file. After the write, a failed
 * rebuild or a reload the core rejects is only logged, because the new subscription is already in
 * place.
 */
#include "commands/subscription.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "api/session.hpp"
#include "app_info.hpp"
#include "auth/encrypted_storage.hpp"
#include "commands/declare.hpp"
#include "commands/panel_frame.hpp"
#include "commands/registry.hpp"
#include "config/config_files_lock.hpp"
#include "config/mihomo.hpp"
#include "config/runtime_config.hpp"
#include "core/api.hpp"
#include "core/manager.hpp"
#include "paths.hpp"
#include "state/app_state.hpp"
#include "utils/http.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"
#include "utils/yaml.hpp"

namespace tavrel::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsAuth;
// Applied separately to the account request and to the download, so the two together can take
// longer than 30 seconds.
constexpr auto kDownloadLimit = std::chrono::seconds(30);

bool http_or_https(std::string_view url) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        // Adding 32 turns an ASCII capital into its small letter ('A' is 65, 'a' is 97). Other
        // bytes stay as they are, and the locale plays no part.
        for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return out;
    };
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string scheme = lower(url.substr(0, colon));
    return (scheme == "http" || scheme == "https") && url.substr(colon).starts_with("://");
}

// Gives text such as "404 Not Found". A code without a known phrase still shows its number,
// followed by a placeholder.
std::string status_with_reason(long status) {
    auto phrase = utils::http_reason_phrase(static_cast<int>(status));
    return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

// Asks a running core to load the rebuilt runtime.yaml; failures are logged, not answered.
Status<std::string> reload_running_core(const core::CoreManager& core, const Folders& folders) {
    // With no core running there is nothing to reload, and that counts as success.
    if (!core.get_status().running) return Unit{};
    TLOG_INFO(kTarget, "Core is running, reloading config with new subscription...");
    auto data = folders.data_dir();
    // The one failure returned to the caller: without the data folder the path of the runtime file
    // cannot be formed.
    if (!data.ok()) return fail("Failed to get data dir: " + data.error().display());
    const fs::path runtime = data.value() / config::kRuntimeConfigFile;
    auto reloaded = core::reload_core_config(core.current_api_client(), runtime.string(), true);
    if (reloaded.ok()) {
        TLOG_INFO(kTarget, "Config reloaded successfully with new subscription");
    } else {
        TLOG_WARN(kTarget, "Failed to reload config after subscription update: " + reloaded.error().display());
    }
    return Unit{};
}

}  // namespace

std::string subscription_user_agent() {
    // 23 bytes: the product, its version, and the panel's word for the core's own format.
    std::string agent;
    for (std::string_view part :
         {tavrel::kProductName, std::string_view("/"), tavrel::kAppVersion, std::string_view(" meta/v1.19")})
        agent += part;
    return agent;
}

// Goes from the cheapest test to the most specific one, so each kind of bad body gets its own
// explanation. The result is a reason, which means an empty string stands for success.
std::string check_subscription_body(std::string_view body) {
    // Tested before parsing, so that a body of nothing but spaces and line breaks is reported as
    // an account without a plan and not as a malformed file.
    const bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (blank) return "当前账户没有有效的订阅（套餐未购买或已过期），请先购买或续费套餐";
    auto parsed = utils::yaml::parse(body, config::subscription_parse_options());
    if (!parsed.ok()) return "订阅内容不是有效的配置文件: " + parsed.error().describe();
    const utils::yaml::Node& doc = parsed.value();
    // A plain sentence or a list can be valid YAML too, and find() below is meant for a mapping,
    // so other kinds of document stop here.
    if (!doc.is_mapping()) return "订阅内容不是有效的配置文件: 缺少 proxies 或 proxy-providers";
    const auto* proxies = doc.find("proxies");
    const auto* providers = doc.find("proxy-providers");
    // One of the two is enough, but its kind matters: `proxies` must be a list and
    // `proxy-providers` a mapping. A bare "proxies:" reads as null and does not count, whereas an
    // empty list does.
    if ((proxies != nullptr && proxies->is_sequence()) || (providers != nullptr && providers->is_mapping())) return {};
    return "订阅内容不是有效的配置文件: 缺少 proxies 或 proxy-providers";
}

Result<api::User, std::string> fetch_and_save_subscription(const state::AppState& app) {
    TLOG_INFO(kTarget, "Fetching subscription...");
    api::PanelState& panel = app.panel();
    auto call = account_call(panel, kDownloadLimit);
    if (!call.ok()) return fail(std::move(call).error());
    // The account reply passes through the expired-session handling, which the shop commands leave
    // out.
    auto user = api::handle_token_expired(panel, api::fetch_subscribe(call->client, call->creds.auth_data));
    if (!user.ok()) return user;
    // A missing address and an empty one are the same to the user, and neither can be downloaded.
    if (!user->subscribe_url || user->subscribe_url->empty()) return fail(std::string("订阅链接不可用"));
    const std::string& url = *user->subscribe_url;
    // The address comes from the panel: only the web's two schemes are fetched (curl holds every
    // redirect to the same two).
    if (!http_or_https(url)) return fail(std::string("下载订阅失败: 订阅地址只能是 http 或 https 地址"));

    utils::HttpRequest request = utils::HttpRequest::get(url);
    request.timeout = kDownloadLimit;
    request.user_agent = subscription_user_agent();
    request.header("Accept", "*/*");
    // This request chooses its proxy from the environment settings.
    request.proxy = utils::ProxyChoice::environment();
    // Rejects a request that cannot be made before any connection is tried, under a different text
    // from a failed download.
    if (auto refused = utils::check_request(request)) return fail("创建 HTTP 客户端失败: " + *refused);
    utils::HttpResult sent = utils::run_blocking([&] { return utils::perform(request); });
    if (!sent.ok()) return fail("下载订阅失败: " + sent.error().display());
    if (!sent->success()) return fail("下载订阅失败: HTTP " + status_with_reason(sent->status));

    // Bytes that are not valid UTF-8 are replaced first, so the text that gets checked is exactly
    // the text that gets stored.
    std::string text = utils::utf8_lossy(sent->body);
    // Has to come before the write: a rejected body returns here and the previous file stays
    // usable.
    if (std::string why = check_subscription_body(text); !why.empty()) {
        // The size is that of the raw body as received, not of the converted text, and the reason
        // is clipped to keep the log line short.
        TLOG_WARN(kTarget, fmt::format("Subscription download not stored ({} bytes): {}", sent->body.size(),
                                       utils::clip_text(why, 200)));
        return fail(std::move(why));
    }

    const Folders folders = app.folders();
    const fs::path path = auth::subscription_file_path(folders);
    auto stored = utils::run_blocking([&]() -> Result<Unit, std::string> {
        std::error_code ec;
        // A folder that already exists is not an error. The error_code form reports failure
        // through `ec` instead of throwing.
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(AppError::runtime("创建目录失败: " + ec.message()).display());
        if (auto written = auth::write_subscription_file(app.config_files(), path, text); !written.ok())
            return fail(AppError::runtime("保存订阅失败: " + written.error()).display());
        return Unit{};
    });
    if (!stored.ok()) return fail(std::move(stored).error());
    TLOG_DEBUG(kTarget, "Subscription saved to: " + path.string());

    // Read before the rebuild and passed into it, so the new configuration can keep the ports the
    // core is already using.
    const std::vector<std::uint16_t> held = app.core_ports.get();
    auto built = utils::run_blocking(
        [&] { return config::generate_runtime_config(app.settings(), app.config_files(), folders, held); });
    // Not returned as a failure, since the download itself succeeded; the reload below is still
    // attempted.
    if (!built.ok())
        TLOG_WARN(kTarget, "Failed to generate runtime config after subscription update: " + built.error());
    if (auto reloaded = reload_running_core(app.core(), folders); !reloaded.ok())
        return fail(std::move(reloaded).error());
    // The account record fetched at the start is the command's answer, not anything read from the
    // downloaded file.
    return user;
}

// Only the download declares the structured error form; the file commands keep the row's default.
// The names must match those registered below.
std::vector<CommandSpec> subscription_rows() {
    constexpr Mode T = Mode::Task;
    return {
        returns<std::string>({"get_subscription_path", T, {}}),
        returns<void>({"delete_subscription_file", T, {}}),
        returns<bool>({"check_subscription_exists", T, {}}),
        returns<std::optional<std::string>>({"load_subscription", T, {}}),
        // The account request's failures reach the page as CommandError JSON.
        returns<api::User>({"fetch_and_save_subscription", T, {}, ErrorForm::Structured}),
    };
}

void register_subscription_commands(CommandRegistry& registry) {
    registry.add_checked("fetch_and_save_subscription", [](const Args& args) {
        return answer_record(guarded_call([&] { return fetch_and_save_subscription(args.state()); }));
    });
    registry.add_checked("get_subscription_path", [](const Args& args) {
        return guarded_answer([&]() -> Answer {
            return nlohmann::ordered_json(auth::subscription_file_path(args.state().folders()).string());
        });
    });
    registry.add_checked("check_subscription_exists", [](const Args& args) {
        return guarded_answer([&]() -> Answer {
            std::error_code ec;
            // The existence test runs first and fills `ec`, then `!ec` turns a lookup error into
            // false, so the page gets a plain yes or no.
            return nlohmann::ordered_json(fs::exists(auth::subscription_file_path(args.state().folders()), ec) && !ec);
        });
    });
    registry.add_checked("load_subscription", [](const Args& args) {
        return guarded_answer([&]() -> Answer {
            auto text = utils::run_blocking(
                [&] { return auth::read_subscription_file(args.state().config_files(), args.state().folders()); });
            if (!text.ok()) return fail(Rejection::own_text(text.error().display()));
            // No stored file is a valid state and answers null, which the page can tell apart from
            // a file with empty text.
            return text.value() ? nlohmann::ordered_json(*text.value()) : nlohmann::ordered_json(nullptr);
        });
    });
    registry.add_checked("delete_subscription_file", [](const Args& args) {
        return guarded_answer([&]() -> Answer {
            const fs::path path = auth::subscription_file_path(args.state().folders());
            auto removed = utils::run_blocking([&]() -> Status<std::string> {
                // Held over both the test and the removal, so a subscription write under the same
                // lock cannot fall between them.
                config::ConfigFilesLock held(args.state().config_files());
                std::error_code ec;
                // Deleting a file that is not there succeeds, so the command can be repeated.
                if (!fs::exists(path, ec)) return Unit{};
                // remove() also returns false when the file has just vanished, with `ec` clear;
                // only a false with `ec` set is a failure.
                if (!fs::remove(path, ec) && ec) return fail(ec.message());
                return Unit{};
            });
            // Sent as an AppError and not as own text, so the command's declared form decides how
            // the page sees it.
            if (!removed.ok()) return fail(AppError::runtime("删除订阅失败: " + removed.error()));
            return nlohmann::ordered_json(nullptr);
        });
    });
}

}  // namespace tavrel::commands
