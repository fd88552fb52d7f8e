#pragma once
// The records the mobile commands exchange with the page. The configurations are read from command
// arguments with the record reader's texts; every record is written as compact JSON in field
// order, absent values as null. debug_text gives the field-by-field form the log lines show
// (PerAppProxyConfig { enabled: true, bypass_mode: false, apps: ["a", "b"] }).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json.hpp"

namespace tavrel::mobile {

struct PerAppProxyConfig {
    bool enabled = false;
    bool bypass_mode = false;
    std::vector<std::string> apps;
    static const utils::json::Record<PerAppProxyConfig>& json_record();
};

enum class OnDemandAction { Connect, Disconnect, EvaluateConnection, Ignore };

struct OnDemandRule {
    OnDemandAction action = OnDemandAction::Connect;
    std::optional<std::string> interface_type;
    std::vector<std::string> ssid_match;
    std::vector<std::string> dns_search_domain_match;
    std::vector<std::string> dns_server_address_match;
    std::optional<std::string> description;
    static const utils::json::Record<OnDemandRule>& json_record();
};

struct OnDemandConfig {
    bool enabled = false;
    std::vector<OnDemandRule> rules;
    static const utils::json::Record<OnDemandConfig>& json_record();
};

struct MobilePlatformInfo {
    std::string platform;
    std::string os_name;
    std::string os_version;
    std::optional<std::string> device_model;
    std::optional<std::string> manufacturer;
    bool is_tablet = false;
    bool is_tv = false;
    std::optional<std::int32_t> sdk_version;
    bool supports_vpn = false;
    bool supports_per_app_proxy = false;
    bool supports_on_demand = false;
    static const utils::json::Record<MobilePlatformInfo>& json_record();
};

struct VpnStatus {
    std::string status;
    std::optional<std::string> current_node;
    std::uint64_t upload_bytes = 0;
    std::uint64_t download_bytes = 0;
    std::optional<std::string> connected_at;
    std::optional<std::string> last_error;
    static const utils::json::Record<VpnStatus>& json_record();
};

struct BatteryStatus {
    std::int32_t level = 0;
    bool is_charging = false;
    bool is_low_power_mode = false;
    bool is_ignoring_battery_optimization = false;
    static const utils::json::Record<BatteryStatus>& json_record();
};

std::string debug_text(const PerAppProxyConfig& c);
std::string debug_text(const OnDemandRule& r);
std::string debug_text(const OnDemandConfig& c);
std::string debug_text(const std::vector<std::string>& list);

}  // namespace tavrel::mobile
