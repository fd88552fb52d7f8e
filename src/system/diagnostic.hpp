#pragma once
// The diagnostic archive: recent logs in readable form, the settings as JSON with secrets removed,
// the live machine record and a metadata record, as one ZIP built in memory. With a password only
// the protected form is written; the plain ZIP never reaches the disk. Files go to a folder of
// this user's own in the temporary directory, opened without following links.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.hpp"

namespace tavrel::system {

struct DiagnosticExportOptions {
    bool include_logs = true;
    bool include_config = true;
    bool include_system_info = true;
    std::uint32_t log_days = 7;
    std::optional<std::string> password;
};

// The command argument: every key optional; the error names what is wrong.
Result<DiagnosticExportOptions, std::string> read_export_options(const nlohmann::json& value);

struct DiagnosticExportResult {
    std::filesystem::path file_path;
    std::uint64_t file_size = 0;
    bool encrypted = false;
    std::uint32_t file_count = 0;
    std::int64_t timestamp = 0;
};
nlohmann::ordered_json export_result_json(const DiagnosticExportResult& r);

struct DiagnosticSources {
    std::filesystem::path log_dir;
    std::filesystem::path config_dir;  // settings.yaml is read from here
    std::filesystem::path output_dir;  // the private folder the archive goes to
    std::chrono::system_clock::time_point now;
    nlohmann::ordered_json machine_record;  // the live record (get_diagnostic_info)
};

// Removes the keys "token", "auth_data", "password", "api_key" and "secret" at every depth and
// replaces "url" of every object inside a "subscriptions" array (at any depth) with "[REDACTED]".
void redact_secrets(nlohmann::ordered_json& value);

// The private folder: <temp>/brimvale-diagnostic-<uid>, mode 0700, refused when it is a link,
// belongs to someone else or is open to others. "Failed to create temp directory: ..." otherwise.
Result<std::filesystem::path, std::string> private_diagnostic_dir(const std::filesystem::path& temp_root);

Result<DiagnosticExportResult, std::string> build_diagnostic_archive(const DiagnosticExportOptions& options,
                                                                     const DiagnosticSources& sources);

// Log files whose last change is at or after `now` minus `days` days (in whole seconds, without
// overflow for any day count).
bool modified_since(std::filesystem::file_time_type modified, std::chrono::system_clock::time_point now,
                    std::uint32_t days);

}  // namespace tavrel::system
