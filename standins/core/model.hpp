#pragma once
// The proxies and groups the stand-in lists, their current choices and delay histories, and the
// rule engine that names the chain a connection would take. Traffic always leaves directly; the
// chain and rule are what the controller reports, as mihomo would for the same file.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"

namespace tavrel::standins::core {

struct DelayRecord {
    std::string time;
    std::uint32_t delay = 0;  // 0: the test failed
};

// Where a connection goes, as the controller reports it.
struct Route {
    std::vector<std::string> chains;  // the outbound first, then each group up to the rule's target
    std::string rule;                 // mihomo's display type of the matching rule, empty when none
    std::string rule_payload;
    bool reject = false;
};

class ProxyModel {
public:
    explicit ProxyModel(const CoreConfig& config);

    enum class SelectResult { ok, not_found, not_selector, no_such_member };

    nlohmann::json all_json() const;
    std::optional<nlohmann::json> one_json(const std::string& name) const;
    nlohmann::json rules_json() const;

    bool exists(const std::string& name) const;
    bool is_group(const std::string& name) const;
    std::vector<std::string> members(const std::string& name) const;
    SelectResult select(const std::string& group, const std::string& member);

    // The entries a request through `name` passes, outbound first ("HK-01", "Proxy").
    std::vector<std::string> resolve_chain(const std::string& name) const;
    // Whether the outbound that `name` ends at is REJECT.
    bool ends_in_reject(const std::string& name) const;

    void record_delay(const std::string& name, std::uint32_t delay);
    // After a group test: url-test groups move to the fastest member, fallback groups to the
    // first member that answered.
    void settle_group(const std::string& group, const std::map<std::string, std::uint32_t>& results);

    // `ip` is empty when the destination is a name that was not resolved.
    Route route(const std::string& mode, const std::string& host, const std::string& ip, std::uint16_t port) const;

    // Keeps the choices of groups that still exist with the same member (a reload keeps the
    // user's selections, as mihomo does through its cache file).
    void adopt_selections(const ProxyModel& previous);

private:
    enum class Kind { direct, reject, node, group };
    struct Entry {
        std::string name;
        std::string type;        // mihomo's display type: Shadowsocks, Selector, ...
        std::string group_type;  // the file's group type for groups
        Kind kind = Kind::node;
        bool udp = false;
        bool hidden = false;
        std::string icon;
        std::string test_url;
        std::vector<std::string> members;
        std::string now;
        std::string fixed;  // url-test, fallback: the member a selection pinned
        std::deque<DelayRecord> history;
    };

    const Entry* find(const std::string& name) const;
    Entry* find(const std::string& name);
    bool alive(const Entry& entry) const;
    std::string current_pick(const Entry& group) const;
    nlohmann::json entry_json(const Entry& entry) const;

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // DIRECT, REJECT, nodes, groups, GLOBAL
    std::map<std::string, std::size_t> index_;
    std::vector<RuleDef> rules_;
};

}  // namespace tavrel::standins::core
