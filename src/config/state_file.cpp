/*
 * Keeps one in-memory state record per object and rewrites it whole as JSON each time a metadata
 * value is set. The change is made under the state lock, which is released before save() creates
 * the folder, turns the record into text and replaces the file. Readers share the state lock, so
 * they can wait for a change in memory but not for the disk. A save takes the save lock first and
 * the state lock second, and nothing here takes them the other way round, so the two cannot
 * deadlock.
 */
#include "config/state_file.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/dirs.hpp"
#include "utils/fs.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

namespace tavrel::config {

namespace {

constexpr std::string_view kTarget = utils::log_target::kStateFile;

using Json = nlohmann::ordered_json;

Json time_json(SystemTime t) { return utils::format_rfc3339_auto(t); }

// An absent value is written as an explicit null, so its key stays in the file.
template <class T>
Json optional_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// A custom kind becomes an object with one key, such as {"custom": "name"}, while a built-in kind
// is a bare string. The JSON type alone therefore tells them apart, even when a custom name equals
// a built-in one.
Json modification_type_json(const ModificationType& type) {
    if (const auto* custom = std::get_if<std::string>(&type.kind)) {
        Json j = Json::object();
        j["custom"] = *custom;
        return j;
    }
    switch (std::get<BuiltinModification>(type.kind)) {
        case BuiltinModification::SystemProxy: return "system_proxy";
        case BuiltinModification::RoutingTable: return "routing_table";
        case BuiltinModification::TunInterface: return "tun_interface";
        case BuiltinModification::DnsSettings: return "dns_settings";
        case BuiltinModification::FirewallRules: return "firewall_rules";
    }
    // Each enumerator has returned above; this line gives a value outside the enumeration a
    // defined result.
    return "system_proxy";
}

Json modification_json(const SystemModification& m) {
    Json j = Json::object();
    j["modification_type"] = modification_type_json(m.modification_type);
    j["timestamp"] = time_json(m.timestamp);
    j["original_value"] = optional_json(m.original_value);
    j["modified_value"] = m.modified_value;
    j["description"] = optional_json(m.description);
    j["restored"] = m.restored;
    j["restored_at"] = m.restored_at ? time_json(*m.restored_at) : Json(nullptr);
    return j;
}

}  // namespace

std::string serialize_system_state(const SystemState& state) {
    // The ordered JSON type keeps keys as inserted, so the order of these assignments is the order
    // in the file.
    Json j = Json::object();
    j["version"] = state.version;
    j["created_at"] = time_json(state.created_at);
    j["updated_at"] = time_json(state.updated_at);
    j["pid"] = optional_json(state.pid);
    j["clean_shutdown"] = state.clean_shutdown;
    Json mods = Json::array();
    for (const auto& m : state.modifications) mods.push_back(modification_json(m));
    j["modifications"] = std::move(mods);
    Json meta = Json::object();
    for (const auto& [key, value] : state.metadata) meta[key] = value;
    j["metadata"] = std::move(meta);
    // Metadata comes from outside (remote configuration); bytes that are not UTF-8 are replaced
    // rather than failing the save.
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

StateFile::StateFile(std::filesystem::path path, utils::Clock& clock) : path_(std::move(path)), clock_(clock) {
    // One clock reading serves both stamps, so they are equal in a fresh record.
    const auto now = clock_.system_now();
    state_.created_at = now;
    state_.updated_at = now;
    state_.pid = static_cast<std::uint32_t>(::getpid());
}

Status<AppError> StateFile::set_metadata(const std::string& key, const std::string& value) {
    {
        // The inner scope ends this exclusive lock before save() runs. save() locks the same mutex
        // again, and a shared_mutex must not be locked twice by one thread.
        std::unique_lock lock(state_mutex_);
        state_.metadata[key] = value;
        state_.updated_at = clock_.system_now();
    }
    return save();
}

std::optional<std::string> StateFile::get_metadata(const std::string& key) const {
    std::shared_lock lock(state_mutex_);
    auto it = state_.metadata.find(key);
    if (it == state_.metadata.end()) return std::nullopt;
    return it->second;
}

SystemState StateFile::snapshot() const {
    std::shared_lock lock(state_mutex_);
    return state_;
}

Status<AppError> StateFile::save() {
    // Taken before the record is read below. Text made outside this lock could be older than the
    // file it replaces.
    std::lock_guard save_lock(save_mutex_);
    // A bare file name has no parent, so there is no folder to create.
    if (path_.has_parent_path()) {
        if (auto dir = utils::ensure_dir(path_.parent_path()); !dir.ok())
            return fail(AppError::runtime("Failed to create directory: " + dir.error()));
    }
    std::string text;
    try {
        std::shared_lock lock(state_mutex_);
        text = serialize_system_state(state_);
    } catch (const std::exception& e) {
        return fail(AppError::runtime(std::string("Failed to serialize state: ") + e.what()));
    }
    // Temp file and rename: a crash mid-save leaves the previous state.json, never a torn one.
    if (auto written = utils::write_file_atomic(path_, text); !written.ok())
        return fail(AppError::runtime("Failed to write state file: " + written.error()));
    TLOG_DEBUG(kTarget, "State file saved", {{"path", utils::debug_quote(path_.string())}});
    return Unit{};
}

std::filesystem::path default_state_file_path(const Folders& folders) {
    // The data folder is known once the application handle is set.
    if (folders.data) return *folders.data / "state.json";
    auto local = platform::user_data_home().value_or(std::filesystem::path("."));
    return local / "com.core.brimvale" / "state.json";
}

}  // namespace tavrel::config
