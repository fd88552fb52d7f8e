#pragma once
// The in-app browser's page commands: open and close the window, navigate and run scripts in it,
// its status, configuration, sessions and data clearing, and the proxy reachability checks.
namespace tavrel::commands {
class CommandRegistry;
void register_browser_commands(CommandRegistry& registry);
}  // namespace tavrel::commands
