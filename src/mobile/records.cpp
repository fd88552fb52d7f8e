/*
 * Describes the mobile records to the JSON layer as tables of fields and renders the on-demand and
 * per-app configurations as log text. Each json_record() builds its table once, in a
 * function-local static, and hands out a reference to it. The on-demand action is the one field
 * with a converter of its own, which accepts two forms and writes one. The debug_text overloads
 * build on each other, from a list of strings to a rule and on to a whole configuration.
 */
#include "mobile/records.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace tavrel::mobile {

namespace json = utils::json;

namespace {

// Indexed by the numeric value of OnDemandAction, so the order must follow the enumerators:
// "evaluateconnection" at index 2 is EvaluateConnection. A fifth enumerator without a word here
// would make write() index past the end. The error text in by_word repeats these words by hand and
// has to change with them.
constexpr std::array<std::string_view, 4> kActionWords = {"connect", "disconnect", "evaluateconnection", "ignore"};
// Same order as the enum and the words above, but used for log text, not for JSON.
constexpr std::array<std::string_view, 4> kActionNames = {"Connect", "Disconnect", "EvaluateConnection", "Ignore"};

// An action is its word, or a map of its word to null (the long form of a unit variant).
struct ActionKind {
    using value_type = OnDemandAction;

    // The comparison is exact, so "connect" gives index 0 and Connect while "Connect" is refused.
    // `out` is assigned only on a match; `word_node` serves just to place the error.
    static bool by_word(const json::Node& word_node, std::string_view word, OnDemandAction& out,
                        json::ReadContext& ctx) {
        for (std::size_t i = 0; i < kActionWords.size(); ++i) {
            if (word == kActionWords[i]) {
                out = static_cast<OnDemandAction>(i);
                return true;
            }
        }
        return ctx.fail(fmt::format("unknown variant `{}`, expected one of `connect`, `disconnect`, "
                                    "`evaluateconnection`, `ignore`",
                                    word),
                        word_node.begin);
    }

    bool read(const json::Node& n, OnDemandAction& out, json::ReadContext& ctx) const {
        if (n.type == json::Type::string) return by_word(n, n.string, out, ctx);
        if (n.type == json::Type::object) {
            // Also guards front() below, which must not be called on an empty container: both {}
            // and an object with two keys end here.
            if (n.members.size() != 1) return ctx.invalid_value(n, "map with a single key");
            const auto& m = n.members.front();
            // Held in a local so that a known word with a non-null value fails without touching
            // `out`.
            OnDemandAction action{};
            // Passes the object's node with the key's text, so an unknown key is reported at the
            // start of the object. {"ignore": null} gives Ignore, while {"ignore": 1} gets past
            // this line and fails on its value.
            if (!by_word(n, m.key, action, ctx)) return false;
            if (!m.value.is_null()) return ctx.invalid_type(m.value, "unit variant");
            out = action;
            return true;
        }
        // Null, booleans, arrays and numbers end here, so the number 0 is not taken for Connect.
        return ctx.invalid_type(n, "string or map");
    }
    // An action read from the long form comes back short: {"disconnect": null} is written as
    // "disconnect". The index is unchecked, so `a` must be one of the declared enumerators.
    void write(OnDemandAction a, json::Node& out) const {
        out = json::Node::of_string(std::string(kActionWords[static_cast<std::size_t>(a)]));
    }
};

// Wraps a present value in Some(...), so an empty string still reads differently from an absent
// one.
std::string optional_text(const std::optional<std::string>& v) {
    return v ? fmt::format("Some({})", utils::debug_quote(*v)) : std::string("None");
}

}  // namespace

const json::Record<PerAppProxyConfig>& PerAppProxyConfig::json_record() {
    // C++ initialises a local static once even when several threads arrive together, so the first
    // callers need no lock.
    static const json::Record<PerAppProxyConfig> r{"PerAppProxyConfig",
                                                   {
                                                       json::field("enabled", &PerAppProxyConfig::enabled),
                                                       json::field("bypassMode", &PerAppProxyConfig::bypass_mode),
                                                       json::field("apps", &PerAppProxyConfig::apps),
                                                   }};
    return r;
}

const json::Record<OnDemandRule>& OnDemandRule::json_record() {
    // ActionKind makes the enum travel as a word; the other fields name no converter and take the
    // default for their type.
    static const json::Record<OnDemandRule> r{
        "OnDemandRule",
        {
            json::field("action", &OnDemandRule::action, ActionKind{}),
            json::field("interfaceType", &OnDemandRule::interface_type),
            json::field("ssidMatch", &OnDemandRule::ssid_match),
            json::field("dnsSearchDomainMatch", &OnDemandRule::dns_search_domain_match),
            json::field("dnsServerAddressMatch", &OnDemandRule::dns_server_address_match),
            json::field("description", &OnDemandRule::description),
        }};
    return r;
}

