/*
 * Answers the page's proxy commands by asking the controller and reshaping its answer; nothing is
 * kept between calls. The commands that need several entries fetch the whole listing, convert its
 * records to ProxyNode or ProxyGroupEntry, and serialise those through each type's json_record.
 * Testing many nodes is a chain: delay_test_members picks the names from the listing, test_delays
 * measures them, and delay_summary counts and sorts the results. A failed fetch or selection
 * rejects the command with the error's display text, whereas a failed measurement is an ordinary
 * result with delay -1.
 */
#include "commands/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "core/manager.hpp"
#include "state/app_state.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"

namespace tavrel::commands {

namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsProxy;

namespace json = utils::json;
using nlohmann::ordered_json;

// Returns the client by value, so a handler makes all its requests through the one that was
// current when it asked.
core::CoreApiClient client(const Args& args) { return args.state().core().current_api_client(); }

HandlerResult get_proxies(const Args& args) {
    auto listing = core::fetch_core_proxies(client(args));
    if (!listing.ok()) return reject(listing.error().display());
    // Keyed by the listing's own keys. The std::map puts them in byte order, and ordered_json then
    // writes them in that order.
    std::map<std::string, ProxyNode> out;
    for (const auto& [name, info] : listing->proxies) out.emplace(name, proxy_node_from_info(info));
    return json::to_ordered_json(out);
}

HandlerResult get_proxy(const Args& args) {
    const auto& name = args.get<std::string>("name");
    auto info = core::get_core_proxy(client(args), name);
    if (!info.ok()) return reject(info.error().display());
    return json::to_ordered_json(proxy_node_from_info(info.value()));
}

HandlerResult select_proxy(const Args& args) {
    const auto& group = args.get<std::string>("group");
    const auto& proxy = args.get<std::string>("proxy");
    TLOG_INFO(kTarget, "Selecting proxy: " + proxy + " in group: " + group);
    if (auto selected = core::select_core_proxy(client(args), group, proxy); !selected.ok()) {
        return reject(selected.error().display());
    }
    TLOG_INFO(kTarget, "Proxy selected: " + proxy + " in group: " + group);
    // Success has nothing to report, so the page gets null; whether the group and the member exist
    // is left to the controller, whose error becomes the rejection.
    return ordered_json(nullptr);
}

HandlerResult get_proxy_groups(const Args& args) {
    auto listing = core::fetch_core_proxies(client(args));
    if (!listing.ok()) return reject(listing.error().display());
    return json::to_ordered_json(proxy_group_entries(listing.value()));
}

// Resolves the group's member names against the same listing, so one fetch gives both the group
// and the details of its members.
HandlerResult get_group_proxies(const Args& args) {
    const auto& group = args.get<std::string>("group");
    auto listing = core::fetch_core_proxies(client(args));
    if (!listing.ok()) return reject(listing.error().display());
    const auto& proxies = listing->proxies;
    const auto it = proxies.find(group);
    // Only a name absent from the listing is rejected. An entry that exists but has no "all" list,
    // such as a plain node, passes and is answered with an empty array.
    if (it == proxies.end()) return reject("Group not found: " + group);
    std::vector<ProxyNode> out;
    // The order is that of the group's own list. A member the listing does not hold is skipped, so
    // the answer can be shorter than the list; a member that is itself a group is kept.
    for (const auto& member : it->second.all.value_or(std::vector<std::string>{})) {
        if (auto m = proxies.find(member); m != proxies.end()) out.push_back(proxy_node_from_info(m->second));
    }
    return json::to_ordered_json(out);
}

// Never rejects for a failed measurement: the page gets the name back with delay -1 and the reason
// goes only to the debug log.
HandlerResult test_delay(const Args& args) {
    const auto& name = args.get<std::string>("name");
    const std::string url = args.get_optional<std::string>("url").value_or(std::string(kDefaultDelayTestUrl));
    const std::uint32_t timeout = args.get_optional<std::uint32_t>("timeout").value_or(kDefaultDelayTimeoutMs);
    const core::CoreApiClient api = client(args);
    TLOG_DEBUG(kTarget, "Testing delay for: " + name + " with url: " + url);
    // Starts out as the failed result, so only a successful measurement has to overwrite the
    // delay.
    DelayTestResult result{name, -1};
    auto delay = core::get_proxy_delay(api, name, url, timeout);
    if (delay.ok()) {
        result.delay = static_cast<std::int32_t>(delay.value());
        TLOG_DEBUG(kTarget, fmt::format("Delay for {}: {}ms", name, result.delay));
    } else {
        TLOG_DEBUG(kTarget, "Delay test failed for " + name + ": " + delay.error().display());
    }
    return json::to_ordered_json(result);
}

// Only a failed listing fetch rejects the command. Nodes that fail their test are counted in the
// summary, so one dead node does not cost the page the other results.
HandlerResult test_all_delay(const Args& args) {
    const auto group = args.get_optional<std::string>("group");
    const std::string url = args.get_optional<std::string>("url").value_or(std::string(kDefaultDelayTestUrl));
    const std::uint32_t timeout = args.get_optional<std::uint32_t>("timeout").value_or(kDefaultDelayTimeoutMs);
    const core::CoreApiClient api = client(args);
    auto listing = core::fetch_core_proxies(api);
    if (!listing.ok()) return reject(listing.error().display());
    // A group the listing does not know yields no names, and the answer is then a summary with no
    // results and both counts 0, not a rejection.
    const std::vector<std::string> members = delay_test_members(listing.value(), group);
    TLOG_INFO(kTarget, fmt::format("Testing delay for {} proxies", members.size()));
    const DelaySummary summary = delay_summary(test_delays(api, members, url, timeout));
    TLOG_INFO(kTarget,
              fmt::format("Delay test completed: {} success, {} failed", summary.success_count, summary.failed_count));
    return json::to_ordered_json(summary);
}

}  // namespace

