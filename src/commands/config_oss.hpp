#pragma once
// The remote-configuration commands: init_oss_config (load the remote configuration, choose and
// store the fastest panel address, answer what the page shows), get_oss_config and
// clear_oss_cache. They reject with the short codes "E_OSS_INIT", "E_V2B_CONFIG", "E_OSS_FETCH"
// and "E_OSS_CACHE"; the cause goes to the log only.
//
// The bodies take the client, state record and clock they work on (tests hand in their own).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/oss.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace tavrel::commands {

class CommandRegistry;

// The published versions as the page reads them. Only a copy that names a Linux build offers one:
// `linux` is left out otherwise, and the page prompts on nothing else here.
struct OssVersionInfo {
    std::optional<std::string> windows, macos, android, ios;
    std::optional<std::string> linux_;

    bool operator==(const OssVersionInfo&) const = default;
    static const utils::json::Record<OssVersionInfo>& json_record();
};

// init_oss_config's answer.
struct OssInitResponse {
    std::string best_api;
    std::string api_path;
    std::optional<std::string> crisp_id;
    std::optional<std::string> invite_code;
    bool is_email_verify = false;
    bool is_invite_force = false;
    std::vector<std::string> email_whitelist_suffix;
    std::optional<std::string> app_description;
    std::optional<OssVersionInfo> version;
    std::optional<std::string> download;
    std::optional<std::string> notes;

    bool operator==(const OssInitResponse&) const = default;
    static const utils::json::Record<OssInitResponse>& json_record();
};

OssInitResponse oss_init_response(const api::OssConfig& oss, const std::string& best_api, const api::V2bConfig& panel);

Result<nlohmann::ordered_json, std::string> init_oss_config(const api::OssClient& client, state::StateFile& state,
                                                            utils::Clock& clock);
Result<nlohmann::ordered_json, std::string> get_oss_config(const api::OssClient& client, state::StateFile& state,
                                                           utils::Clock& clock);
Result<nlohmann::ordered_json, std::string> clear_oss_cache(state::StateFile& state);

void register_config_oss_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
