#pragma once
// The YAML form of the settings record (the content of settings.yaml): reading with its exact
// rules, writing in field order, and the validated read of one settings file.
//
// Reading is lenient about what is missing (a missing section or field takes its default, a key
// that names no field is skipped at every level) and strict about what is present (a field given
// twice, a value of the wrong kind or width fails the whole read). Errors are E5001 with the
// line of the fault.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "utils/yaml.hpp"

namespace tavrel::config {

// The three value readers, shared with the core configuration's DNS override reader.
// Text: any scalar, its characters as they stand (the empty value gives ""); a collection fails.
utils::yaml::YamlResult<std::string> yaml_read_string(const utils::yaml::Node& node);
// Boolean: the plain words true/True/TRUE/false/False/FALSE only.
utils::yaml::YamlResult<bool> yaml_read_bool(const utils::yaml::Node& node);
// List of texts: a sequence of scalars; the empty value gives an empty list.
utils::yaml::YamlResult<std::vector<std::string>> yaml_read_string_list(const utils::yaml::Node& node);

// Reads a record from YAML text; does not validate. Errors: E5001 (message, line when known).
AppResult<UserSettings> settings_from_yaml(std::string_view text);

// The YAML text of a record: sections general, proxy, tun, ui, fields in record order. Fails
// only when a text is not valid UTF-8 (E3003 "Failed to serialize settings: ...").
AppResult<std::string> settings_to_yaml(const UserSettings& settings);

// Reads, parses and validates one settings file. Errors: E5003 (path + ": " + the system's text,
// also for content that is not UTF-8), E5001 (parse), E5002 (first failed rule).
AppResult<UserSettings> parse_settings_yaml(const std::filesystem::path& path);
// The same for bytes already read from `path` (named in the errors).
AppResult<UserSettings> parse_settings_text(const std::filesystem::path& path, std::string_view content);

}  // namespace tavrel::config
