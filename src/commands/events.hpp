#pragma once
// The live-event family's commands.
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/table.hpp"

namespace tavrel::commands {
class CommandRegistry;

// The page's event names by their camelCase keys, as get_event_names answers them.
nlohmann::ordered_json event_names();

// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> events_rows();
void register_events_commands(CommandRegistry& registry);
}  // namespace tavrel::commands
