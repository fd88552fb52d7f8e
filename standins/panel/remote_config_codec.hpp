#pragma once
// The remote configuration as the link server publishes it: each published copy is the base64
// (standard alphabet, "=" padding) of the document's JSON text, optionally with white space around
// it, and carries no cipher. Pure functions, shared by the stand-in and by tests that need a copy
// or a broken one without running the stand-in.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::standins::panel {

using ojson = nlohmann::ordered_json;

// Standard base64 with "=" padding; the decoder is strict (length, padding, alphabet, unused
// bits) and takes no white space. Kept here so the stand-in needs nothing of the application.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode_strict(std::string_view text);

// base64 of `json_text`, no line breaks.
std::string encode_published_copy(std::string_view json_text);
// The JSON text of a copy: white space trimmed from both ends, then strict base64; nothing when
// the body is not base64.
std::optional<std::string> decode_published_copy(std::string_view body);

// The demo document: all nine fields, `domain` = `domains`, `api_path` "api/v1".
ojson demo_remote_config(const std::vector<std::string>& domains);

// One published variant: its name (the link server serves it at /oss/<name>), the body served,
// and whether a client must accept it.
struct PublishedVariant {
    std::string name;
    std::string body;
    bool valid = false;
    std::string note;  // what the variant exercises
};

// Every variant, for `domains`: the full document, the same followed by a line break, the
// document with only `domain`, lenient field forms, the array form, and the refusals (empty
// domain list, null api_path, not base64, not UTF-8, not JSON).
std::vector<PublishedVariant> published_variants(const std::vector<std::string>& domains);
std::optional<PublishedVariant> find_published_variant(const std::vector<std::string>& domains, std::string_view name);

// The plain link list a build enciphers: links joined with "|".
std::string join_link_list(const std::vector<std::string>& links);

}  // namespace tavrel::standins::panel
