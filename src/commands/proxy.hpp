#pragma once
// The proxy family's commands: the listing, one proxy, the groups and their members, the
// selection of a group's member, and the delay tests. Every command asks the controller afresh
// through a copy of the core manager's client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api.hpp"
#include "utils/json.hpp"

namespace tavrel::commands {
class CommandRegistry;

// The connectivity-check address a delay test fetches when the page names none; it answers 204.
inline constexpr std::string_view kDefaultDelayTestUrl = "http://www.gstatic.com/generate_204";
inline constexpr std::uint32_t kDefaultDelayTimeoutMs = 5000;

// True for the group types relay, urltest, selector, fallback and loadbalance, in any case.
bool is_group_type(std::string_view type);

// One entry of a proxy's delay history as the page reads it.
struct ProxyDelay {
    std::string time;
    std::int32_t delay = 0;

    bool operator==(const ProxyDelay&) const = default;
    static const utils::json::Record<ProxyDelay>& json_record();
};

// The page's record of one proxy. The controller names no server or port: both are always null.
struct ProxyNode {
    std::string name;
    std::string type;
    std::optional<std::string> server;
    std::optional<std::uint16_t> port;
    std::optional<std::int32_t> latency;  // the last history entry's delay
    bool alive = false;                   // a last delay above 0
    std::vector<ProxyDelay> history;
    bool udp = false;
    bool xudp = false;
    bool tfo = false;
    bool hidden = false;
    std::optional<std::string> icon;

    bool operator==(const ProxyNode&) const = default;
    static const utils::json::Record<ProxyNode>& json_record();
};

// One group as the group list shows it; `hidden` stays null when the controller does not say.
struct ProxyGroupEntry {
    std::string name;
    std::string type;
    std::string now;
    std::vector<std::string> all;
    std::optional<bool> hidden;
    std::optional<std::string> icon;

    bool operator==(const ProxyGroupEntry&) const = default;
    static const utils::json::Record<ProxyGroupEntry>& json_record();
};

ProxyNode proxy_node_from_info(const core::ProxyInfo& info);
// Every group of the listing, sorted by name (byte order).
std::vector<ProxyGroupEntry> proxy_group_entries(const core::ProxiesResponse& listing);

// One delay test's answer (test_delay), and an entry of the summary.
struct DelayTestResult {
    std::string name;
    std::int32_t delay = -1;  // -1: the test failed

    bool operator==(const DelayTestResult&) const = default;
    static const utils::json::Record<DelayTestResult>& json_record();
};
// Measured entries first by ascending delay, the failed (-1) ones last; stable.
bool compare_delay_results(const DelayTestResult& a, const DelayTestResult& b);

// test_all_delay's answer.
struct DelaySummary {
    std::vector<DelayTestResult> results;
    std::uint32_t success_count = 0;  // delays above 0
    std::uint32_t failed_count = 0;

    bool operator==(const DelaySummary&) const = default;
    static const utils::json::Record<DelaySummary>& json_record();
};
// The summary of results in member order: sorted as compare_delay_results says.
DelaySummary delay_summary(std::vector<DelayTestResult> results);

// The names test_all_delay tests: the group's "all" list, or, without a group, every entry that is
// not a group.
std::vector<std::string> delay_test_members(const core::ProxiesResponse& listing,
                                            const std::optional<std::string>& group);

// Tests every name at once on one HTTP fan-out; results in the order of `names`.
std::vector<DelayTestResult> test_delays(const core::CoreApiClient& client, const std::vector<std::string>& names,
                                         std::string_view url, std::uint32_t timeout_ms);

void register_proxy_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
