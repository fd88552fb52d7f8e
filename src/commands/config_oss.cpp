#include "commands/config_oss.hpp"

#include <fmt/format.h>

#include "commands/declare.hpp"
#include "commands/registry.hpp"
#include "state/app_state.hpp"
#include "state/file.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::commands {

namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsConfig;

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

HandlerResult answer(Result<nlohmann::ordered_json, std::string> r) {
    if (!r.ok()) return reject(std::move(r).error());
    return std::move(r).value();
}

}  // namespace

nlohmann::ordered_json oss_init_response(const api::OssConfig& oss, const std::string& best_api,
                                         const api::V2bConfig& panel) {
    nlohmann::ordered_json version = nullptr;
    if (oss.version) {
        version = nlohmann::ordered_json{{"windows", text_or_null(oss.version->windows)},
                                         {"macos", text_or_null(oss.version->macos)},
                                         {"android", text_or_null(oss.version->android)},
                                         {"ios", text_or_null(oss.version->ios)}};
        // Only a copy that names a Linux build offers one; the page prompts on nothing else here.
        if (oss.version->linux_) version["linux"] = *oss.version->linux_;
    }
    return nlohmann::ordered_json{
        {"bestApi", best_api},
        {"apiPath", oss.api_path},
        {"crispId", text_or_null(oss.crisp_id)},
        {"inviteCode", text_or_null(oss.invite_code)},
        {"isEmailVerify", panel.is_email_verify != 0},
        {"isInviteForce", panel.is_invite_force != 0},
        {"emailWhitelistSuffix", panel.email_whitelist_suffix},
        {"appDescription", text_or_null(panel.app_description)},
        {"version", version},
        {"download", text_or_null(oss.download)},
        {"notes", text_or_null(oss.notes)},
    };
}

Result<nlohmann::ordered_json, std::string> init_oss_config(const api::OssClient& client, state::StateFile& state,
                                                            utils::Clock& clock) {
    TLOG_INFO(kTarget, "Initializing OSS config...");
    auto best = api::select_best_api(client, state, clock);
    if (!best.ok()) {
        TLOG_ERROR(kTarget, fmt::format("OSS init failed: {}", best.error().display()));
        return fail(std::string("E_OSS_INIT"));
    }
    auto panel = api::fetch_v2b_config(client, best->best_api, best->config.api_path);
    if (!panel.ok()) {
        TLOG_ERROR(kTarget, fmt::format("V2B config failed: {}", panel.error().display()));
        return fail(std::string("E_V2B_CONFIG"));
    }
    TLOG_INFO(kTarget, fmt::format("OSS initialized, best_api: {}", utils::redact_url(best->best_api)));
    return oss_init_response(best->config, best->best_api, panel.value());
}

Result<nlohmann::ordered_json, std::string> get_oss_config(const api::OssClient& client, state::StateFile& state,
                                                           utils::Clock& clock) {
    auto config = api::load_oss_config(client, state, clock);
    if (!config.ok()) {
        TLOG_ERROR(kTarget, fmt::format("OSS config fetch failed: {}", config.error().display()));
        return fail(std::string("E_OSS_FETCH"));
    }
    return utils::json::to_ordered_json(config.value());
}

Result<nlohmann::ordered_json, std::string> clear_oss_cache(state::StateFile& state) {
    if (auto cleared = api::clear_oss_cache(state); !cleared.ok()) {
        TLOG_ERROR(kTarget, fmt::format("OSS cache clear failed: {}", cleared.error().display()));
        return fail(std::string("E_OSS_CACHE"));
    }
    TLOG_INFO(kTarget, "OSS cache cleared");
    return nlohmann::ordered_json(nullptr);
}

std::vector<CommandSpec> config_oss_rows() {
    using namespace param;
    constexpr Mode T = Mode::Task;
    return {
        {"clear_oss_cache", T, {}},
        {"get_oss_config", T, {}},
        {"init_oss_config", T, {}},
    };
}

void register_config_oss_commands(CommandRegistry& registry) {
    registry.add("init_oss_config", [](const Args& args) {
        const state::AppState& app = args.state();
        return answer(
            init_oss_config(api::build_oss_client(app.oss_links.get()), app.state_file(), utils::real_clock()));
    });
    registry.add("get_oss_config", [](const Args& args) {
        const state::AppState& app = args.state();
        return answer(
            get_oss_config(api::build_oss_client(app.oss_links.get()), app.state_file(), utils::real_clock()));
    });
    registry.add("clear_oss_cache",
                 [](const Args& args) { return answer(clear_oss_cache(args.state().state_file())); });
}

}  // namespace tavrel::commands
