#pragma once
// Files written whole: a reader sees the old content or the new, never a torn mix, and a failed
// write leaves the old file as it was.
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace tavrel::utils {

// Modes for write_file_atomic: secrets (credentials, keys, tokens) are readable by the owner only.
inline constexpr unsigned kFileModeDefault = 0644;
inline constexpr unsigned kFileModeSecret = 0600;

// Writes `bytes` to `path` through a temporary file in the same folder: write, fsync, give it
// `mode` exactly (umask does not apply), rename over the target, fsync the folder. On failure the
// old file is untouched, the temporary file is removed and the error names the path and the cause.
// The folder must exist (see ensure_dir). When `path` is a symbolic link, the file it points to is
// replaced and the link stays as the user made it. Concurrent writers of one path do not corrupt it (the
// last rename wins); callers doing read-modify-write hold path_mutex(path) around the whole step.
Status<std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                      unsigned mode = kFileModeDefault);

// One process-wide mutex per file, keyed by the absolute, normalised path. Never freed: the set
// of files a process writes is small.
std::shared_mutex& path_mutex(const std::filesystem::path& path);

// Creates `path` and its missing ancestors; fine if it already is a folder, an error if it is
// something else.
Status<std::string> ensure_dir(const std::filesystem::path& path);

// Size caps by kind of file. Small records (settings, state, window positions, secrets, rules
// lists) are far below the first; subscriptions and core configurations below the second.
inline constexpr std::size_t kSmallFileLimit = 1024 * 1024;
inline constexpr std::size_t kConfigFileLimit = 64 * 1024 * 1024;

// The whole file, read with bounds: only a regular file is read (a FIFO, a device or a folder,
// also behind a symbolic link, fails at once instead of blocking or reading without end; the open
// itself never waits), and a file longer than `max_bytes` fails with "larger than N bytes". Every
// error names the path and the cause.
Result<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = kConfigFileLimit);
// The same, but a missing file is no error: std::nullopt.
Result<std::optional<std::string>, std::string> read_file_if_exists(const std::filesystem::path& path,
                                                                    std::size_t max_bytes = kConfigFileLimit);

// True for the names write_file_atomic gives its temporary files (".NAME.tmp-XXXXXX").
bool is_atomic_temp_name(std::string_view file_name);
// Removes the temporary files a killed write_file_atomic left in `dir` (not below it); returns
// their paths. Call only while no write to that folder can be under way (at start-up).
std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& dir);

}  // namespace tavrel::utils
