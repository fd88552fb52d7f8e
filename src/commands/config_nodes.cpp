// The subscription's nodes grouped by the country their names suggest.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "auth/encrypted_storage.hpp"
#include "commands/config_files.hpp"
#include "commands/declare.hpp"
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
namespace json = utils::json;

namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsConfig;

// A value that is a YAML text under the core schema: a plain 123 or true is not, a quoted "123" is.
const std::string* text_of(const yaml::Node* value) {
    // A null `value` is what a lookup gives for an absent key, so a missing entry and one of the
    // wrong type both come back as null and the caller applies its own fallback. The result points
    // at text held by the parsed tree, so the tree must outlive it.
    if (value == nullptr || !value->is_scalar() || value->scalar_type() != yaml::ScalarType::String) return nullptr;
    return &value->text();
}

// A non-negative YAML integer, reduced to its low 16 bits; 0 for anything else.
std::uint16_t port_of(const yaml::Node* value) {
    if (value == nullptr || !value->is_scalar() || value->scalar_type() != yaml::ScalarType::Int) return 0;
    const auto parsed = yaml::parse_int_text(value->text());
    // Negative and overflowing integers are turned away before the mask, since their low bits
    // would otherwise pass for a port.
    if (!parsed || parsed->negative || parsed->overflow) return 0;
    // Larger values wrap rather than fail: 65979 is 65536 + 443, so it comes out as 443, and 65536
    // itself becomes 0.
    return static_cast<std::uint16_t>(parsed->magnitude & 0xFFFFu);
}

// Counts kept in first-appearance order, so equal counts come out in the order they were met.
struct Tally {
    // `index` maps a key to its position in `entries`. Entries are appended and never removed or
    // reordered, so a position once handed out stays valid.
    std::vector<std::pair<std::string, std::size_t>> entries;
    std::unordered_map<std::string, std::size_t> index;

    // Finds or creates the position of `key`. try_emplace leaves a known key's position alone; a
    // new key gets the current size, which is where the entry is then appended. Keys A, B, A give
    // 0, 1, 0. A new entry starts at zero, so the caller must add the count itself.
    std::size_t slot(const std::string& key) {
        auto [it, added] = index.try_emplace(key, entries.size());
        if (added) entries.emplace_back(key, 0);
        return it->second;
    }
    // Returns positions, largest count first, instead of sorted entries, so that callers can also
    // index vectors kept parallel to `entries`. Counts 2, 5, 2 give 1, 0, 2.
    std::vector<std::size_t> by_count() const {
        std::vector<std::size_t> order(entries.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // The sort has to be stable: std::sort could swap equal counts and lose the first-seen
        // order.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return entries[a].second > entries[b].second; });
        return order;
    }
};

}  // namespace

// The record is a function-local static, built on the first call and shared from then on, so the
// returned reference stays good. The other json_record methods work the same way.
const json::Record<CountryNode>& CountryNode::json_record() {
    static const json::Record<CountryNode> r{"CountryNode",
                                             {
                                                 json::field("name", &CountryNode::name),
                                                 json::field("protocol", &CountryNode::protocol),
                                                 json::field("server", &CountryNode::server),
                                                 json::field("port", &CountryNode::port),
                                                 json::field("countryCode", &CountryNode::country_code),
                                             }};
    return r;
}

const json::Record<CountryInfo>& CountryInfo::json_record() {
    static const json::Record<CountryInfo> r{"CountryInfo",
                                             {
                                                 json::field("code", &CountryInfo::code),
                                                 json::field("name", &CountryInfo::name),
                                                 json::field("flag", &CountryInfo::flag),
                                             }};
    return r;
}

const json::Record<ProtocolStat>& ProtocolStat::json_record() {
    static const json::Record<ProtocolStat> r{"ProtocolStat",
                                              {
                                                  json::field("protocol", &ProtocolStat::protocol),
                                                  json::field("count", &ProtocolStat::count),
                                              }};
    return r;
}

const json::Record<NodesByCountry>& NodesByCountry::json_record() {
    static const json::Record<NodesByCountry> r{"NodesByCountry",
                                                {
                                                    json::field("countries", &NodesByCountry::countries),
                                                    json::field("nodesByCountry", &NodesByCountry::nodes_by_country),
                                                    json::field("totalCount", &NodesByCountry::total_count),
                                                    json::field("protocolStats", &NodesByCountry::protocol_stats),
                                                }};
    return r;
}

