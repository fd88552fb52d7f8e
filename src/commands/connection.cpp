/*
 * Lists, counts and closes the core's open connections for the page. Apart from closing by id, a
 * command fetches one fresh snapshot through the current API client and then filters, converts or
 * counts it. Connections chosen for a listing go through connection_info into flat records, whose
 * json_record tables set the JSON keys. Listing by host and closing by host share one predicate,
 * so both select by the same rule. A failed snapshot becomes a rejection carrying the error's
 * display text.
 */
#include "commands/connection.hpp"

#include <glib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "core/manager.hpp"
#include "state/app_state.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::commands {

namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsConnection;

namespace json = utils::json;
using nlohmann::ordered_json;

// Full Unicode lower-casing; text that is not UTF-8 falls back to ASCII lower-casing.
std::string lower_text(std::string_view text) {
    // g_utf8_strdown requires valid UTF-8, so the bytes are checked first. With an explicit length
    // the check also refuses an embedded NUL, and such text takes the ASCII path below.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        // GLib returns a newly allocated string that the caller must free, so it is copied into
        // out before g_free. Its byte length can differ from the input's, since some letters
        // change size when lowered.
        gchar* folded = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
        std::string out(folded);
        g_free(folded);
        return out;
    }
    std::string out(text);
    // g_ascii_tolower changes only A to Z whatever the locale, so bytes outside ASCII stay as they
    // are.
    for (auto& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
}

// The client is asked for again on each command and not kept, so one replaced by a core restart is
// picked up by the next command.
core::CoreApiClient client(const Args& args) { return args.state().core().current_api_client(); }

// Shared body of the three get_connections_by_ commands. The predicate sees the core's own
// connection, so one that is dropped is never converted. The answer is a bare array, without the
// totals that get_connections adds.
template <class Keep>
HandlerResult filtered(const Args& args, Keep keep) {
    auto snapshot = core::get_connections(client(args));
    if (!snapshot.ok()) return reject(snapshot.error().display());
    std::vector<ConnectionInfo> out;
    // The snapshot may carry no connection list at all; that gives an empty array and not a
    // rejection.
    if (snapshot->connections) {
        for (const auto& c : *snapshot->connections) {
            if (keep(c)) out.push_back(connection_info(c));
        }
    }
    return json::to_ordered_json(out);
}

HandlerResult get_connections(const Args& args) {
    auto snapshot = core::get_connections(client(args));
    if (!snapshot.ok()) return reject(snapshot.error().display());
    ConnectionsReply out;
    if (snapshot->connections) {
        for (const auto& c : *snapshot->connections) out.connections.push_back(connection_info(c));
    }
    out.upload_total = snapshot->upload_total;
    out.download_total = snapshot->download_total;
    out.memory = snapshot->memory;
    // The count is taken from the converted list, so it always agrees with the array beside it and
    // is 0 when the snapshot has no list. The totals above are copied from the core and not summed
    // from the records.
    out.count = out.connections.size();
    return json::to_ordered_json(out);
}

HandlerResult get_connection_stats(const Args& args) {
    auto snapshot = core::get_connections(client(args));
    if (!snapshot.ok()) return reject(snapshot.error().display());
    // The values are matched to the members by position. Both totals have the same type, so
    // swapping them here or in the struct would still compile and give wrong numbers.
    return json::to_ordered_json(
        ConnectionStats{snapshot->count(), snapshot->upload_total, snapshot->download_total, snapshot->memory});
}

HandlerResult close_connection(const Args& args) {
    const auto& id = args.get<std::string>("id");
    TLOG_INFO(kTarget, "Closing connection: " + id);
    if (auto closed = core::close_core_connection(client(args), id); !closed.ok())
        return reject(closed.error().display());
    // Reached only after the core accepted the close, so an opening log line without this one
    // marks a failed attempt.
    TLOG_INFO(kTarget, "Connection closed: " + id);
    return ordered_json(nullptr);
}

