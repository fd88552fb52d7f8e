#pragma once
// The application shell's own commands: get_version, get_traffic_stats, get_connection_status.
namespace tavrel::commands {
class CommandRegistry;
void register_app_commands(CommandRegistry& registry);
}  // namespace tavrel::commands
