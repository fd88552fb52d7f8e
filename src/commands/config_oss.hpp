#pragma once
// The remote-configuration commands: init_oss_config (load the remote configuration, choose and
// store the fastest panel address, answer what the page shows), get_oss_config and
// clear_oss_cache. They reject with the short codes "E_OSS_INIT", "E_V2B_CONFIG", "E_OSS_FETCH"
// and "E_OSS_CACHE"; the cause goes to the log only.
//
// The bodies take the client, state record and clock they work on (tests hand in their own).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/oss.hpp"
#include "commands/table.hpp"
#include "utils/result.hpp"

namespace tavrel::commands {

class CommandRegistry;

// OssInitResponse: bestApi, apiPath, crispId, inviteCode, isEmailVerify, isInviteForce,
// emailWhitelistSuffix, appDescription, version, download, notes.
nlohmann::ordered_json oss_init_response(const api::OssConfig& oss, const std::string& best_api,
                                         const api::V2bConfig& panel);

Result<nlohmann::ordered_json, std::string> init_oss_config(const api::OssClient& client, state::StateFile& state,
                                                            utils::Clock& clock);
Result<nlohmann::ordered_json, std::string> get_oss_config(const api::OssClient& client, state::StateFile& state,
                                                           utils::Clock& clock);
Result<nlohmann::ordered_json, std::string> clear_oss_cache(state::StateFile& state);

// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> config_oss_rows();
void register_config_oss_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
