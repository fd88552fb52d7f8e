/*
 * Holds the outbounds and groups of one configuration and works out which outbound a connection is
 * reported as using. The constructor fills one table of built-in outbounds, configured nodes and
 * groups. After that, selections and delay results change what each group currently picks. A
 * routing call turns the mode and the first matching rule into a target name, then follows group
 * picks from that name down to a final outbound. Public methods that touch the table take the
 * model's mutex, while the lookup, pick and per-entry JSON helpers expect the caller to hold it.
 */
#include "model.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/asio/ip/address.hpp>

#include "log.hpp"

namespace tavrel::standins::core {
namespace {

// Delay records kept per entry; the eleventh result pushes out the oldest.
constexpr std::size_t kHistoryLimit = 10;

// Folds case one byte at a time, for host and payload comparisons. The lambda takes unsigned char
// because std::tolower is undefined for negative values, which a plain char can hold for bytes
// above 127.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Maps a configured node type to the name shown in the JSON. A type not listed here is not an
// error: the constructor then shows the configured text unchanged.
const std::map<std::string, std::string>& node_type_names() {
    static const std::map<std::string, std::string> names = {{"ss", "Shadowsocks"},
                                                             {"ssr", "ShadowsocksR"},
                                                             {"snell", "Snell"},
                                                             {"socks5", "Socks5"},
                                                             {"http", "Http"},
                                                             {"vmess", "Vmess"},
                                                             {"vless", "Vless"},
                                                             {"trojan", "Trojan"},
                                                             {"hysteria", "Hysteria"},
                                                             {"hysteria2", "Hysteria2"},
                                                             {"tuic", "Tuic"},
                                                             {"wireguard", "WireGuard"},
                                                             {"ssh", "Ssh"},
                                                             {"mieru", "Mieru"},
                                                             {"anytls", "AnyTLS"},
                                                             {"direct", "Direct"},
                                                             {"dns", "Dns"}};
    return names;
}

// Any type not tested above the last line, relay included, is reported as Relay.
std::string group_type_name(const std::string& type) {
    if (type == "select") return "Selector";
    if (type == "url-test") return "URLTest";
    if (type == "fallback") return "Fallback";
    if (type == "load-balance") return "LoadBalance";
    return "Relay";
}

// Group types that report a current member. The constructor uses this to set the starting pick and
// entry_json to decide whether to write "now"; a load-balance or relay group gets neither.
bool has_now(const std::string& group_type) {
    return group_type == "select" || group_type == "url-test" || group_type == "fallback";
}

// Whether `ip` lies inside `cidr` ("10.0.0.0/8", "2001:db8::/32").
bool in_cidr(const std::string& ip, const std::string& cidr) {
    const auto slash = cidr.find('/');
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(ip, ec);
    if (ec) return false;
    const auto net = boost::asio::ip::make_address(cidr.substr(0, slash), ec);
    // An IPv4 address never matches an IPv6 network or the reverse. Without this check the to_v4
    // and to_v6 conversions below would be applied to the wrong family and throw.
    if (ec || addr.is_v4() != net.is_v4()) return false;
    const int bits = addr.is_v4() ? 32 : 128;
    int prefix = bits;
    if (slash != std::string::npos) {
        try {
            prefix = std::stoi(cidr.substr(slash + 1));
        } catch (...) {
            return false;
        }
    }
    // The range check also keeps the bit loop inside the 16-byte arrays. A prefix of 0 passes and
    // matches every address of the same family, since the loop then compares nothing.
    if (prefix < 0 || prefix > bits) return false;
    // IPv4 fills only the first four bytes; the prefix is at most 32 there, so the rest is never
    // compared.
    std::array<unsigned char, 16> a{}, n{};
    if (addr.is_v4()) {
        const auto ab = addr.to_v4().to_bytes();
        const auto nb = net.to_v4().to_bytes();
        std::copy(ab.begin(), ab.end(), a.begin());
        std::copy(nb.begin(), nb.end(), n.begin());
    } else {
        a = addr.to_v6().to_bytes();
        n = net.to_v6().to_bytes();
    }
    for (int i = 0; i < prefix; ++i) {
        const int byte = i / 8, bit = 7 - i % 8;
        if (((a[byte] >> bit) & 1) != ((n[byte] >> bit) & 1)) return false;
    }
    return true;
}

// Splits the text at "/" or "," and tests each part as one port or an inclusive range. For
// "80,443/8000-9000", port 8080 fails the first two parts and matches the third. A part that is
// not a number is skipped through the catch, so the parts after it still count.
bool port_matches(std::uint16_t port, const std::string& ports_text) {
    std::size_t start = 0;
    while (start <= ports_text.size()) {
        const auto end = ports_text.find_first_of("/,", start);
        const std::string part = ports_text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const auto dash = part.find('-');
        try {
            if (dash == std::string::npos) {
                if (!part.empty() && std::stoul(part) == port) return true;
            } else if (std::stoul(part.substr(0, dash)) <= port && port <= std::stoul(part.substr(dash + 1))) {
                return true;
            }
        } catch (...) {}
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

bool has_param(const RuleDef& rule, const char* param) {
    return std::find(rule.params.begin(), rule.params.end(), param) != rule.params.end();
}

// Rule types the stand-in cannot evaluate (geo data, processes, rule sets) never match.
bool rule_matches(const RuleDef& rule, const std::string& host, const std::string& ip, std::uint16_t port) {
    // Host and payload are both folded, so domain rules ignore case. An empty host, meaning the
    // destination was given as an address, matches no domain rule.
    const std::string h = lower(host);
    const std::string p = lower(rule.payload);
    if (rule.type == "MATCH") return true;
    if (rule.type == "DOMAIN") return !h.empty() && h == p;
    if (rule.type == "DOMAIN-SUFFIX") {
        // The added dot keeps the match on a label boundary: payload "example.com" matches
        // "example.com" and "a.example.com" but not "myexample.com".
        return !h.empty() && (h == p || (h.size() > p.size() && h.ends_with("." + p)));
    }
    if (rule.type == "DOMAIN-KEYWORD") return !h.empty() && h.find(p) != std::string::npos;
    if (rule.type == "IP-CIDR" || rule.type == "IP-CIDR6") {
        if (has_param(rule, "src")) return in_cidr("127.0.0.1", rule.payload);
        // Names are not resolved here, so an address rule is passed over when the destination
        // address is unknown.
        return !ip.empty() && in_cidr(ip, rule.payload);
    }
    if (rule.type == "SRC-IP-CIDR") return in_cidr("127.0.0.1", rule.payload);
    if (rule.type == "DST-PORT") return port_matches(port, rule.payload);
    if (rule.type == "NETWORK") return p == "tcp";
    return false;
}

}  // namespace

ProxyModel::ProxyModel(const CoreConfig& config) : rules_(config.rules) {
    // Records the position before the push, so index_ points at the entry about to be added. If a
    // name repeats, the index moves to the later entry; the earlier one stays in entries_ but find
    // no longer reaches it.
    auto add = [this](Entry entry) {
        index_[entry.name] = entries_.size();
        entries_.push_back(std::move(entry));
    };
    auto make = [](std::string name, std::string type, Kind kind, bool udp) {
        Entry entry;
        entry.name = std::move(name);
        entry.type = std::move(type);
        entry.kind = kind;
        entry.udp = udp;
        return entry;
    };
    // mihomo's built-in outbounds; PASS and COMPATIBLE behave as DIRECT here.
    add(make("DIRECT", "Direct", Kind::direct, true));
    add(make("REJECT", "Reject", Kind::reject, true));
    add(make("REJECT-DROP", "RejectDrop", Kind::reject, true));
    add(make("PASS", "Pass", Kind::direct, true));
    add(make("COMPATIBLE", "Compatible", Kind::direct, true));
    // Collects the members of GLOBAL in order: these two, then every node, then every group.
    // GLOBAL is therefore built last, once the list is complete.
    std::vector<std::string> global_members = {"DIRECT", "REJECT"};
    for (const auto& proxy : config.proxies) {
        const auto& names = node_type_names();
        const auto it = names.find(proxy.type);
        add(make(proxy.name, it == names.end() ? proxy.type : it->second, Kind::node, proxy.udp));
        global_members.push_back(proxy.name);
    }
    for (const auto& group : config.groups) {
        Entry entry = make(group.name, group_type_name(group.type), Kind::group, true);
        entry.group_type = group.type;
        entry.hidden = group.hidden;
        entry.icon = group.icon.value_or("");
        entry.test_url = group.url;
        entry.members = group.proxies;
        if (!group.use.empty()) {
            log_warn("[Provider] proxy providers of group {} are not fetched by the stand-in", group.name);
        }
        // A select or url-test group starts on its first member. A group without members keeps an
        // empty pick, and a chain that reaches it ends there.
        if (has_now(group.type) && !entry.members.empty()) entry.now = entry.members.front();
        add(std::move(entry));
        global_members.push_back(group.name);
    }
    Entry global = make("GLOBAL", "Selector", Kind::group, true);
    global.group_type = "select";
    global.members = std::move(global_members);
    // Reads the front from the moved-to list, as global_members has been emptied by the move. The
    // list starts with DIRECT, so it is never empty and GLOBAL starts on DIRECT.
    global.now = global.members.front();
    add(std::move(global));
}

// Returns null for an unknown name. Takes no lock, so the caller must hold mutex_ for as long as
// it uses the pointer.
const ProxyModel::Entry* ProxyModel::find(const std::string& name) const {
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

ProxyModel::Entry* ProxyModel::find(const std::string& name) {
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

// An entry with no test yet counts as alive; after that only the latest record decides, and a
// delay of 0 stands for a failed test.
bool ProxyModel::alive(const Entry& entry) const { return entry.history.empty() || entry.history.back().delay > 0; }

// Gives the member a group forwards to, or an empty string if it has none. Needs mutex_ held,
// because the fallback case looks up other entries.
std::string ProxyModel::current_pick(const Entry& group) const {
    if (group.members.empty()) return {};
    if (group.group_type == "select") return group.now;
    // The pin is tested before the measured pick, so it holds even when that member's last test
    // failed or settle_group has found a faster one.
    if (!group.fixed.empty()) return group.fixed;  // a url-test or fallback group pinned by a selection
    if (group.group_type == "url-test") return group.now;
    if (group.group_type == "fallback") {
        // Takes the first live member in configured order, skipping names that are not in the
        // table. If none is alive, the first member is used anyway.
        for (const auto& member : group.members) {
            const Entry* m = find(member);
            if (m != nullptr && alive(*m)) return member;
        }
        return group.members.front();
    }
    if (group.group_type == "relay") return group.members.back();
    return group.members.front();  // load-balance: every connection to its first member
}

// Builds the JSON for one entry under the caller's lock. "now" comes from current_pick rather than
// the stored field, so it shows a pin or the fallback choice of this moment.
nlohmann::json ProxyModel::entry_json(const Entry& entry) const {
    nlohmann::json history = nlohmann::json::array();
    for (const auto& record : entry.history) {
        history.push_back({{"time", record.time}, {"delay", record.delay}});
    }
    nlohmann::json out = {{"name", entry.name},
                          {"type", entry.type},
                          {"udp", entry.udp},
                          {"xudp", false},
                          {"tfo", false},
                          {"mptcp", false},
                          {"smux", false},
                          {"interface", ""},
                          {"routing-mark", 0},
                          {"dialer-proxy", ""},
                          {"id", ""},
                          {"alive", alive(entry)},
                          {"history", std::move(history)},
                          {"extra", nlohmann::json::object()}};
    if (entry.kind == Kind::group) {
        out["all"] = entry.members;
        if (has_now(entry.group_type)) out["now"] = current_pick(entry);
        out["hidden"] = entry.hidden;
        out["icon"] = entry.icon;
        out["testUrl"] = entry.test_url;
        out["expectedStatus"] = "*";
        if (entry.group_type == "url-test") out["fixed"] = entry.fixed;
    }
    return out;
}

nlohmann::json ProxyModel::all_json() const {
    // Held across the whole loop, so every entry is shown in the same state.
    std::lock_guard lock(mutex_);
    nlohmann::json proxies = nlohmann::json::object();
    for (const auto& entry : entries_) proxies[entry.name] = entry_json(entry);
    return {{"proxies", std::move(proxies)}};
}

std::optional<nlohmann::json> ProxyModel::one_json(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const Entry* entry = find(name);
    if (entry == nullptr) return std::nullopt;
    return entry_json(*entry);
}

nlohmann::json ProxyModel::rules_json() const {
    nlohmann::json rules = nlohmann::json::array();
    for (const auto& rule : rules_) {
        rules.push_back(
            {{"type", rule_display_type(rule.type)}, {"payload", rule.payload}, {"proxy", rule.target}, {"size", -1}});
    }
    return {{"rules", std::move(rules)}};
}

bool ProxyModel::exists(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return find(name) != nullptr;
}

bool ProxyModel::is_group(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const Entry* entry = find(name);
    return entry != nullptr && entry->kind == Kind::group;
}

std::vector<std::string> ProxyModel::members(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const Entry* entry = find(name);
    return entry == nullptr ? std::vector<std::string>{} : entry->members;
}

// Checks in order that the name exists, that it is a group type which accepts a selection, and
// that the member belongs to it. Nothing changes unless all three pass.
ProxyModel::SelectResult ProxyModel::select(const std::string& group, const std::string& member) {
    std::lock_guard lock(mutex_);
    Entry* entry = find(group);
    if (entry == nullptr) return SelectResult::not_found;
    const std::string& type = entry->group_type;
    if (entry->kind != Kind::group || (type != "select" && type != "url-test" && type != "fallback")) {
        return SelectResult::not_selector;
    }
    if (std::find(entry->members.begin(), entry->members.end(), member) == entry->members.end()) {
        return SelectResult::no_such_member;
    }
    // mihomo accepts a selection on url-test and fallback groups too: it pins that member.
    if (type == "select")
        entry->now = member;
    else
        entry->fixed = member;
    return SelectResult::ok;
}

// Follows picks from the name down and returns the path reversed, final outbound first. If GLOBAL
// picks group Auto and Auto picks node A, the result is A, Auto, GLOBAL. An unknown starting name
// gives an empty list; an unknown or empty pick further down leaves the last group found at the
// front.
std::vector<std::string> ProxyModel::resolve_chain(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> outward;
    std::string current = name;
    // Loops are refused when the file is read; the bound only guards against a bad model.
    for (std::size_t depth = 0; depth <= entries_.size(); ++depth) {
        const Entry* entry = find(current);
        if (entry == nullptr) break;
        outward.push_back(current);
        if (entry->kind != Kind::group) break;
        current = current_pick(*entry);
        if (current.empty()) break;
    }
    std::reverse(outward.begin(), outward.end());
    return outward;
}

// Takes no lock of its own because resolve_chain locks mutex_ and the result is a copy.
bool ProxyModel::ends_in_reject(const std::string& name) const {
    const auto chain = resolve_chain(name);
    return !chain.empty() && (chain.front() == "REJECT" || chain.front() == "REJECT-DROP");
}

void ProxyModel::record_delay(const std::string& name, std::uint32_t delay) {
    std::lock_guard lock(mutex_);
    Entry* entry = find(name);
    if (entry == nullptr) return;
    entry->history.push_back({rfc3339_now(), delay});
    while (entry->history.size() > kHistoryLimit) entry->history.pop_front();
}

// Moves a url-test group to its fastest tested member. Results of 0 are failures and are skipped:
// with A 120, B 0 and C 80 the pick becomes C. On a tie the earlier member stays, and if no member
// has a usable result the old pick is kept.
void ProxyModel::settle_group(const std::string& group, const std::map<std::string, std::uint32_t>& results) {
    std::lock_guard lock(mutex_);
    Entry* entry = find(group);
    if (entry == nullptr || entry->group_type != "url-test") return;
    std::string best;
    std::uint32_t best_delay = 0;
    for (const auto& member : entry->members) {
        const auto it = results.find(member);
        if (it == results.end() || it->second == 0) continue;
        if (best.empty() || it->second < best_delay) {
            best = member;
            best_delay = it->second;
        }
    }
    if (!best.empty()) entry->now = best;
}

Route ProxyModel::route(const std::string& mode, const std::string& host, const std::string& ip,
                        std::uint16_t port) const {
    Route route;
    // The target for any mode other than "global" or "rule", and for rule mode when nothing
    // matches; the rule fields then stay unset.
    std::string target = "DIRECT";
    if (mode == "global") {
        target = "GLOBAL";
    } else if (mode == "rule") {
        // Rules are tried in configured order and the first match ends the search, so a MATCH rule
        // hides all rules after it.
        for (const auto& rule : rules_) {
            if (rule_matches(rule, host, ip, port)) {
                target = rule.target;
                route.rule = rule_display_type(rule.type);
                route.rule_payload = rule.payload;
                break;
            }
        }
    }
    route.chains = resolve_chain(target);
    // An empty chain means the target name is not in the table. The connection is then reported as
    // DIRECT, while the rule fields still name the rule that matched.
    if (route.chains.empty()) route.chains = {"DIRECT"};
    // Tests the chain already resolved instead of calling ends_in_reject, which would resolve
    // again and could see a newer selection. Both places compare names, not Kind, so a new
    // rejecting outbound must be added to each.
    route.reject = route.chains.front() == "REJECT" || route.chains.front() == "REJECT-DROP";
    return route;
}

// Carries select choices over from another model, GLOBAL's included. A choice survives only if the
// new group still lists that member; otherwise the first member stays picked. Pins and delay
// history are not carried over.
void ProxyModel::adopt_selections(const ProxyModel& previous) {
    // Locks both mutexes together without risk of deadlock. The argument must be a different
    // model, or the same mutex would be locked twice.
    std::scoped_lock lock(mutex_, previous.mutex_);
    for (auto& entry : entries_) {
        if (entry.kind != Kind::group || entry.group_type != "select") continue;
        const Entry* old = previous.find(entry.name);
        if (old == nullptr || old->kind != Kind::group) continue;
        if (std::find(entry.members.begin(), entry.members.end(), old->now) != entry.members.end()) {
            entry.now = old->now;
        }
    }
}

}  // namespace tavrel::standins::core
