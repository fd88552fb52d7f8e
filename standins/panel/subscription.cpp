/*
 * Renders one user's server list as a client subscription, together with the HTTP headers that go
 * with it. subscription_format_for turns a client flag into a format, and render_subscription then
 * builds either a YAML configuration or a base64 block of share links. Both renderers walk the
 * servers in the given order, use the user's uuid as the credential for each, and treat a type
 * other than ss or trojan as vmess. The functions share no state: their output depends on the
 * arguments alone.
 */
#include "subscription.hpp"

#include <cctype>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "remote_config_codec.hpp"

namespace tavrel::standins::panel {
namespace {

// rawurlencode: everything but unreserved characters as %XX.
std::string rawurlencode(const std::string& s) {
    std::string out;
    // Works on bytes, so a UTF-8 character becomes several escapes: é gives %C3%A9, and a space
    // gives %20. The unsigned type matters, since a negative char would print as eight hex digits
    // and be cut off by the buffer.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the terminating null.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// A YAML double-quoted scalar (names carry emoji, spaces and CJK text).
std::string yq(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // Quotes and backslashes get a backslash in front, so a"b becomes "a\"b". Other bytes,
        // multi-byte UTF-8 among them, pass through unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string name_list(const std::vector<SubscriptionServer>& servers) {
    std::string out;
    // The separator is added once out holds something, so servers A and B give "A", "B" with no
    // comma at either end.
    for (const auto& s : servers) out += (out.empty() ? "" : ", ") + yq(s.name);
    return out;
}

std::string yaml(const SubscriptionUser& user, const std::vector<SubscriptionServer>& servers,
                 const std::string& app_name) {
    std::string y;
    y += "mixed-port: 7890\nallow-lan: false\nbind-address: \"*\"\nmode: rule\nlog-level: info\n";
    y += "external-controller: 127.0.0.1:9090\n";
    y += "proxies:\n";
    for (const auto& s : servers) {
        // The fields shared by the three kinds of entry. The type is written as given, also for
        // the fallback branch.
        const std::string common =
            "name: " + yq(s.name) + ", type: " + s.type + ", server: 127.0.0.1, port: " + std::to_string(s.port);
        if (s.type == "ss")
            y += "  - {" + common + ", cipher: aes-128-gcm, password: " + yq(user.uuid) + ", udp: true}\n";
        else if (s.type == "trojan")
            y += "  - {" + common + ", password: " + yq(user.uuid) +
                 ", udp: true, sni: localhost, skip-cert-verify: true}\n";
        else
            y += "  - {" + common + ", uuid: " + user.uuid + ", alterId: 0, cipher: auto, udp: true}\n";
    }
    // The groups refer to proxies by name, so they use the same quoting as the proxy entries
    // above.
    const std::string names = name_list(servers);
    y += "proxy-groups:\n";
    // This group offers the two automatic groups first and then each server. Its name is the
    // target of the rules below, so both must come from app_name.
    y += "  - {name: " + yq(app_name) + ", type: select, proxies: [\"自动选择\", \"故障转移\", " + names + "]}\n";
    y += "  - {name: \"自动选择\", type: url-test, proxies: [" + names +
         "], url: \"http://www.gstatic.com/generate_204\", interval: 86400}\n";
    y += "  - {name: \"故障转移\", type: fallback, proxies: [" + names +
         "], url: \"http://www.gstatic.com/generate_204\", interval: 7200}\n";
    y += "rules:\n";
    y += "  - DOMAIN-SUFFIX,local,DIRECT\n";
    y += "  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n";
    y += "  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve\n";
    y += "  - DOMAIN-KEYWORD,google," + app_name + "\n";
    y += "  - DOMAIN-SUFFIX,cn,DIRECT\n";
    // Rules are tried from top to bottom and MATCH accepts everything, so it has to stay last.
    y += "  - MATCH," + app_name + "\n";
    return y;
}

std::string links(const SubscriptionUser& user, const std::vector<SubscriptionServer>& servers) {
    std::string out;
    for (const auto& s : servers) {
        const std::string port = std::to_string(s.port);
        if (s.type == "ss") {
            std::string userinfo = base64_encode("aes-128-gcm:" + user.uuid);
            // The user part sits inside a URL, so it takes the URL-safe base64 alphabet and drops
            // the padding. With a 36-character uuid the input is 48 bytes, which encode to 64
            // characters with no padding to drop.
            for (auto& c : userinfo) c = c == '+' ? '-' : c == '/' ? '_' : c;
            while (!userinfo.empty() && userinfo.back() == '=') userinfo.pop_back();
            out += "ss://" + userinfo + "@127.0.0.1:" + port + "#" + rawurlencode(s.name) + "\r\n";
        } else if (s.type == "trojan") {
            out += "trojan://" + user.uuid + "@127.0.0.1:" + port + "?allowInsecure=1&peer=localhost&sni=localhost#" +
                   rawurlencode(s.name) + "\r\n";
        } else {
            // The port and the other numbers are written as strings. The name needs no
            // percent-encoding here, because the whole object is base64-encoded.
            const nlohmann::ordered_json v = {{"v", "2"},        {"ps", s.name}, {"add", "127.0.0.1"}, {"port", port},
                                              {"id", user.uuid}, {"aid", "0"},   {"net", "tcp"},       {"type", "none"},
                                              {"host", ""},      {"path", ""},   {"tls", ""}};
            out += "vmess://" + base64_encode(v.dump()) + "\r\n";
        }
    }
    // The complete list is encoded once more, so vmess entries are base64 inside base64.
    return base64_encode(out);
}

}  // namespace

SubscriptionFormat subscription_format_for(const std::string& flag) {
    // The real panel's order; the first word found wins.
    static const char* const words[] = {"v2rayng",     "v2rayn",       "surge",    "surfboard", "stash",
                                        "shadowsocks", "shadowrocket", "sagernet", "ssrplus",   "quantumult%20x",
                                        "passwall",    "loon",         "general",  "meta",      "clash"};
    for (const char* w : words) {
        // Matches anywhere in the flag, and the table order decides between several hits:
        // clash.meta contains both words but finds meta first, while clash-verge falls through to
        // clash.
        if (flag.find(w) == std::string::npos) continue;
        // A std::string makes the comparisons below compare text; two const char pointers would
        // compare addresses.
        const std::string word = w;
        if (word == "meta") return SubscriptionFormat::meta_yaml;
        if (word == "clash" || word == "stash") return SubscriptionFormat::clash_yaml;
        return SubscriptionFormat::links_base64;
    }
    return SubscriptionFormat::links_base64;
}

std::string render_subscription(SubscriptionFormat format, const SubscriptionUser& user,
                                const std::vector<SubscriptionServer>& servers, const std::string& app_name) {
    // Both YAML formats share one renderer, and app_name has no effect on the link format.
    if (format == SubscriptionFormat::links_base64) return links(user, servers);
    return yaml(user, servers, app_name);
}

std::vector<std::pair<std::string, std::string>> subscription_headers(const SubscriptionUser& user,
                                                                      const std::string& app_name) {
    // Without an expiry the field stays but is empty, as in "total=10; expire=". The
    // filename*=UTF-8'' form requires a percent-encoded value, which lets app_name hold non-ASCII
    // text.
    return {{"subscription-userinfo", "upload=" + std::to_string(user.upload) + "; download=" +
                                          std::to_string(user.download) + "; total=" + std::to_string(user.total) +
                                          "; expire=" + (user.expire ? std::to_string(*user.expire) : std::string())},
            {"profile-update-interval", "24"},
            {"content-disposition", "attachment;filename*=UTF-8''" + rawurlencode(app_name)}};
}

}  // namespace tavrel::standins::panel
