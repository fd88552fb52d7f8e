/*
 * Gives the page its commands for live events: starting, stopping, configuring and querying the
 * traffic and status emitters, switching notifications, and sending a single traffic or log event.
 * Apart from get_event_names, the handlers find their emitter in the application state of the
 * call's Args, so nothing is kept here between calls. Configuring replaces the emitter's stored
 * config and neither starts nor stops it. Commands with nothing to report answer JSON null, and a
 * failed single traffic reading becomes a rejection.
 */
#include "commands/events.hpp"

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "events/notification.hpp"
#include "events/status.hpp"
#include "events/traffic.hpp"
#include "state/app_state.hpp"

namespace tavrel::commands {

namespace {

using nlohmann::ordered_json;

// A success that carries JSON null; a failure goes through reject() instead, so the page can tell
// the two apart.
HandlerResult null_result() { return ordered_json(nullptr); }

// Configured values are stored as given, unchecked and unlogged (the secret never reaches a log).
HandlerResult configure_traffic(const Args& args) {
    // Starts from a copy of the current config, so an argument left out keeps its stored value:
    // sending only intervalMs = 500 changes the interval and leaves address and secret as they
    // were.
    events::EmitterConfig config = args.state().traffic_events().config();
    if (auto interval = args.get_optional<std::uint64_t>("intervalMs")) config.interval_ms = *interval;
    if (auto url = args.get_optional<std::string>("apiBaseUrl")) config.api_base_url = *url;
    if (auto secret = args.get_optional<std::string>("apiSecret")) config.api_secret = *secret;
    args.state().traffic_events().set_config(std::move(config));
    return null_result();
}

HandlerResult configure_status(const Args& args) {
    // Starts from a new config, unlike the traffic command: an argument left out is reset, not
    // kept. Sending only intervalMs = 500 after an earlier call with an address drops that address
    // and its secret.
    events::EmitterConfig config;
    config.interval_ms = args.get_optional<std::uint64_t>("intervalMs").value_or(events::kStatusIntervalMs);
    // Without an address the emitter follows the running core's controller.
    config.api_base_url = args.get_optional<std::string>("apiBaseUrl");
    config.api_secret = args.get_optional<std::string>("apiSecret");
    args.state().status_events().set_config(std::move(config));
    return null_result();
}

}  // namespace

const utils::json::Record<EventNames>& EventNames::json_record() {
    namespace json = utils::json;
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. A new member of EventNames needs its own entry here, under the key the page
    // reads.
    static const json::Record<EventNames> r{"EventNames",
                                            {
                                                json::field("connectionChange", &EventNames::connection_change),
                                                json::field("coreStatusChange", &EventNames::core_status_change),
                                                json::field("errorOccurred", &EventNames::error_occurred),
                                                json::field("logMessage", &EventNames::log_message),
                                                json::field("trafficUpdate", &EventNames::traffic_update),
                                            }};
    return r;
}

// The names are the member defaults of EventNames, so a default-made record is the whole answer:
// connectionChange gives "connection-change".
nlohmann::ordered_json event_names() { return utils::json::to_ordered_json(EventNames{}); }

void register_events_commands(CommandRegistry& registry) {
    registry.add_inline("get_event_names", [] { return event_names(); });

    registry.add("start_traffic_events", [](const Args& args) {
        events::start_traffic_emitter(args.state().traffic_events());
        return null_result();
    });
    registry.add("stop_traffic_events", [](const Args& args) {
        events::stop_traffic_emitter(args.state().traffic_events());
        return null_result();
    });
    registry.add("get_traffic_events_status", [](const Args& args) -> HandlerResult {
        return ordered_json(args.state().traffic_events().running());
    });
    registry.add("configure_traffic_events", configure_traffic);
    // The payload that emit_once returns is also the command's answer; on failure its error
    // becomes the rejection.
    registry.add("emit_traffic_once", [](const Args& args) -> HandlerResult {
        auto payload = args.state().traffic_events().emit_once();
        if (!payload.ok()) return reject(payload.error());
        return events::to_json(payload.value());
    });

    registry.add("start_status_events", [](const Args& args) {
        events::start_status_emitter(args.state().status_events());
        return null_result();
    });
    registry.add("stop_status_events", [](const Args& args) {
        events::stop_status_emitter(args.state().status_events());
        return null_result();
    });
    registry.add("get_status_events_status", [](const Args& args) -> HandlerResult {
        return ordered_json(args.state().status_events().running());
    });
    registry.add("configure_status_events", configure_status);

    registry.add("start_notification_events", [](const Args& args) {
        args.state().notifications().start();
        return null_result();
    });
    registry.add("stop_notification_events", [](const Args& args) {
        args.state().notifications().stop();
        return null_result();
    });
    // The same three calls as the single start commands, made one after the other; stop_all_events
    // keeps this order too.
    registry.add("start_all_events", [](const Args& args) {
        events::start_traffic_emitter(args.state().traffic_events());
        events::start_status_emitter(args.state().status_events());
        args.state().notifications().start();
        return null_result();
    });
    registry.add("stop_all_events", [](const Args& args) {
        events::stop_traffic_emitter(args.state().traffic_events());
        events::stop_status_emitter(args.state().status_events());
        args.state().notifications().stop();
        return null_result();
    });
    // Both arguments are read with get, not get_optional: neither has a fallback here.
    registry.add("emit_log", [](const Args& args) {
        args.state().notifications().emit_log(args.get<std::string>("level"), args.get<std::string>("message"));
        return null_result();
    });
}

}  // namespace tavrel::commands
