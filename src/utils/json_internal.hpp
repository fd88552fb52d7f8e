#pragma once
// What the pieces of the JSON facility (json_*.cpp) share among themselves. Not for use outside
// them: everything else goes through utils/json.hpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "utils/json.hpp"

namespace tavrel::utils::json::internal {

// How deeply arrays and objects may nest, in text and in nlohmann values alike.
inline constexpr int max_depth = 128;

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at the front of `s`, or 0 when the first bytes are not
// one. `bad` is then the length of the maximal ill-formed prefix to replace as a whole.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad);

// A decimal number text (JSON or the looser float words' digits) as a double. Out-of-range
// magnitudes become infinity or zero, as the number's own size says.
double text_to_double(std::string_view t);

// An optional sign and one or more digits, within the signed 64-bit range.
std::optional<std::int64_t> decimal_i64(std::string_view t);
// ASCII case-insensitive equality against a lower-case `b`.
bool iequals(std::string_view a, std::string_view b);
// An optional sign, then digits with an optional fraction and exponent, or inf, infinity, nan in
// any letter case; nothing around it.
std::optional<double> float_text(std::string_view t);

// An nlohmann value as a tree. `limited`: containers nested deeper than `remaining` stop the copy
// (false, the node marked broken); unlimited copies are for values we made ourselves.
bool from_nlohmann(const nlohmann::json& j, Node& out, int remaining, bool limited);
bool from_nlohmann(const nlohmann::ordered_json& j, Node& out, int remaining, bool limited);

}  // namespace tavrel::utils::json::internal
