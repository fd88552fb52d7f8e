/*
 * Registers the commands that report the version, the traffic counters and the connection status.
 * The last two read the shared state anew on each call, and the counters pass through a record
 * that names their JSON fields.
 */
#include "commands/app.hpp"

#include "app_info.hpp"
#include "commands/registry.hpp"
#include "state/app_state.hpp"

namespace tavrel::commands {

const utils::json::Record<TrafficStats>& TrafficStats::json_record() {
    namespace json = utils::json;
    // Built on the first call and shared afterwards; the language makes that first initialisation
    // thread-safe.
    static const json::Record<TrafficStats> r{"TrafficStats",
                                              {
                                                  json::field("upload", &TrafficStats::upload),
                                                  json::field("download", &TrafficStats::download),
                                                  json::field("upload_speed", &TrafficStats::upload_speed),
                                                  json::field("download_speed", &TrafficStats::download_speed),
                                              }};
    return r;
}

void register_app_commands(CommandRegistry& registry) {
    registry.add_inline("get_version", [] { return nlohmann::ordered_json(std::string(kAppVersion)); });

    registry.add("get_traffic_stats", [](const Args& args) -> HandlerResult {
        // One read into a local copy, so the four numbers are taken together. They are then passed
        // by position and must keep the order of the TrafficStats members.
        const state::TrafficCounters t = args.state().traffic.get();
        return utils::json::to_ordered_json(TrafficStats{t.upload, t.download, t.upload_speed, t.download_speed});
    });

    registry.add("get_connection_status",
                 [](const Args& args) -> HandlerResult { return nlohmann::ordered_json(args.state().is_connected()); });
}

}  // namespace tavrel::commands
