#include "commands/events.hpp"

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"

namespace tavrel::commands {

nlohmann::ordered_json event_names() {
    nlohmann::ordered_json names;
    names["connectionChange"] = "connection-change";
    names["coreStatusChange"] = "core-status-change";
    names["errorOccurred"] = "error-occurred";
    names["logMessage"] = "log-message";
    names["trafficUpdate"] = "traffic-update";
    return names;
}

void register_events_commands(CommandRegistry& registry) {
    registry.add_inline("get_event_names", [] { return event_names(); });
}

}  // namespace tavrel::commands
