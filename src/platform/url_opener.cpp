/*
 * Judges from the text alone which addresses may be handed out of the application. opener_allows
 * accepts whatever is_web_address accepts and adds mail and phone addresses. RecordingUrlOpener
 * runs neither check, so it records any text it is given.
 */
#include "platform/url_opener.hpp"

#include <algorithm>
#include <cctype>

namespace tavrel::platform {
namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

bool has_space_or_control(std::string_view url) {
    return std::any_of(url.begin(), url.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // Without the cast, UTF-8 bytes from 0x80 up could be negative as char and count as
        // control characters.
        return u <= 0x20 || u == 0x7f;
    });
}

}  // namespace

bool is_web_address(std::string_view url) {
    if (has_space_or_control(url)) return false;
    std::string_view rest;
    if (starts_with_ci(url, "https://")) {
        rest = url.substr(8);
    } else if (starts_with_ci(url, "http://")) {
        rest = url.substr(7);
    } else {
        return false;
    }
    // A host must follow: not empty and not straight into a path, query or fragment.
    return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

bool opener_allows(std::string_view url) {
    if (is_web_address(url)) return true;
    if (has_space_or_control(url)) return false;
    // The scheme alone, "mailto:" (7) or "tel:" (4), is refused.
    return (starts_with_ci(url, "mailto:") && url.size() > 7) || (starts_with_ci(url, "tel:") && url.size() > 4);
}

Status<std::string> RecordingUrlOpener::open(std::string_view url) {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    return Unit{};
}

std::vector<std::string> RecordingUrlOpener::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

}  // namespace tavrel::platform
