#pragma once
// The application shell's own commands: get_version, get_traffic_stats, get_connection_status.
#include <cstdint>

#include "utils/json.hpp"

namespace tavrel::commands {
class CommandRegistry;

// get_traffic_stats' answer: the running totals and speeds, in snake_case as the page has them.
struct TrafficStats {
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
    std::uint64_t upload_speed = 0;
    std::uint64_t download_speed = 0;

    bool operator==(const TrafficStats&) const = default;
    static const utils::json::Record<TrafficStats>& json_record();
};

void register_app_commands(CommandRegistry& registry);
}  // namespace tavrel::commands
