#pragma once
// What the system integration reads of the running core's configuration (GET /configs): its
// mixed port, its mode and whether its TUN device is on.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/api.hpp"
#include "error.hpp"

namespace tavrel::system {

// The port the proxy falls back to when the core cannot say.
inline constexpr std::uint16_t kFallbackMixedPort = 7890;

// The controller's configuration record: E4003 when no answer comes or it is not a JSON object,
// E5002 ("config", body) for a status outside 200-299.
AppResult<nlohmann::json> fetch_core_configs(const core::CoreApiClient& client);

// "mixed-port" of the running core; kFallbackMixedPort when it cannot be read or is absent.
std::uint16_t running_mixed_port(const core::CoreApiClient& client);

// The "mixed-port" field of a configuration record, when it is a 16-bit port.
std::optional<std::uint16_t> mixed_port_of(const nlohmann::json& configs);
// "tun"."enable" of a configuration record; false when absent.
bool tun_enabled_of(const nlohmann::json& configs);

}  // namespace tavrel::system
