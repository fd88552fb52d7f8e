/*
 * Builds the small HTML document that holds the support chat in a frame, together with the policy
 * limiting what it may frame. chat_frame_document() derives the allowed origin from the configured
 * chat, takes the wanted address from the request's query, and frames it only when the parsed
 * address has that same origin. Policy and address are both escaped before they enter the markup.
 * No state is kept, so a request is decided from its arguments alone.
 */
#include "shell/chat_frame.hpp"

#include <string>

#include "utils/url.hpp"

namespace tavrel::shell {
namespace {

// The host becomes part of the policy text, where a space or a semicolon would begin another
// source or directive, so only listed characters pass. Upper-case letters are refused as well.
bool plain_host(std::string_view host) {
    if (host.empty()) return false;
    auto all = [](std::string_view text, auto allowed) {
        for (char c : text)
            if (!allowed(c)) return false;
        return !text.empty();
    };
    // The size test refuses empty brackets: "[]" has two characters, while "[::1]" has five and
    // leaves "::1" to be checked.
    if (host.front() == '[') {
        // A serialised IPv6 literal: hex digits and colons between the brackets.
        return host.size() > 2 && host.back() == ']' && all(host.substr(1, host.size() - 2), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':';
               });
    }
    return all(host, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; });
}

bool web_scheme(const utils::Url& url) { return url.scheme == "http" || url.scheme == "https"; }

// The origin of a parsed http(s) address, or nullopt when its host is not plain.
std::optional<std::string> origin_of(const utils::Url& url) {
    if (!web_scheme(url) || !url.host || !plain_host(*url.host)) return std::nullopt;
    std::string out = url.scheme + "://" + *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
    return out;
}

// Returns -1 for a character that is no hex digit. Zero is a valid digit value, so callers have to
// test for >= 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding of one value; a stray "%" stays as it is.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // For "%2F" the digits are 2 and 15, and 2 * 16 + 15 = 47 is "/". The result is not
            // looked at again, so "%252F" decodes to "%2F" and no further.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> query_value(std::string_view target, std::string_view key) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(mark + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        // The pair is split before decoding, so an encoded "&" or "=" stays inside its value. The
        // first matching key wins, and a key without "=" counts as present with an empty value.
        if (form_decode(pair.substr(0, eq)) == key)
            return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Escapes both kinds of quote, so the result fits an attribute quoted either way. The quotes
// around 'none' in the policy are escaped too; the browser's parser restores them before it reads
// the policy.
std::string html_attribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string frame_policy(const std::optional<std::string>& origin) {
    // No script at all: the document only holds the chat's frame. Its one style rule is inline.
    return "default-src 'none'; style-src 'unsafe-inline'; frame-src " + origin.value_or("'none'") +
           "; base-uri 'none'; form-action 'none'";
}

}  // namespace

std::optional<std::string> chat_frame_origin(std::string_view crisp_id) {
    if (crisp_id.empty()) return std::nullopt;
    auto url = utils::parse_url(crisp_id);
    // A web address with an unusable host ends as nullopt here and does not fall back to the chat
    // service. Only text that is not an http or https address is read as a site identifier.
    if (url.ok() && web_scheme(url.value())) return origin_of(url.value());
    return std::string(kChatServiceOrigin);
}

bool is_chat_frame_request(std::string_view request_target) {
    const std::string_view path = request_target.substr(0, request_target.find_first_of("?#"));
    return path == kChatFramePath;
}

ChatFrameDocument chat_frame_document(std::string_view request_target, const std::optional<std::string>& crisp_id) {
    const std::optional<std::string> allowed = crisp_id ? chat_frame_origin(*crisp_id) : std::nullopt;
    std::optional<std::string> address;
    if (allowed) {
        if (auto given = query_value(request_target, "address")) {
            // Since allowed holds a value here, an address without a usable origin, which yields
            // nullopt, can't compare equal. Scheme, host and port all take part in the comparison.
            auto url = utils::parse_url(*given);
            // The address framed is the one checked: as the browser will read it.
            if (url.ok() && origin_of(url.value()) == allowed) address = url.value().href();
        }
    }
    ChatFrameDocument doc;
    doc.frames_chat = address.has_value();
    // A refused address closes the policy to 'none' as well, even when the configured chat has a
    // valid origin.
    doc.security_policy = frame_policy(doc.frames_chat ? allowed : std::nullopt);
    doc.body =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\" />\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
        html_attribute(doc.security_policy) +
        "\" />\n<meta name=\"referrer\" content=\"no-referrer\" />\n<title>Support</title>\n"
        "<style>html,body{margin:0;height:100%;background:#fff}"
        "iframe{display:block;border:0;width:100%;height:100%}</style>\n</head><body>";
    if (address) {
        doc.body += "<iframe src=\"" + html_attribute(*address) +
                    "\" title=\"Support\" referrerpolicy=\"no-referrer\" allow=\"clipboard-write\"></iframe>";
    }
    doc.body += "</body></html>\n";
    return doc;
}

}  // namespace tavrel::shell
