/*
 * Turns the remote configuration and the panel's settings into answers for the page. Each body
 * asks the api layer for a result, logs the cause of a failure and passes on only a short code;
 * answer() then makes a command result of it. Initialization has a fixed order: the chosen address
 * and the path from its configuration are needed to ask the panel for its settings, and both
 * sources are then merged into one record. The registered handlers supply the client, the
 * application's state file and the real clock.
 */
#include "commands/config_oss.hpp"

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "state/app_state.hpp"
#include "state/file.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::commands {

namespace json = utils::json;

namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsConfig;

// Takes the result by value so that either the error text or the JSON can be moved out instead of
// copied.
HandlerResult answer(Result<nlohmann::ordered_json, std::string> r) {
    if (!r.ok()) return reject(std::move(r).error());
    return std::move(r).value();
}

}  // namespace

// The member is `linux_` because GCC's GNU modes predefine `linux` as a macro; the JSON key is
// still plain "linux". It is the only field here marked to be left out when null.
const json::Record<OssVersionInfo>& OssVersionInfo::json_record() {
    static const json::Record<OssVersionInfo> r{"OssVersionInfo",
                                                {
                                                    json::field("windows", &OssVersionInfo::windows),
                                                    json::field("macos", &OssVersionInfo::macos),
                                                    json::field("android", &OssVersionInfo::android),
                                                    json::field("ios", &OssVersionInfo::ios),
                                                    json::field("linux", &OssVersionInfo::linux_).omitted_when_null(),
                                                }};
    return r;
}

const json::Record<OssInitResponse>& OssInitResponse::json_record() {
    static const json::Record<OssInitResponse> r{
        "OssInitResponse",
        {
            json::field("bestApi", &OssInitResponse::best_api),
            json::field("apiPath", &OssInitResponse::api_path),
            json::field("crispId", &OssInitResponse::crisp_id),
            json::field("inviteCode", &OssInitResponse::invite_code),
            json::field("isEmailVerify", &OssInitResponse::is_email_verify),
            json::field("isInviteForce", &OssInitResponse::is_invite_force),
            json::field("emailWhitelistSuffix", &OssInitResponse::email_whitelist_suffix),
            json::field("appDescription", &OssInitResponse::app_description),
            json::field("version", &OssInitResponse::version),
            json::field("download", &OssInitResponse::download),
            json::field("notes", &OssInitResponse::notes),
        }};
    return r;
}

// Combines both sources: address, path, contact, version, download and notes come from the remote
// configuration, while the email and invite settings and the description come from the panel.
OssInitResponse oss_init_response(const api::OssConfig& oss, const std::string& best_api, const api::V2bConfig& panel) {
    OssInitResponse out;
    out.best_api = best_api;
    out.api_path = oss.api_path;
    out.crisp_id = oss.crisp_id;
    out.invite_code = oss.invite_code;
    // The panel sends its flags as numbers; any value other than 0 counts as true.
    out.is_email_verify = panel.is_email_verify != 0;
    out.is_invite_force = panel.is_invite_force != 0;
    out.email_whitelist_suffix = panel.email_whitelist_suffix;
    out.app_description = panel.app_description;
    if (oss.version) {
        const auto& v = *oss.version;
        // Filled by position, so the order must follow the members of OssVersionInfo. They all
        // have the same type, and a swapped pair would compile and show the wrong platform's
        // version.
        out.version = OssVersionInfo{v.windows, v.macos, v.android, v.ios, v.linux_};
    }
    out.download = oss.download;
    out.notes = oss.notes;
    return out;
}

Result<nlohmann::ordered_json, std::string> init_oss_config(const api::OssClient& client, state::StateFile& state,
                                                            utils::Clock& clock) {
    TLOG_INFO(kTarget, "Initializing OSS config...");
    // A failure here returns at once, so the panel is not asked without a chosen address.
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
    // Only the log line gets the redacted address; the answer below carries it in full, since the
    // page needs it.
    TLOG_INFO(kTarget, fmt::format("OSS initialized, best_api: {}", utils::redact_url(best->best_api)));
    return json::to_ordered_json(oss_init_response(best->config, best->best_api, panel.value()));
}

Result<nlohmann::ordered_json, std::string> get_oss_config(const api::OssClient& client, state::StateFile& state,
                                                           utils::Clock& clock) {
    auto config = api::load_oss_config(client, state, clock);
    if (!config.ok()) {
        TLOG_ERROR(kTarget, fmt::format("OSS config fetch failed: {}", config.error().display()));
        return fail(std::string("E_OSS_FETCH"));
    }
    // Answers the loaded configuration as it is, without choosing an address or asking the panel.
    return json::to_ordered_json(config.value());
}

Result<nlohmann::ordered_json, std::string> clear_oss_cache(state::StateFile& state) {
    // The `api::` prefix matters: without it the call would resolve to this function and recurse
    // without end.
    if (auto cleared = api::clear_oss_cache(state); !cleared.ok()) {
        TLOG_ERROR(kTarget, fmt::format("OSS cache clear failed: {}", cleared.error().display()));
        return fail(std::string("E_OSS_CACHE"));
    }
    TLOG_INFO(kTarget, "OSS cache cleared");
    return nlohmann::ordered_json(nullptr);
}

void register_config_oss_commands(CommandRegistry& registry) {
    registry.add("init_oss_config", [](const Args& args) {
        const state::AppState& app = args.state();
        // The client is built anew for each call from the links held at that moment, so changed
        // links take effect on the next call. The temporary lives until the body has returned its
        // result.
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
