#pragma once
// The user's DNS override file, dns_config.yaml in the data directory: made from a built-in
// template the first time a runtime configuration is built with the override on, never rewritten
// afterwards (the user may edit it), and read on every build.
#include <filesystem>
#include <optional>
#include <string_view>

#include "config/mihomo.hpp"
#include "utils/result.hpp"

namespace tavrel::config {

inline constexpr const char* kDnsOverrideFile = "dns_config.yaml";

// The built-in text of a new dns_config.yaml.
std::string_view dns_override_template();

// Writes the template to <data>/dns_config.yaml when no file is there (creating the folder);
// logs "Created default DNS config at <path>". An existing file is left as it is.
Status<std::string> ensure_dns_config(const std::filesystem::path& data_dir);

// The `dns` mapping of <data>/dns_config.yaml, or nothing: no file, a file that does not read or
// parse, or one without a `dns` mapping all give nothing (the caller keeps its own DNS section).
std::optional<DnsConfig> load_dns_override(const std::filesystem::path& data_dir);

}  // namespace tavrel::config
