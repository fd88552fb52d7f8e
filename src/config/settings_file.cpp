#include "config/settings_file.hpp"

#include <system_error>

#include "config/settings_yaml.hpp"
#include "platform/dirs.hpp"
#include "utils/fs.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"

namespace tavrel::config {

namespace {

constexpr std::string_view kTarget = "brimvale_lib::config::settings";

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec) && !ec;
}

}  // namespace

SettingsManager SettingsManager::in_dir(const std::filesystem::path& dir) {
    return SettingsManager{dir / "settings.yaml", dir / "settings.yaml.bak"};
}

AppResult<SettingsManager> settings_file_paths() {
    auto dir = platform::app_config_dir();
    if (!dir.ok()) return fail(std::move(dir).error());
    return SettingsManager::in_dir(dir.value());
}

Status<AppError> write_settings_yaml(const SettingsManager& manager, const UserSettings& settings) {
    const auto& path = manager.config_path;
    if (path.has_parent_path()) {
        if (auto dir = utils::ensure_dir(path.parent_path()); !dir.ok())
            return fail(AppError::runtime("Failed to create config directory: " + dir.error()));
    }
    auto text = settings_to_yaml(settings);
    if (!text.ok()) return fail(std::move(text).error());
    auto written = utils::run_blocking([&] { return utils::write_file_atomic(path, text.value()); });
    if (!written.ok()) return fail(AppError::runtime("Failed to write settings file: " + written.error()));
    return Unit{};
}

AppResult<UserSettings> load_settings(const SettingsManager& manager) {
    auto read = [](const std::filesystem::path& p) { return utils::run_blocking([&] { return parse_settings_yaml(p); }); };
    if (path_exists(manager.config_path)) {
        auto main = read(manager.config_path);
        if (main.ok()) return main;
        TLOG_WARN(kTarget, "Failed to load settings from main file: " + main.error().display());
        if (path_exists(manager.backup_path)) {
            auto backup = read(manager.backup_path);
            if (backup.ok()) {
                TLOG_INFO(kTarget, "Loaded settings from backup file");
                // The backup's record is good whether or not it can be written back.
                (void)write_settings_yaml(manager, backup.value());
                return backup;
            }
            TLOG_WARN(kTarget, "Failed to load settings from backup: " + backup.error().display());
        }
    }
    UserSettings defaults = UserSettings::defaults();
    if (auto w = write_settings_yaml(manager, defaults); !w.ok()) return fail(std::move(w).error());
    return defaults;
}

Status<AppError> save_settings_file(const SettingsManager& manager, const UserSettings& settings) {
    if (auto v = validate_settings(settings); !v.ok()) return v;
    if (path_exists(manager.config_path)) {
        // A byte-for-byte copy of the file being replaced; losing the backup must not stop the save.
        (void)utils::run_blocking([&]() -> Status<std::string> {
            auto bytes = utils::read_file(manager.config_path);
            if (!bytes.ok()) return fail(std::move(bytes).error());
            return utils::write_file_atomic(manager.backup_path, bytes.value());
        });
    }
    if (auto w = write_settings_yaml(manager, settings); !w.ok()) return w;
    TLOG_INFO(kTarget, "Settings saved successfully");
    return Unit{};
}

SettingsStore::SettingsStore() : resolver_([] { return platform::app_config_dir(); }) {}

SettingsStore::SettingsStore(DirResolver resolver) : resolver_(std::move(resolver)) {}

AppResult<SettingsLock> SettingsStore::lock_or_error() {
    std::unique_lock lock(mutex_);
    auto dir = resolver_();
    if (!dir.ok()) return fail(std::move(dir).error());
    return SettingsLock(std::move(lock), SettingsManager::in_dir(dir.value()));
}

Result<SettingsLock, std::string> SettingsStore::lock() {
    auto held = lock_or_error();
    if (!held.ok()) return fail(held.error().display());
    return std::move(held).value();
}

SettingsStore& settings_store() {
    static SettingsStore store;
    return store;
}

Result<SettingsLock, std::string> lock_settings_store() { return settings_store().lock(); }

AppResult<UserSettings> update_settings(SettingsStore& store,
                                        const std::function<Status<AppError>(UserSettings&)>& change) {
    auto held = store.lock_or_error();
    if (!held.ok()) return fail(std::move(held).error());
    auto settings = load_settings(held.value().manager());
    if (!settings.ok()) return settings;
    if (auto c = change(settings.value()); !c.ok()) return fail(std::move(c).error());
    if (auto s = save_settings_file(held.value().manager(), settings.value()); !s.ok()) return fail(std::move(s).error());
    return settings;
}

AppResult<UserSettings> update_settings(const std::function<Status<AppError>(UserSettings&)>& change) {
    return update_settings(settings_store(), change);
}

}  // namespace tavrel::config