// Compares a lowercased copy, so "URLTest" becomes "urltest" and matches. The lambda takes
// unsigned char because std::tolower is undefined for negative char values other than EOF.
bool is_group_type(std::string_view type) {
    std::string lowered(type);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered == "relay" || lowered == "urltest" || lowered == "selector" || lowered == "fallback" ||
           lowered == "loadbalance";
}

// The record is built once, on the first call, and lives until the program ends, so callers may
// keep the reference. The other json_record functions work the same way.
const json::Record<ProxyDelay>& ProxyDelay::json_record() {
    static const json::Record<ProxyDelay> r{"ProxyDelay",
                                            {
                                                json::field("time", &ProxyDelay::time),
                                                json::field("delay", &ProxyDelay::delay),
                                            }};
    return r;
}

const json::Record<ProxyNode>& ProxyNode::json_record() {
    static const json::Record<ProxyNode> r{"ProxyNode",
                                           {
                                               json::field("name", &ProxyNode::name),
                                               json::field("type", &ProxyNode::type),
                                               json::field("server", &ProxyNode::server),
                                               json::field("port", &ProxyNode::port),
                                               json::field("latency", &ProxyNode::latency),
                                               json::field("alive", &ProxyNode::alive),
                                               json::field("history", &ProxyNode::history),
                                               json::field("udp", &ProxyNode::udp),
                                               json::field("xudp", &ProxyNode::xudp),
                                               json::field("tfo", &ProxyNode::tfo),
                                               json::field("hidden", &ProxyNode::hidden),
                                               json::field("icon", &ProxyNode::icon),
                                           }};
    return r;
}

const json::Record<ProxyGroupEntry>& ProxyGroupEntry::json_record() {
    static const json::Record<ProxyGroupEntry> r{"ProxyGroupEntry",
                                                 {
                                                     json::field("name", &ProxyGroupEntry::name),
                                                     json::field("type", &ProxyGroupEntry::type),
                                                     json::field("now", &ProxyGroupEntry::now),
                                                     json::field("all", &ProxyGroupEntry::all),
                                                     json::field("hidden", &ProxyGroupEntry::hidden),
                                                     json::field("icon", &ProxyGroupEntry::icon),
                                                 }};
    return r;
}

const json::Record<DelayTestResult>& DelayTestResult::json_record() {
    static const json::Record<DelayTestResult> r{"DelayTestResult",
                                                 {
                                                     json::field("name", &DelayTestResult::name),
                                                     json::field("delay", &DelayTestResult::delay),
                                                 }};
    return r;
}

const json::Record<DelaySummary>& DelaySummary::json_record() {
    // The keys of the two counts are camelCase, unlike the member names; the page reads the keys,
    // so renaming a member must leave them as they are.
    static const json::Record<DelaySummary> r{"DelaySummary",
                                              {
                                                  json::field("results", &DelaySummary::results),
                                                  json::field("successCount", &DelaySummary::success_count),
                                                  json::field("failedCount", &DelaySummary::failed_count),
                                              }};
    return r;
}

