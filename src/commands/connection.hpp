#pragma once
// The connection family's commands: the core's open connections as the page's flat records,
// filtered or summed up, and closing one, all, or every connection to one host.
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/table.hpp"
#include "core/api.hpp"

namespace tavrel::commands {
class CommandRegistry;

// The page's record of one connection (speeds always 0: live speeds come with the traffic events).
nlohmann::ordered_json connection_info(const core::Connection& connection);

// The filters, each keeping the snapshot's order.
bool connection_uses_proxy(const core::Connection& c, std::string_view proxy);   // a chain contains it
bool connection_matches_host(const core::Connection& c, std::string_view host);  // without regard to case
bool connection_matches_rule(const core::Connection& c, std::string_view rule);  // rule or payload contains it

// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> connection_rows();
void register_connection_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
