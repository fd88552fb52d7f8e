#pragma once
// The connection family's commands: the core's open connections as the page's flat records,
// filtered or summed up, and closing one, all, or every connection to one host.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api.hpp"
#include "utils/json.hpp"

namespace tavrel::commands {
class CommandRegistry;

// The page's record of one connection (speeds always 0: live speeds come with the traffic events).
struct ConnectionInfo {
    std::string id;
    std::string host;
    std::string destination_ip;
    std::string destination_port;
    std::string source_ip;
    std::string source_port;
    std::string network;
    std::string conn_type;
    std::string rule;
    std::string rule_payload;
    std::vector<std::string> chains;
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
    std::int32_t upload_speed = 0;
    std::int32_t download_speed = 0;
    std::string start;
    std::optional<std::string> process_path;
    std::string dns_mode;

    bool operator==(const ConnectionInfo&) const = default;
    static const utils::json::Record<ConnectionInfo>& json_record();
};
ConnectionInfo connection_info(const core::Connection& connection);

// get_connections' answer: the open connections with the core's running totals.
struct ConnectionsReply {
    std::vector<ConnectionInfo> connections;
    std::uint64_t upload_total = 0;
    std::uint64_t download_total = 0;
    std::optional<std::uint64_t> memory;
    std::size_t count = 0;

    bool operator==(const ConnectionsReply&) const = default;
    static const utils::json::Record<ConnectionsReply>& json_record();
};

// get_connection_stats' answer.
struct ConnectionStats {
    std::size_t active_count = 0;
    std::uint64_t upload_total = 0;
    std::uint64_t download_total = 0;
    std::optional<std::uint64_t> memory;

    bool operator==(const ConnectionStats&) const = default;
    static const utils::json::Record<ConnectionStats>& json_record();
};

// The filters, each keeping the snapshot's order.
bool connection_uses_proxy(const core::Connection& c, std::string_view proxy);   // a chain contains it
bool connection_matches_host(const core::Connection& c, std::string_view host);  // without regard to case
bool connection_matches_rule(const core::Connection& c, std::string_view rule);  // rule or payload contains it

void register_connection_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
