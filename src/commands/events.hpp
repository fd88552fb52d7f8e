#pragma once
// The live-event family's commands.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "utils/json.hpp"

namespace tavrel::commands {
class CommandRegistry;

// The page's event names by their camelCase keys, as get_event_names answers them.
struct EventNames {
    std::string connection_change = "connection-change";
    std::string core_status_change = "core-status-change";
    std::string error_occurred = "error-occurred";
    std::string log_message = "log-message";
    std::string traffic_update = "traffic-update";

    static const utils::json::Record<EventNames>& json_record();
};
nlohmann::ordered_json event_names();

void register_events_commands(CommandRegistry& registry);
}  // namespace tavrel::commands
