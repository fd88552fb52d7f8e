#pragma once
// The live-event family's commands.
#include <nlohmann/json_fwd.hpp>

namespace tavrel::commands {
class CommandRegistry;

// The page's event names by their camelCase keys, as get_event_names answers them.
nlohmann::ordered_json event_names();

void register_events_commands(CommandRegistry& registry);
}  // namespace tavrel::commands
