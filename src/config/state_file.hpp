#pragma once
// The state record of the running instance (state.json): format version, creation and change
// times, process id, a clean-shutdown flag, system modifications and a text-to-text metadata map
// that other subsystems use as a small key-value store.
//
// The file is written, never read: every launch starts a fresh record, and the first
// set_metadata of a run replaces whatever an earlier run left.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "error.hpp"
#include "paths.hpp"
#include "utils/clock.hpp"

namespace tavrel::config {

using SystemTime = std::chrono::system_clock::time_point;

enum class BuiltinModification { SystemProxy, RoutingTable, TunInterface, DnsSettings, FirewallRules };

// One of the built-in kinds, or a custom kind carrying its own name.
struct ModificationType {
    std::variant<BuiltinModification, std::string> kind;
    bool operator==(const ModificationType&) const = default;
};

struct SystemModification {
    ModificationType modification_type;
    SystemTime timestamp;
    std::optional<std::string> original_value;
    std::string modified_value;
    std::optional<std::string> description;
    bool restored = false;
    std::optional<SystemTime> restored_at;
};

struct SystemState {
    std::uint32_t version = 1;
    SystemTime created_at;
    SystemTime updated_at;
    std::optional<std::uint32_t> pid;
    bool clean_shutdown = false;
    std::vector<SystemModification> modifications;
    // Sorted map: the file lists metadata in key order, so two saves of the same record are
    // byte-identical.
    std::map<std::string, std::string> metadata;
};

// The pretty (two-space) JSON text of a record, as state.json holds it.
std::string serialize_system_state(const SystemState& state);

class StateFile {
public:
    // A fresh record stamped with the clock's current time and this process's id.
    explicit StateFile(std::filesystem::path path, utils::Clock& clock = utils::real_clock());

    const std::filesystem::path& path() const { return path_; }

    // Stores the value (replacing an earlier one), stamps updated_at and writes state.json.
    // The value stays in memory even when the write fails. Errors: AppError E3003 carrying
    // "Failed to create directory: ", "Failed to serialize state: " or "Failed to write state
    // file: " and the cause.
    Status<AppError> set_metadata(const std::string& key, const std::string& value);

    // The value stored in this run, if any. Never touches the file, never fails.
    std::optional<std::string> get_metadata(const std::string& key) const;

    // A copy of the whole record, for tests and diagnostics.
    SystemState snapshot() const;

private:
    Status<AppError> save();

    std::filesystem::path path_;
    utils::Clock& clock_;
    mutable std::shared_mutex state_mutex_;
    SystemState state_;
    // Held across a whole save, so saves run one at a time and the last one to finish wrote the
    // newest record (a slow save can never overwrite a newer one).
    std::mutex save_mutex_;
};

// Where the application's record lives (the context's state_file): state.json in the
// application data directory, or, when that cannot be determined, in "com.core.brimvale" under the
// local data directory (or ".").
std::filesystem::path default_state_file_path(const Folders& folders);

}  // namespace tavrel::config
