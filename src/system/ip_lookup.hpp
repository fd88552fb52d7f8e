#pragma once
// How the machine is seen from outside: its public address through the local proxy and without
// it, and the delay of one request through the proxy. The services asked are configurable, so
// tests point them at loopback servers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/clock.hpp"
#include "utils/result.hpp"

namespace tavrel::utils {
class StopSignal;
}

namespace tavrel::system {

struct IpInfo {
    std::string ip;
    std::optional<std::string> country;
    std::optional<std::string> country_code;
    std::optional<std::string> city;
    std::optional<std::string> isp;

    bool operator==(const IpInfo&) const = default;
};
nlohmann::ordered_json ip_info_json(const IpInfo& info);

// The three reply shapes of the geolocation services (see read_ip_reply).
enum class ReplyForm { A, B, C };

struct IpLookupConfig {
    // Asked in this order, pass after pass.
    std::vector<std::string> services = {"https://ipwho.is/", "http://ip-api.com/json", "https://ipinfo.io/json"};
    // A service address holding the first fragment is read with form A, the second with form B,
    // any other with form C.
    std::string form_a_fragment = "ipwho.is";
    std::string form_b_fragment = "ip-api.com";
    // The default target of the delay test; answers 204.
    std::string connectivity_url = "http://www.gstatic.com/generate_204";
    std::chrono::milliseconds request_timeout{10000};
    std::chrono::milliseconds delay_timeout{5000};
    std::chrono::milliseconds pass_pause{3000};
    int passes = 3;
};

ReplyForm reply_form_for(std::string_view url, const IpLookupConfig& config);
// A usable reply: an object whose ip field is text; other fields taken when they are text.
std::optional<IpInfo> read_ip_reply(const nlohmann::json& reply, ReplyForm form);

// Both lookups pause on `clock` between passes. Once `stop` is set (the application quits) a
// lookup gives up at once, in a pause or in a request, with its usual failure text.

// Through the proxy at 127.0.0.1:`proxy_port`; "无法获取代理 IP" after the last pass.
Result<IpInfo, std::string> lookup_proxy_ip(std::uint16_t proxy_port, const IpLookupConfig& config, utils::Clock& clock,
                                            const utils::StopSignal* stop = nullptr);
// Straight, whatever the environment's proxy variables say; "无法获取真实 IP" after the last pass.
Result<IpInfo, std::string> lookup_real_ip(const IpLookupConfig& config, utils::Clock& clock,
                                           const utils::StopSignal* stop = nullptr);

// One GET through the proxy: whole milliseconds until the status arrives for a 2xx status, else
// -1. Only http and https targets ("Invalid URL: must start with http:// or https://").
Result<std::int64_t, std::string> measure_proxy_delay(std::string_view url, std::uint16_t proxy_port,
                                                      const IpLookupConfig& config, utils::Clock& clock);

// True for text starting with "http://" or "https://" exactly (lower case, nothing trimmed).
bool has_web_scheme(std::string_view url);

}  // namespace tavrel::system
