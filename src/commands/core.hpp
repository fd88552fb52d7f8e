#pragma once
// The proxy core's commands: start, stop and restart, status, liveness and version, configuration
// reloads, the fastest node and the configuration text for the mobile VPN service.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/table.hpp"
#include "core/api.hpp"
#include "ports.hpp"
#include "utils/json.hpp"

namespace tavrel::utils::yaml {
class Node;
}

namespace tavrel::state {
struct CoreListenPorts;
}

namespace tavrel::commands {
class CommandRegistry;

// Where and how to reach the controller of a configuration file.
struct ControllerEndpoint {
    std::uint16_t port = kDefaultControllerPort;
    std::optional<std::string> secret;  // absent when the file sets none (or an empty one)

    bool operator==(const ControllerEndpoint&) const = default;
};

// The port after the last ":" of the file's `external-controller` text (9090 whenever that cannot
// be read) and its `secret`. Never fails.
ControllerEndpoint read_controller_endpoint(const std::filesystem::path& config);
ControllerEndpoint controller_endpoint_of(std::string_view yaml_text);
std::uint16_t read_controller_port(const std::filesystem::path& config);

// The local ports a configuration has its core listen on: the inbound ports, the controller and
// the DNS listener, as far as the text names them.
std::vector<std::uint16_t> core_ports_of(std::string_view yaml_text);
// The proxy ports a configuration opens, by kind; nothing when it names none (or does not read).
std::optional<state::CoreListenPorts> listen_ports_of(std::string_view yaml_text);

// Gives a configuration's top-level mapping a usable DNS section (see get_config_content).
void apply_vpn_dns(utils::yaml::Node& root);

// The url-test groups get_fastest_node looks for, in order.
const std::vector<std::string>& fastest_node_groups();

// get_fastest_node's answer (null when no group has a choice).
struct FastestNode {
    std::string name;
    std::optional<std::uint32_t> delay;
    std::string group;

    bool operator==(const FastestNode&) const = default;
    static const utils::json::Record<FastestNode>& json_record();
};
// Asks the controller for each group of fastest_node_groups() in turn; the first url-test group
// with a current member gives the answer.
std::optional<FastestNode> find_fastest_node(const core::CoreApiClient& client);
nlohmann::ordered_json fastest_node_json(const std::optional<FastestNode>& node);

// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> core_rows();
void register_core_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
