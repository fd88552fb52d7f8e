#include "commands/app.hpp"

#include "app_info.hpp"
#include "commands/declare.hpp"
#include "commands/registry.hpp"
#include "state/app_state.hpp"

namespace tavrel::commands {

std::vector<CommandSpec> app_rows() {
    using namespace param;
    constexpr Mode I = Mode::Inline;
    constexpr Mode T = Mode::Task;
    return {
        {"get_version", I, {}},
        {"get_traffic_stats", T, {state()}},
        {"get_connection_status", T, {state()}},
    };
}

void register_app_commands(CommandRegistry& registry) {
    registry.add_inline("get_version", [] { return nlohmann::ordered_json(std::string(kAppVersion)); });

    registry.add("get_traffic_stats", [](const Args& args) -> HandlerResult {
        const state::TrafficCounters t = args.state().traffic.get();
        nlohmann::ordered_json out;
        out["upload"] = t.upload;
        out["download"] = t.download;
        out["upload_speed"] = t.upload_speed;
        out["download_speed"] = t.download_speed;
        return out;
    });

    registry.add("get_connection_status",
                 [](const Args& args) -> HandlerResult { return nlohmann::ordered_json(args.state().is_connected()); });
}

}  // namespace tavrel::commands