const json::Record<OnDemandConfig>& OnDemandConfig::json_record() {
    static const json::Record<OnDemandConfig> r{"OnDemandConfig",
                                                {
                                                    json::field("enabled", &OnDemandConfig::enabled),
                                                    json::field("rules", &OnDemandConfig::rules),
                                                }};
    return r;
}

const json::Record<MobilePlatformInfo>& MobilePlatformInfo::json_record() {
    // Keys are spelled out and not derived from the members, so renaming a member leaves the JSON
    // unchanged, while editing a key changes what the page exchanges.
    static const json::Record<MobilePlatformInfo> r{
        "MobilePlatformInfo",
        {
            json::field("platform", &MobilePlatformInfo::platform),
            json::field("osName", &MobilePlatformInfo::os_name),
            json::field("osVersion", &MobilePlatformInfo::os_version),
            json::field("deviceModel", &MobilePlatformInfo::device_model),
            json::field("manufacturer", &MobilePlatformInfo::manufacturer),
            json::field("isTablet", &MobilePlatformInfo::is_tablet),
            json::field("isTv", &MobilePlatformInfo::is_tv),
            json::field("sdkVersion", &MobilePlatformInfo::sdk_version),
            json::field("supportsVpn", &MobilePlatformInfo::supports_vpn),
            json::field("supportsPerAppProxy", &MobilePlatformInfo::supports_per_app_proxy),
            json::field("supportsOnDemand", &MobilePlatformInfo::supports_on_demand),
        }};
    return r;
}

const json::Record<VpnStatus>& VpnStatus::json_record() {
    // `status` is a plain string, and this table puts no limit on its values.
    static const json::Record<VpnStatus> r{"VpnStatus",
                                           {
                                               json::field("status", &VpnStatus::status),
                                               json::field("currentNode", &VpnStatus::current_node),
                                               json::field("uploadBytes", &VpnStatus::upload_bytes),
                                               json::field("downloadBytes", &VpnStatus::download_bytes),
                                               json::field("connectedAt", &VpnStatus::connected_at),
                                               json::field("lastError", &VpnStatus::last_error),
                                           }};
    return r;
}

const json::Record<BatteryStatus>& BatteryStatus::json_record() {
    static const json::Record<BatteryStatus> r{
        "BatteryStatus",
        {
            json::field("level", &BatteryStatus::level),
            json::field("isCharging", &BatteryStatus::is_charging),
            json::field("isLowPowerMode", &BatteryStatus::is_low_power_mode),
            json::field("isIgnoringBatteryOptimization", &BatteryStatus::is_ignoring_battery_optimization),
        }};
    return r;
}

// The separator goes before each element but the first, so an empty list gives [] with no stray
// comma.
std::string debug_text(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out += ", ";
        out += utils::debug_quote(list[i]);
    }
    return out + "]";
}

std::string debug_text(const PerAppProxyConfig& c) {
    // Doubled braces are fmt's escape for literal ones. The labels are the C++ member names, so
    // bypassMode in the JSON reads bypass_mode here.
    return fmt::format("PerAppProxyConfig {{ enabled: {}, bypass_mode: {}, apps: {} }}", c.enabled, c.bypass_mode,
                       debug_text(c.apps));
}

std::string debug_text(const OnDemandRule& r) {
    // Values are matched to placeholders by position, so a new field needs both in the same place.
    // An action of Disconnect has the value 1 and picks the second entry of kActionNames.
    return fmt::format(
        "OnDemandRule {{ action: {}, interface_type: {}, ssid_match: {}, dns_search_domain_match: {}, "
        "dns_server_address_match: {}, description: {} }}",
        kActionNames[static_cast<std::size_t>(r.action)], optional_text(r.interface_type), debug_text(r.ssid_match),
        debug_text(r.dns_search_domain_match), debug_text(r.dns_server_address_match), optional_text(r.description));
}

std::string debug_text(const OnDemandConfig& c) {
    std::string rules = "[";
    for (std::size_t i = 0; i < c.rules.size(); ++i) {
        if (i != 0) rules += ", ";
        // Not quoted, unlike the strings of a list: a rule's text already carries its own name and
        // braces.
        rules += debug_text(c.rules[i]);
    }
    rules += "]";
    return fmt::format("OnDemandConfig {{ enabled: {}, rules: {} }}", c.enabled, rules);
}

}  // namespace tavrel::mobile
