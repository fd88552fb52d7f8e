#pragma once
// Which country a node's name suggests: a fixed table of name keywords (Chinese names, English
// names, two-letter codes, in that order of precedence), with the Chinese display name and the
// flag emoji of each country. Pure; no state.
#include <string>
#include <string_view>

namespace tavrel::config {

struct CountryGuess {
    std::string code;  // "HK", ..., or "OTHER"
    std::string name;  // Chinese display name, "其他" for OTHER
    std::string flag;  // regional-indicator pair, the globe U+1F310 for OTHER

    bool operator==(const CountryGuess&) const = default;
};

// The table walked row by row: a row matches when the name holds its keyword as it is, or the
// lower-cased name holds the lower-cased keyword; the first matching row wins. Two-letter codes
// are plain substrings ("HongKong" holds "ng": Nigeria).
CountryGuess detect_country(std::string_view name);

// The lower case the matching uses: ASCII letters, plus the two code points whose lower case is
// made of ASCII letters (U+0130 -> "i" U+0307, the Kelvin sign U+212A -> "k"); every other byte
// as it is, since no keyword could match what other letters become.
std::string lower_for_matching(std::string_view text);

}  // namespace tavrel::config
