#pragma once
// The application shell's own commands: get_version, get_traffic_stats, get_connection_status.
#include <vector>

#include "commands/table.hpp"

namespace tavrel::commands {
class CommandRegistry;
// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> app_rows();
void register_app_commands(CommandRegistry& registry);
}  // namespace tavrel::commands
