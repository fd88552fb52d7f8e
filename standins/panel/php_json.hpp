#pragma once
// JSON text the way V2Board's PHP writes it, so a byte-comparing client sees what the real panel
// sends: json_encode's defaults for success bodies ("/" as "\/", every non-ASCII character as a
// lower-case "\uXXXX", surrogate pairs above U+FFFF, floats with a zero fraction as integers), and
// Laravel's error rendering (4-space pretty print, slashes left as they are, non-ASCII still escaped).
#include <string>

#include <nlohmann/json.hpp>

namespace tavrel::standins::panel {

using ojson = nlohmann::ordered_json;

// json_encode($value): compact, slashes escaped.
std::string php_json(const ojson& value);
// json_encode($value, JSON_PRETTY_PRINT | JSON_UNESCAPED_SLASHES).
std::string php_json_pretty(const ojson& value);

}  // namespace tavrel::standins::panel
