#pragma once
// Absolute web addresses as browsers read them (the WHATWG URL rules, without a base address):
// special schemes (http, https, ws, wss, ftp, file) with host parsing (IPv4 in all its forms,
// bracketed IPv6, international domain names through libidn2, forbidden code points, port range),
// and every other scheme with an opaque host or an opaque path (about:, data:, mailto: ...).
// The serialised form (href) is what a browser shows for the same text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace tavrel::utils {

// Why a text is not an absolute address. The texts are fixed: callers put them after "Invalid URL: ".
enum class UrlError : std::uint8_t {
    RelativeWithoutBase,  // "relative URL without a base"
    EmptyHost,            // "empty host"
    IdnaError,            // "invalid international domain name"
    InvalidPort,          // "invalid port number"
    InvalidIpv4,          // "invalid IPv4 address"
    InvalidIpv6,          // "invalid IPv6 address"
    InvalidDomainChar,    // "invalid domain character"
    Overflow,             // "URLs more than 4 GB are not supported"
};

std::string_view url_error_text(UrlError e);

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;    // serialised ("[::1]", "127.0.0.1", "xn--..."); "" for file:///
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    bool opaque_path = false;
    std::string path;  // serialised: "/a/b" or the opaque text
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    // The whole address.
    std::string href() const;
    // The address without user name, password, query and fragment: the form that goes into logs.
    std::string redacted() const;
};

bool is_special_scheme(std::string_view scheme);

// Parses `input` as an absolute address. Leading and trailing C0 controls and spaces are ignored,
// tabs and line breaks anywhere are dropped, as browsers do.
Result<Url, UrlError> parse_url(std::string_view input);

// The address as a log line may show it: redacted() when it parses, else the text cut at its first
// "?" or "#".
std::string url_for_log(std::string_view input);

}  // namespace tavrel::utils