// Leaves server and port unset, so they are written as null. Flags the controller omits become
// false.
ProxyNode proxy_node_from_info(const core::ProxyInfo& info) {
    ProxyNode node;
    node.name = info.name;
    node.type = info.type;
    for (const auto& h : info.history) node.history.push_back({h.time, static_cast<std::int32_t>(h.delay)});
    // The last history entry decides both fields. Delays 120, 85 give latency 85 and alive true;
    // 120, 0 give latency 0 and alive false; an empty history leaves latency null and alive false.
    if (!info.history.empty()) node.latency = static_cast<std::int32_t>(info.history.back().delay);
    node.alive = node.latency.has_value() && *node.latency > 0;
    node.udp = info.udp.value_or(false);
    node.xudp = info.xudp.value_or(false);
    node.tfo = info.tfo.value_or(false);
    node.hidden = info.hidden.value_or(false);
    node.icon = info.icon;
    return node;
}

std::vector<ProxyGroupEntry> proxy_group_entries(const core::ProxiesResponse& listing) {
    // std::map keeps its keys in byte order already.
    std::vector<ProxyGroupEntry> out;
    for (const auto& [name, info] : listing.proxies) {
        if (!is_group_type(info.type)) continue;
        // Filled by position, in the member order of ProxyGroupEntry. The name, type and now
        // members are all strings, so reordering them in the struct would still compile but mix up
        // the values. A missing "now" becomes an empty string and a missing "all" an empty list.
        out.push_back({name, info.type, info.now.value_or(""), info.all.value_or(std::vector<std::string>{}),
                       info.hidden, info.icon});
    }
    return out;
}

// Two failed results compare false both ways, which makes them equal, as std::stable_sort needs
// from a strict ordering; they keep their member order.
bool compare_delay_results(const DelayTestResult& a, const DelayTestResult& b) {
    return a.delay != -1 && (b.delay == -1 || a.delay < b.delay);
}

// Takes the results by value so that it can sort them in place and move them into the answer.
// Delays 120, -1, 45 come out as 45, 120, -1 with 2 successes and 1 failure.
DelaySummary delay_summary(std::vector<DelayTestResult> results) {
    DelaySummary out;
    // The conditional picks the counter itself, and += 1 then raises it. Every result lands in
    // exactly one counter, so the two add up to the number of results; a delay of 0 counts as
    // failed.
    for (const auto& r : results) (r.delay > 0 ? out.success_count : out.failed_count) += 1;
    std::stable_sort(results.begin(), results.end(), compare_delay_results);
    out.results = std::move(results);
    return out;
}

// With a group the list is returned as it stands, nested groups included. An unknown group, or one
// without a list, gives no names; it does not fall back to the whole listing.
std::vector<std::string> delay_test_members(const core::ProxiesResponse& listing,
                                            const std::optional<std::string>& group) {
    std::vector<std::string> members;
    if (group) {
        const auto it = listing.proxies.find(*group);
        if (it != listing.proxies.end() && it->second.all) members = *it->second.all;
        return members;
    }
    for (const auto& [name, info] : listing.proxies) {
        if (!is_group_type(info.type)) members.push_back(name);
    }
    return members;
}

// Requests, responses and results are matched by index alone: position i belongs to names[i]
// throughout, so no step may drop or reorder an entry.
std::vector<DelayTestResult> test_delays(const core::CoreApiClient& client, const std::vector<std::string>& names,
                                         std::string_view url, std::uint32_t timeout_ms) {
    std::vector<utils::HttpRequest> requests;
    requests.reserve(names.size());
    for (const auto& name : names) requests.push_back(core::delay_request(client, name, url, timeout_ms));
    // All in flight at once on one fan-out: the whole test takes about as long as its slowest node.
    const auto responses = utils::run_blocking([&] { return utils::perform_all(requests); });
    std::vector<DelayTestResult> results;
    results.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto delay = core::delay_result(responses[i], names[i]);
        // A failed test still gets its entry, as -1, which keeps the results as long as the names.
        results.push_back({names[i], delay.ok() ? static_cast<std::int32_t>(delay.value()) : -1});
    }
    return results;
}

// Each name must be a task-mode row of the command table without a handler so far, otherwise add
// throws. The commands start on the local lane, and set_lane can move one only after it has been
// added here.
void register_proxy_commands(CommandRegistry& registry) {
    registry.add("get_proxies", get_proxies);
    registry.add("get_proxy", get_proxy);
    registry.add("select_proxy", select_proxy);
    registry.add("get_proxy_groups", get_proxy_groups);
    registry.add("get_group_proxies", get_group_proxies);
    registry.add("test_delay", test_delay);
    registry.add("test_all_delay", test_all_delay);
}

}  // namespace tavrel::commands
