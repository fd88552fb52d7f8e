#pragma once
// The in-app browser's page commands: open and close the window, navigate and run scripts in it,
// its status, configuration, sessions and data clearing, and the proxy reachability checks.
#include <vector>

#include "commands/table.hpp"

namespace tavrel::commands {
class CommandRegistry;
// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> browser_rows();
void register_browser_commands(CommandRegistry& registry);
}  // namespace tavrel::commands
