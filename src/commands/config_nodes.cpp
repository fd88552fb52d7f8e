// The subscription's nodes grouped by the country their names suggest.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "auth/encrypted_storage.hpp"
#include "commands/config_files.hpp"
#include "commands/registry.hpp"
#include "config/countries.hpp"
#include "config/mihomo.hpp"
#include "state/app_state.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"
#include "utils/yaml.hpp"

namespace tavrel::commands {

namespace yaml = utils::yaml;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsConfig;

// A value that is a YAML text under the core schema: a plain 123 or true is not, a quoted "123" is.
const std::string* text_of(const yaml::Node* value) {
    if (value == nullptr || !value->is_scalar() || value->scalar_type() != yaml::ScalarType::String) return nullptr;
    return &value->text();
}

// A non-negative YAML integer, reduced to its low 16 bits; 0 for anything else.
std::uint16_t port_of(const yaml::Node* value) {
    if (value == nullptr || !value->is_scalar() || value->scalar_type() != yaml::ScalarType::Int) return 0;
    const auto parsed = yaml::parse_int_text(value->text());
    if (!parsed || parsed->negative || parsed->overflow) return 0;
    return static_cast<std::uint16_t>(parsed->magnitude & 0xFFFFu);
}

// Counts kept in first-appearance order, so equal counts come out in the order they were met.
struct Tally {
    std::vector<std::pair<std::string, std::size_t>> entries;
    std::unordered_map<std::string, std::size_t> index;

    std::size_t slot(const std::string& key) {
        auto [it, added] = index.try_emplace(key, entries.size());
        if (added) entries.emplace_back(key, 0);
        return it->second;
    }
    std::vector<std::size_t> by_count() const {
        std::vector<std::size_t> order(entries.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return entries[a].second > entries[b].second; });
        return order;
    }
};

}  // namespace

Result<ordered_json, std::string> group_nodes_by_country(std::string_view subscription) {
    yaml::ParseOptions options = config::subscription_parse_options();
    options.allow_empty = true;
    auto parsed = yaml::parse(subscription, options);
    if (!parsed.ok()) return fail("解析订阅失败: " + parsed.error().describe());
    const yaml::Node& root = parsed.value();
    const yaml::Node* proxies = root.is_mapping() ? root.find("proxies") : nullptr;
    if (proxies == nullptr || !proxies->is_sequence()) return fail(std::string("订阅中没有节点"));

    const auto& items = proxies->items();
    TLOG_INFO(kTarget, fmt::format("Found {} proxies in subscription", items.size()));

    Tally countries;
    std::vector<config::CountryGuess> guesses;
    std::vector<ordered_json> lists;
    Tally protocols;
    for (const yaml::Node& entry : items) {
        const bool mapping = entry.is_mapping();
        const std::string* name = mapping ? text_of(entry.find("name")) : nullptr;
        const std::string* type = mapping ? text_of(entry.find("type")) : nullptr;
        const std::string* server = mapping ? text_of(entry.find("server")) : nullptr;
        const std::string node_name = name ? *name : "Unknown";
        const std::string protocol = type ? *type : "unknown";
        config::CountryGuess guess = config::detect_country(node_name);

        ordered_json node;
        node["name"] = node_name;
        node["protocol"] = protocol;
        node["server"] = server ? *server : std::string();
        node["port"] = port_of(mapping ? entry.find("port") : nullptr);
        node["countryCode"] = guess.code;

        const std::size_t c = countries.slot(guess.code);
        if (c == guesses.size()) {
            guesses.push_back(std::move(guess));
            lists.push_back(ordered_json::array());
        }
        countries.entries[c].second += 1;
        lists[c].push_back(std::move(node));
        protocols.entries[protocols.slot(protocol)].second += 1;
    }
    TLOG_INFO(kTarget, fmt::format("Grouped into {} countries, total {} nodes", guesses.size(), items.size()));

    ordered_json answer;
    ordered_json country_list = ordered_json::array();
    for (std::size_t i : countries.by_count()) {
        ordered_json info;
        info["code"] = guesses[i].code;
        info["name"] = guesses[i].name;
        info["flag"] = guesses[i].flag;
        country_list.push_back(std::move(info));
    }
    ordered_json by_country = ordered_json::object();
    for (std::size_t i = 0; i < guesses.size(); ++i) by_country[guesses[i].code] = std::move(lists[i]);
    ordered_json stats = ordered_json::array();
    for (std::size_t i : protocols.by_count()) {
        ordered_json stat;
        stat["protocol"] = protocols.entries[i].first;
        stat["count"] = protocols.entries[i].second;
        stats.push_back(std::move(stat));
    }
    answer["countries"] = std::move(country_list);
    answer["nodesByCountry"] = std::move(by_country);
    answer["totalCount"] = items.size();
    answer["protocolStats"] = std::move(stats);
    return answer;
}

void register_config_nodes_commands(CommandRegistry& registry) {
    registry.add("get_nodes_grouped_by_country", [](const Args& args) -> HandlerResult {
        auto text = utils::run_blocking(
            [&] { return auth::read_subscription_file(args.state().config_files(), args.state().folders()); });
        if (!text.ok()) return reject(text.error().display());
        if (!text.value()) return reject("订阅文件不存在");
        auto grouped = group_nodes_by_country(*text.value());
        if (!grouped.ok()) return reject(std::move(grouped).error());
        return std::move(grouped).value();
    });
}

}  // namespace tavrel::commands
