/*
 * Asks the core's controller for its configuration and picks single fields out of the JSON answer.
 * Fetching reports each kind of failure as an error, while the field readers take a parsed record
 * and turn a missing or mistyped field into nothing or false. running_mixed_port chains the two
 * and hides any failure behind the fallback port.
 */
#include "system/core_query.hpp"

#include "utils/http.hpp"
#include "utils/json_external.hpp"

namespace tavrel::system {

AppResult<nlohmann::json> fetch_core_configs(const core::CoreApiClient& client) {
    utils::HttpRequest request = client.authorized_request(utils::HttpMethod::Get, "/configs");
    request.proxy = utils::ProxyChoice::none();
    auto reply = utils::perform(request);
    if (!reply.ok()) return fail(AppError::http(reply.error().display()));
    if (!reply->success()) return fail(AppError::validation("config", reply->body));
    auto j = utils::json::parse_external(reply->body);
    if (!j.ok()) return fail(AppError::http("the configuration reply is not a JSON object: " + j.error()));
    if (!j->is_object()) return fail(AppError::http("the configuration reply is not a JSON object"));
    return std::move(j).value();
}

std::optional<std::uint16_t> mixed_port_of(const nlohmann::json& configs) {
    auto it = configs.find("mixed-port");
    // Strings, fractions and negative numbers are turned away here: 7890 passes, "7890" does not.
    if (it == configs.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto v = it->get<std::uint64_t>();
    // The range is checked before the cast, which would wrap 65536 to 0.
    if (v == 0 || v > 65535) return std::nullopt;  // 0: the core has no mixed listener
    return static_cast<std::uint16_t>(v);
}

bool tun_enabled_of(const nlohmann::json& configs) {
    auto tun = configs.find("tun");
    if (tun == configs.end() || !tun->is_object()) return false;
    auto enable = tun->find("enable");
    return enable != tun->end() && enable->is_boolean() && enable->get<bool>();
}

std::uint16_t running_mixed_port(const core::CoreApiClient& client) {
    auto configs = fetch_core_configs(client);
    if (!configs.ok()) return kFallbackMixedPort;
    return mixed_port_of(configs.value()).value_or(kFallbackMixedPort);
}

}  // namespace tavrel::system
