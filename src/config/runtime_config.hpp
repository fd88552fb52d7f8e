#pragma once
// runtime.yaml: the subscription (sub.yaml) as the core runs it, with the user's custom rules
// (custom_rules.json) applied and the controller made private to this desktop.
#include <filesystem>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace tavrel::utils::json {
template <class R>
class Record;
}  // namespace tavrel::utils::json
namespace tavrel::utils::yaml {
class Node;
}  // namespace tavrel::utils::yaml

namespace tavrel::config {

// Rule lines to put before the subscription's rules, before its first "MATCH," rule, and text
// fragments whose lines are dropped from the subscription.
struct CustomRules {
    std::vector<std::string> prepend;
    std::vector<std::string> append;
    std::vector<std::string> delete_;  // "delete" in JSON

    bool operator==(const CustomRules&) const = default;
    static const utils::json::Record<CustomRules>& json_record();
};

inline constexpr const char* kCustomRulesFile = "custom_rules.json";
inline constexpr const char* kSubscriptionFile = "sub.yaml";
inline constexpr const char* kRuntimeConfigFile = "runtime.yaml";

// <data>/custom_rules.json; three empty lists when it does not exist. Errors: "Failed to read
// custom rules: ..." or "Failed to parse custom rules: ...".
Result<CustomRules, std::string> load_custom_rules(const std::filesystem::path& data_dir);

// A subscription's `rules` sequence after the custom rules: the deletions first (text items holding
// a fragment; only the subscription's own lines), then `prepend` at the front, then `append` before
// the first text item that starts with "MATCH," (or at the end).
void apply_custom_rules(utils::yaml::Node& rules, const CustomRules& custom);

// Rebuilds <data>/runtime.yaml from <data>/sub.yaml and the custom rules (unreadable custom rules
// count as none), written whole. Errors as texts: "Subscription config not found", "Failed to read
// subscription config: ...", "Failed to parse subscription config: ...", "Failed to serialize
// runtime config: ...", "Failed to write runtime config: ...", or the data-directory error.
Status<std::string> generate_runtime_config();
Status<std::string> generate_runtime_config_in(const std::filesystem::path& data_dir);

}  // namespace tavrel::config
