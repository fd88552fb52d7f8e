#include "commands/proxy.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/declare.hpp"
#include "commands/registry.hpp"
#include "core/manager.hpp"
#include "state/app_state.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"

namespace tavrel::commands {

namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsProxy;

using nlohmann::ordered_json;

ordered_json opt_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

core::CoreApiClient client(const Args& args) { return args.state().core().current_api_client(); }

HandlerResult get_proxies(const Args& args) {
    auto listing = core::fetch_core_proxies(client(args));
    if (!listing.ok()) return reject(listing.error().display());
    ordered_json out = ordered_json::object();
    for (const auto& [name, info] : listing->proxies) out[name] = proxy_node_from_info(info);
    return out;
}

HandlerResult get_proxy(const Args& args) {
    const auto& name = args.get<std::string>("name");
    auto info = core::get_core_proxy(client(args), name);
    if (!info.ok()) return reject(info.error().display());
    return proxy_node_from_info(info.value());
}

HandlerResult select_proxy(const Args& args) {
    const auto& group = args.get<std::string>("group");
    const auto& proxy = args.get<std::string>("proxy");
    TLOG_INFO(kTarget, "Selecting proxy: " + proxy + " in group: " + group);
    if (auto selected = core::select_core_proxy(client(args), group, proxy); !selected.ok()) {
        return reject(selected.error().display());
    }
    TLOG_INFO(kTarget, "Proxy selected: " + proxy + " in group: " + group);
    return ordered_json(nullptr);
}

HandlerResult get_proxy_groups(const Args& args) {
    auto listing = core::fetch_core_proxies(client(args));
    if (!listing.ok()) return reject(listing.error().display());
    return proxy_group_entries(listing.value());
}

HandlerResult get_group_proxies(const Args& args) {
    const auto& group = args.get<std::string>("group");
    auto listing = core::fetch_core_proxies(client(args));
    if (!listing.ok()) return reject(listing.error().display());
    const auto& proxies = listing->proxies;
    const auto it = proxies.find(group);
    if (it == proxies.end()) return reject("Group not found: " + group);
    ordered_json out = ordered_json::array();
    for (const auto& member : it->second.all.value_or(std::vector<std::string>{})) {
        if (auto m = proxies.find(member); m != proxies.end()) out.push_back(proxy_node_from_info(m->second));
    }
    return out;
}

HandlerResult test_delay(const Args& args) {
    const auto& name = args.get<std::string>("name");
    const std::string url = args.get_optional<std::string>("url").value_or(std::string(kDefaultDelayTestUrl));
    const std::uint32_t timeout = args.get_optional<std::uint32_t>("timeout").value_or(kDefaultDelayTimeoutMs);
    const core::CoreApiClient api = client(args);
    TLOG_DEBUG(kTarget, "Testing delay for: " + name + " with url: " + url);
    DelayTestResult result{name, -1};
    auto delay = core::get_proxy_delay(api, name, url, timeout);
    if (delay.ok()) {
        result.delay = static_cast<std::int32_t>(delay.value());
        TLOG_DEBUG(kTarget, fmt::format("Delay for {}: {}ms", name, result.delay));
    } else {
        TLOG_DEBUG(kTarget, "Delay test failed for " + name + ": " + delay.error().display());
    }
    ordered_json out;
    out["name"] = result.name;
    out["delay"] = result.delay;
    return out;
}

HandlerResult test_all_delay(const Args& args) {
    const auto group = args.get_optional<std::string>("group");
    const std::string url = args.get_optional<std::string>("url").value_or(std::string(kDefaultDelayTestUrl));
    const std::uint32_t timeout = args.get_optional<std::uint32_t>("timeout").value_or(kDefaultDelayTimeoutMs);
    const core::CoreApiClient api = client(args);
    auto listing = core::fetch_core_proxies(api);
    if (!listing.ok()) return reject(listing.error().display());
    const std::vector<std::string> members = delay_test_members(listing.value(), group);
    TLOG_INFO(kTarget, fmt::format("Testing delay for {} proxies", members.size()));
    ordered_json summary = delay_summary(test_delays(api, members, url, timeout));
    TLOG_INFO(kTarget,
              fmt::format("Delay test completed: {} success, {} failed", summary["successCount"].get<std::uint32_t>(),
                          summary["failedCount"].get<std::uint32_t>()));
    return summary;
}

}  // namespace

