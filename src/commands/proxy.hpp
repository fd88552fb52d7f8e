#pragma once
// The proxy family's commands: the listing, one proxy, the groups and their members, the
// selection of a group's member, and the delay tests. Every command asks the controller afresh
// through a copy of the core manager's client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/table.hpp"
#include "core/api.hpp"

namespace tavrel::commands {
class CommandRegistry;

// The connectivity-check address a delay test fetches when the page names none; it answers 204.
inline constexpr std::string_view kDefaultDelayTestUrl = "http://www.gstatic.com/generate_204";
inline constexpr std::uint32_t kDefaultDelayTimeoutMs = 5000;

// True for the group types relay, urltest, selector, fallback and loadbalance, in any case.
bool is_group_type(std::string_view type);

// The page's record of one proxy.
nlohmann::ordered_json proxy_node_from_info(const core::ProxyInfo& info);
// Every group of the listing, sorted by name (byte order).
nlohmann::ordered_json proxy_group_entries(const core::ProxiesResponse& listing);

struct DelayTestResult {
    std::string name;
    std::int32_t delay = -1;  // -1: the test failed

    bool operator==(const DelayTestResult&) const = default;
};
// Measured entries first by ascending delay, the failed (-1) ones last; stable.
bool compare_delay_results(const DelayTestResult& a, const DelayTestResult& b);
// {"results": [...], "successCount": n, "failedCount": m} from results in member order.
nlohmann::ordered_json delay_summary(std::vector<DelayTestResult> results);

// The names test_all_delay tests: the group's "all" list, or, without a group, every entry that is
// not a group.
std::vector<std::string> delay_test_members(const core::ProxiesResponse& listing,
                                            const std::optional<std::string>& group);

// Tests every name at once on one HTTP fan-out; results in the order of `names`.
std::vector<DelayTestResult> test_delays(const core::CoreApiClient& client, const std::vector<std::string>& names,
                                         std::string_view url, std::uint32_t timeout_ms);

// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> proxy_rows();
void register_proxy_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
