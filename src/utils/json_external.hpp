#pragma once
// JSON text from outside (panel, controller, remote configuration, lookup services) read into
// nlohmann trees, with its nesting bounded before any tree is built.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "utils/result.hpp"

namespace tavrel::utils::json {

// How deep an nlohmann tree built from a reply, a file or a peer may nest. nlohmann copies and
// compares its values recursively, so a reply nested tens of thousands of levels deep would
// overflow the stack the moment its tree is handed on; no panel, controller or configuration
// nests more than a dozen levels, and a few hundred leave ample room below the stack.
inline constexpr std::size_t max_external_depth = 256;

// True when arrays and objects in `text` nest deeper than `limit` (brackets inside strings are
// not counted). Linear, stops at the first level past the limit; it does not check the syntax.
bool nests_deeper_than(std::string_view text, std::size_t limit = max_external_depth);

// The text of the refusal: "nesting is deeper than 256 levels".
std::string too_deep_text(std::size_t limit = max_external_depth);

// nlohmann's parse of text from outside, with the depth checked before any tree is built. The
// error is nlohmann's own message, or too_deep_text().
Result<nlohmann::json, std::string> parse_external(std::string_view text);
Result<nlohmann::ordered_json, std::string> parse_external_ordered(std::string_view text);

}  // namespace tavrel::utils::json