HandlerResult close_all_connections(const Args& args) {
    TLOG_INFO(kTarget, "Closing all connections...");
    // One client serves both calls, so the snapshot and the close go to the same controller even
    // if the current client is replaced in between.
    const core::CoreApiClient api = client(args);
    auto snapshot = core::get_connections(api);
    if (!snapshot.ok()) return reject(snapshot.error().display());
    // Counted before the close, so the answer is the size of the snapshot. If it held 12
    // connections and another opened just before the close, the answer is still 12.
    const auto count = static_cast<std::uint32_t>(snapshot->count());
    if (auto closed = core::close_all_core_connections(api); !closed.ok()) return reject(closed.error().display());
    TLOG_INFO(kTarget, fmt::format("All connections closed: {} connections", count));
    return ordered_json(count);
}

HandlerResult close_connections_by_host(const Args& args) {
    const auto& host = args.get<std::string>("host");
    TLOG_INFO(kTarget, "Closing connections for host: " + host);
    const core::CoreApiClient api = client(args);
    auto snapshot = core::get_connections(api);
    if (!snapshot.ok()) return reject(snapshot.error().display());
    // The matching ids are copied out first, and the close requests are sent only after the whole
    // snapshot has been searched.
    std::vector<std::string> ids;
    if (snapshot->connections) {
        for (const auto& c : *snapshot->connections) {
            if (connection_matches_host(c, host)) ids.push_back(c.id);
        }
    }
    // Fixed before the closes run: with three matches and one failed close, the answer is still 3
    // and the command does not reject.
    const auto count = static_cast<std::uint32_t>(ids.size());
    for (const auto& id : ids) {
        // The answer counts the matches either way; a close that failed is still worth a line.
        if (auto closed = core::close_core_connection(api, id); !closed.ok()) {
            TLOG_WARN(kTarget, "Failed to close connection " + id + ": " + closed.error().display());
        }
    }
    TLOG_INFO(kTarget, fmt::format("Closed {} connections for host: {}", count, host));
    return ordered_json(count);
}

}  // namespace

const json::Record<ConnectionInfo>& ConnectionInfo::json_record() {
    // Built once, on the first call, and then shared by reference. The strings are the keys the
    // page reads: renaming a member leaves the JSON as it is, while changing a string changes the
    // reply.
    static const json::Record<ConnectionInfo> r{"ConnectionInfo",
                                                {
                                                    json::field("id", &ConnectionInfo::id),
                                                    json::field("host", &ConnectionInfo::host),
                                                    json::field("destinationIp", &ConnectionInfo::destination_ip),
                                                    json::field("destinationPort", &ConnectionInfo::destination_port),
                                                    json::field("sourceIp", &ConnectionInfo::source_ip),
                                                    json::field("sourcePort", &ConnectionInfo::source_port),
                                                    json::field("network", &ConnectionInfo::network),
                                                    json::field("connType", &ConnectionInfo::conn_type),
                                                    json::field("rule", &ConnectionInfo::rule),
                                                    json::field("rulePayload", &ConnectionInfo::rule_payload),
                                                    json::field("chains", &ConnectionInfo::chains),
                                                    json::field("upload", &ConnectionInfo::upload),
                                                    json::field("download", &ConnectionInfo::download),
                                                    json::field("uploadSpeed", &ConnectionInfo::upload_speed),
                                                    json::field("downloadSpeed", &ConnectionInfo::download_speed),
                                                    json::field("start", &ConnectionInfo::start),
                                                    json::field("processPath", &ConnectionInfo::process_path),
                                                    json::field("dnsMode", &ConnectionInfo::dns_mode),
                                                }};
    return r;
}