bool is_group_type(std::string_view type) {
    std::string lowered(type);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered == "relay" || lowered == "urltest" || lowered == "selector" || lowered == "fallback" ||
           lowered == "loadbalance";
}

ordered_json proxy_node_from_info(const core::ProxyInfo& info) {
    ordered_json history = ordered_json::array();
    for (const auto& h : info.history) {
        ordered_json entry;
        entry["time"] = h.time;
        entry["delay"] = static_cast<std::int32_t>(h.delay);
        history.push_back(std::move(entry));
    }
    std::optional<std::int32_t> latency;
    if (!info.history.empty()) latency = static_cast<std::int32_t>(info.history.back().delay);
    ordered_json out;
    out["name"] = info.name;
    out["type"] = info.type;
    out["server"] = nullptr;
    out["port"] = nullptr;
    out["latency"] = latency ? ordered_json(*latency) : ordered_json(nullptr);
    out["alive"] = latency.has_value() && *latency > 0;
    out["history"] = std::move(history);
    out["udp"] = info.udp.value_or(false);
    out["xudp"] = info.xudp.value_or(false);
    out["tfo"] = info.tfo.value_or(false);
    out["hidden"] = info.hidden.value_or(false);
    out["icon"] = opt_text(info.icon);
    return out;
}

ordered_json proxy_group_entries(const core::ProxiesResponse& listing) {
    // std::map keeps its keys in byte order already.
    ordered_json out = ordered_json::array();
    for (const auto& [name, info] : listing.proxies) {
        if (!is_group_type(info.type)) continue;
        ordered_json entry;
        entry["name"] = name;
        entry["type"] = info.type;
        entry["now"] = info.now.value_or("");
        entry["all"] = info.all.value_or(std::vector<std::string>{});
        entry["hidden"] = info.hidden ? ordered_json(*info.hidden) : ordered_json(nullptr);
        entry["icon"] = opt_text(info.icon);
        out.push_back(std::move(entry));
    }
    return out;
}

bool compare_delay_results(const DelayTestResult& a, const DelayTestResult& b) {
    return a.delay != -1 && (b.delay == -1 || a.delay < b.delay);
}

ordered_json delay_summary(std::vector<DelayTestResult> results) {
    std::uint32_t success = 0, failed = 0;
    for (const auto& r : results) (r.delay > 0 ? success : failed) += 1;
    std::stable_sort(results.begin(), results.end(), compare_delay_results);
    ordered_json list = ordered_json::array();
    for (const auto& r : results) {
        ordered_json entry;
        entry["name"] = r.name;
        entry["delay"] = r.delay;
        list.push_back(std::move(entry));
    }
    ordered_json out;
    out["results"] = std::move(list);
    out["successCount"] = success;
    out["failedCount"] = failed;
    return out;
}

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
        results.push_back({names[i], delay.ok() ? static_cast<std::int32_t>(delay.value()) : -1});
    }
    return results;
}

std::vector<CommandSpec> proxy_rows() {
    // Declared here, the shorthands hide this file's own opt_text.
    using param::opt_text, param::opt_u32, param::text;
    constexpr Mode T = Mode::Task;
    return {
        {"get_group_proxies", T, {text("group")}},
        {"get_proxy_groups", T, {}},
        {"test_all_delay", T, {opt_text("group"), opt_text("url"), opt_u32("timeout")}},
        {"test_delay", T, {text("name"), opt_text("url"), opt_u32("timeout")}},
        {"select_proxy", T, {text("group"), text("proxy")}},
        {"get_proxy", T, {text("name")}},
        {"get_proxies", T, {}},
    };
}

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