// One pass over the proxies builds the nodes and both tallies; countries and protocols are put in
// order of count only afterwards, once the counts are final.
Result<NodesByCountry, std::string> group_nodes_by_country(std::string_view subscription) {
    yaml::ParseOptions options = config::subscription_parse_options();
    options.allow_empty = true;
    auto parsed = yaml::parse(subscription, options);
    if (!parsed.ok()) return fail("解析订阅失败: " + parsed.error().describe());
    const yaml::Node& root = parsed.value();
    // A root that is not a mapping, a missing key and a value that is not a list all end in the
    // same rejection. An empty list passes and gives an answer with a total of 0.
    const yaml::Node* proxies = root.is_mapping() ? root.find("proxies") : nullptr;
    if (proxies == nullptr || !proxies->is_sequence()) return fail(std::string("订阅中没有节点"));

    const auto& items = proxies->items();
    TLOG_INFO(kTarget, fmt::format("Found {} proxies in subscription", items.size()));

    Tally countries;
    // Kept parallel to `countries.entries` and `answer.nodes_by_country`: position c means the
    // same country in all three, so they must grow together.
    std::vector<config::CountryGuess> guesses;
    NodesByCountry answer;
    Tally protocols;
    for (const yaml::Node& entry : items) {
        // An entry that is not a mapping is not skipped: it becomes a node with the fallback
        // names, an empty server and port 0, so the total matches the length of the list.
        const bool mapping = entry.is_mapping();
        const std::string* name = mapping ? text_of(entry.find("name")) : nullptr;
        const std::string* type = mapping ? text_of(entry.find("type")) : nullptr;
        const std::string* server = mapping ? text_of(entry.find("server")) : nullptr;
        const std::string node_name = name ? *name : "Unknown";
        const std::string protocol = type ? *type : "unknown";
        config::CountryGuess guess = config::detect_country(node_name);

        // The code is copied into the node here, before `guess` may be moved into `guesses` below.
        CountryNode node{node_name, protocol, server ? *server : std::string(),
                         port_of(mapping ? entry.find("port") : nullptr), guess.code};

        const std::size_t c = countries.slot(guess.code);
        // True only when slot() has just added this code, because `guesses` is then one shorter
        // than the tally. For codes A, B, A, c is 0, 1, 0 while the size is 0, 1, 2, so the third
        // node joins the first group.
        if (c == guesses.size()) {
            answer.nodes_by_country.emplace_back(guess.code, std::vector<CountryNode>{});
            guesses.push_back(std::move(guess));
        }
        countries.entries[c].second += 1;
        answer.nodes_by_country[c].second.push_back(std::move(node));
        // slot() may grow `entries`, but it finishes before the element is looked up, so the
        // increment lands in the current storage.
        protocols.entries[protocols.slot(protocol)].second += 1;
    }
    TLOG_INFO(kTarget, fmt::format("Grouped into {} countries, total {} nodes", guesses.size(), items.size()));

    // Only this list is sorted by count; `nodes_by_country` keeps first-seen order, so the two may
    // not line up by position and must be matched by code.
    for (std::size_t i : countries.by_count())
        answer.countries.push_back({guesses[i].code, guesses[i].name, guesses[i].flag});
    answer.total_count = items.size();
    for (std::size_t i : protocols.by_count())
        answer.protocol_stats.push_back({protocols.entries[i].first, protocols.entries[i].second});
    return answer;
}

std::vector<CommandSpec> config_nodes_rows() {
    using namespace param;
    constexpr Mode T = Mode::Task;
    return {
        {"get_nodes_grouped_by_country", T, {}},
    };
}

void register_config_nodes_commands(CommandRegistry& registry) {
    registry.add("get_nodes_grouped_by_country", [](const Args& args) -> HandlerResult {
        // The file is read through run_blocking, and its result is used right after, so capturing
        // `args` by reference holds.
        auto text = utils::run_blocking(
            [&] { return auth::read_subscription_file(args.state().config_files(), args.state().folders()); });
        if (!text.ok()) return reject(text.error().display());
        // Two levels are checked: a failed read was rejected above, while a successful read with
        // no value means there is no subscription file.
        if (!text.value()) return reject("订阅文件不存在");
        auto grouped = group_nodes_by_country(*text.value());
        if (!grouped.ok()) return reject(std::move(grouped).error());
        return json::to_ordered_json(grouped.value());
    });
}

}  // namespace tavrel::commands
