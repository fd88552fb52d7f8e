// Text from outside read into nlohmann trees, with their depth bounded first.
#include <nlohmann/json.hpp>

#include "utils/json_external.hpp"

namespace tavrel::utils::json {

// Refuses over-nested text before a recursive tree can exist, then turns nlohmann's exceptions
// into error values. Both public parsers go through parse_bounded, which runs this scan first and
// calls J::parse only when it returns false. The scan keeps just a depth counter and an in-string
// flag, so malformed text passes through and is left for J::parse to reject.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character never ends the string
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                // A stray closer must not wrap the unsigned counter: "]][" leaves depth at 1, not
                // at a huge value that would pass the limit.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return false;
}

std::string too_deep_text(std::size_t limit) { return "nesting is deeper than " + std::to_string(limit) + " levels"; }

namespace {

template <class J>
Result<J, std::string> parse_bounded(std::string_view text) {
    if (nests_deeper_than(text)) return fail(too_deep_text());
    try {
        return J::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string(e.what()));
    }
}

}  // namespace

Result<nlohmann::json, std::string> parse_external(std::string_view text) {
    return parse_bounded<nlohmann::json>(text);
}

Result<nlohmann::ordered_json, std::string> parse_external_ordered(std::string_view text) {
    return parse_bounded<nlohmann::ordered_json>(text);
}

}  // namespace tavrel::utils::json