const json::Record<ConnectionsReply>& ConnectionsReply::json_record() {
    // The connections field holds ConnectionInfo values, so a key changed in that record changes
    // this reply as well.
    static const json::Record<ConnectionsReply> r{"ConnectionsReply",
                                                  {
                                                      json::field("connections", &ConnectionsReply::connections),
                                                      json::field("uploadTotal", &ConnectionsReply::upload_total),
                                                      json::field("downloadTotal", &ConnectionsReply::download_total),
                                                      json::field("memory", &ConnectionsReply::memory),
                                                      json::field("count", &ConnectionsReply::count),
                                                  }};
    return r;
}

const json::Record<ConnectionStats>& ConnectionStats::json_record() {
    // The number of connections is called activeCount here but count in ConnectionsReply, so the
    // two replies cannot be read by the same key.
    static const json::Record<ConnectionStats> r{"ConnectionStats",
                                                 {
                                                     json::field("activeCount", &ConnectionStats::active_count),
                                                     json::field("uploadTotal", &ConnectionStats::upload_total),
                                                     json::field("downloadTotal", &ConnectionStats::download_total),
                                                     json::field("memory", &ConnectionStats::memory),
                                                 }};
    return r;
}

ConnectionInfo connection_info(const core::Connection& c) {
    // The addresses, network, type, process and DNS mode come from the nested metadata; the id,
    // rule, chains, counters and start time come from the connection itself.
    const auto& m = c.metadata;
    ConnectionInfo out;
    out.id = c.id;
    out.host = m.host;
    out.destination_ip = m.destination_ip;
    out.destination_port = m.destination_port;
    out.source_ip = m.source_ip;
    out.source_port = m.source_port;
    out.network = m.network;
    out.conn_type = m.type;
    out.rule = c.rule;
    out.rule_payload = c.rule_payload;
    out.chains = c.chains;
    out.upload = c.upload;
    out.download = c.download;
    out.start = c.start;
    out.process_path = m.process_path;
    out.dns_mode = m.dns_mode;
    return out;
}

// Matches part of a name and respects case: "HK" finds "HK-01" but not "hk-01". An empty proxy
// matches a connection with at least one chain entry, and not one whose chains are empty.
bool connection_uses_proxy(const core::Connection& c, std::string_view proxy) {
    for (const auto& chain : c.chains) {
        if (chain.find(proxy) != std::string::npos) return true;
    }
    return false;
}

bool connection_matches_host(const core::Connection& c, std::string_view host) {
    // Both sides are lowered, so "Example.COM" matches "api.example.com". It is a plain substring
    // test with no regard for label borders, so it matches "notexample.com" too, and an empty host
    // matches every connection.
    return lower_text(c.metadata.host).find(lower_text(host)) != std::string::npos;
}

// Respects case, unlike the host filter. An empty rule matches every connection.
bool connection_matches_rule(const core::Connection& c, std::string_view rule) {
    return c.rule.find(rule) != std::string::npos || c.rule_payload.find(rule) != std::string::npos;
}

void register_connection_commands(CommandRegistry& registry) {
    registry.add("get_connections", get_connections);
    registry.add("get_connection_stats", get_connection_stats);
    registry.add("get_connections_by_proxy", [](const Args& args) {
        const std::string proxy = args.get<std::string>("proxy");
        // The predicate captures proxy by reference; that holds because filtered finishes its loop
        // before it returns, while the string is still alive.
        return filtered(args, [&](const core::Connection& c) { return connection_uses_proxy(c, proxy); });
    });
    registry.add("get_connections_by_host", [](const Args& args) {
        const std::string host = args.get<std::string>("host");
        return filtered(args, [&](const core::Connection& c) { return connection_matches_host(c, host); });
    });
    registry.add("get_connections_by_rule", [](const Args& args) {
        const std::string rule = args.get<std::string>("rule");
        return filtered(args, [&](const core::Connection& c) { return connection_matches_rule(c, rule); });
    });
    registry.add("close_connection", close_connection);
    registry.add("close_all_connections", close_all_connections);
    registry.add("close_connections_by_host", close_connections_by_host);
}

}  // namespace tavrel::commands
