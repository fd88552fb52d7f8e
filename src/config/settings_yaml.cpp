/*
 * Turns settings.yaml text into a checked UserSettings and a record back into YAML text. Reading
 * goes from bytes to a UTF-8 check, a node tree, a record and last validate_settings; a failure at
 * one step ends the read with an AppError. Callers that already hold the bytes, as load_settings
 * does, enter at parse_settings_text, while parse_settings_yaml reads the file first.
 */
#include "config/settings_yaml.hpp"

#include "config/record_yaml.hpp"
#include "config/settings_json.hpp"
#include "utils/fs.hpp"

namespace tavrel::config {

namespace yaml = utils::yaml;
using yaml::Error;
using yaml::Node;
using yaml::YamlResult;

// A key with a null value gives an empty string, not an error; other scalars give their text, so
// an unquoted 123 reads as "123".
YamlResult<std::string> yaml_read_string(const Node& node) {
    if (node.kind() == yaml::Kind::Null) return std::string();
    if (!node.is_scalar()) return fail(yaml::invalid_type(node, "a string"));
    return node.text();
}

YamlResult<bool> yaml_read_bool(const Node& node) {
    // Quotes or a tag make the scalar something other than a plain word: true is accepted, "true"
    // in quotes is a type error.
    if (node.is_scalar() && node.style() == yaml::ScalarStyle::Plain && node.tag().empty()) {
        if (auto b = yaml::parse_bool_word(node.text())) return *b;
    }
    return fail(yaml::invalid_type(node, "a boolean"));
}

YamlResult<std::vector<std::string>> yaml_read_string_list(const Node& node) {
    // A key with nothing after it counts as an empty list.
    if (node.is_empty_plain()) return std::vector<std::string>{};
    return yaml::read_sequence(node, yaml_read_string);
}

AppResult<UserSettings> settings_from_yaml(std::string_view text) {
    yaml::ParseOptions options;
    // Repeated keys are judged here: a repeated field is an error, a repeated unknown key is not.
    options.duplicates = yaml::DuplicateKeys::Keep;
    auto doc = yaml::parse(text, options);
    if (!doc.ok()) return fail(yaml::to_app_error(doc.error()));
    auto settings = record_from_yaml<UserSettings>(doc.value());
    if (!settings.ok()) return fail(yaml::to_app_error(settings.error()));
    return std::move(settings).value();
}

AppResult<std::string> settings_to_yaml(const UserSettings& settings) {
    auto text = yaml::emit(record_to_yaml(settings));
    if (!text.ok()) return fail(AppError::runtime("Failed to serialize settings: " + text.error().describe()));
    return std::move(text).value();
}

AppResult<UserSettings> parse_settings_yaml(const std::filesystem::path& path) {
    auto content = utils::read_file(path, utils::kSmallFileLimit);
    if (!content.ok()) {
        // The reader's text is "cannot read <path>: <cause>"; the error names the path once.
        std::string cause = content.error();
        // With the path /a/s.yaml, "cannot read /a/s.yaml: denied" is cut to "denied"; text
        // without this prefix stays whole.
        const std::string prefix = "cannot read " + path.string() + ": ";
        if (cause.starts_with(prefix)) cause.erase(0, prefix.size());
        return fail(AppError::config_read(path.string() + ": " + cause));
    }
    return parse_settings_text(path, content.value());
}

AppResult<UserSettings> parse_settings_text(const std::filesystem::path& path, std::string_view content) {
    if (!detail::valid_utf8(content))
        return fail(AppError::config_read(path.string() + ": stream did not contain valid UTF-8"));
    auto settings = settings_from_yaml(content);
    if (!settings.ok()) return settings;
    // Text that parses but breaks a settings rule fails here, so load_settings treats it like a
    // syntax error and tries the backup.
    if (auto v = validate_settings(settings.value()); !v.ok()) return fail(std::move(v).error());
    return settings;
}

}  // namespace tavrel::config
