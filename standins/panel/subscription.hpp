#pragma once
// The subscription the panel's client route hands out, in the format its User-Agent (or ?flag=)
// picks: the core's full YAML for "meta", the same YAML for "clash" and "stash", and for every
// other client (and no flag at all) one base64 line of share links. Every node points at
// 127.0.0.1, so nothing a demo or test does reaches another machine.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::standins::panel {

enum class SubscriptionFormat { meta_yaml, clash_yaml, links_base64 };

struct SubscriptionUser {
    std::string uuid;  // the nodes' password / id
    std::int64_t upload = 0, download = 0, total = 0;
    std::optional<std::int64_t> expire;  // none: never expires
};

struct SubscriptionServer {
    std::string name;  // shown as is: flag emoji, Chinese and English words
    std::string type;  // ss, trojan or vmess
    int port = 0;
};

// `flag` lower case: the first known word found wins, in the real panel's order.
SubscriptionFormat subscription_format_for(const std::string& flag);

std::string render_subscription(SubscriptionFormat format, const SubscriptionUser& user,
                                const std::vector<SubscriptionServer>& servers, const std::string& app_name);

// subscription-userinfo, profile-update-interval and content-disposition.
std::vector<std::pair<std::string, std::string>> subscription_headers(const SubscriptionUser& user,
                                                                      const std::string& app_name);

}  // namespace tavrel::standins::panel
