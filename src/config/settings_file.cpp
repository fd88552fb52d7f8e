#include "config/settings_file.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>

#include "config/settings_yaml.hpp"
#include "utils/fs.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace tavrel::config {

namespace {

constexpr std::string_view kTarget = utils::log_target::kConfigSettings;

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    // A dangling link or a FIFO is still something the user put there.
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec)) && !ec;
}

// "<file>.broken-20261217T064512Z", with "-2", "-3"... when that name is taken.
std::filesystem::path broken_name(const std::filesystem::path& file, int attempt) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string name = file.filename().string() + ".broken-" + stamp;
    if (attempt > 1) name += "-" + std::to_string(attempt);
    return file.parent_path() / name;
}

// Renames `file` whole (a link stays a link) to a free broken_name and logs where it went; nothing,
// logged, when it cannot be moved.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& file) {
    int err = 0;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const auto target = broken_name(file, attempt);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            TLOG_WARN(kTarget, "Settings file kept as " + utils::debug_quote(target.string()));
            return target;
        }
        err = errno;
        if (err != EEXIST) break;
    }
    TLOG_ERROR(kTarget, "Failed to keep the settings file aside: " + std::string(std::strerror(err)) +
                            "; using the defaults without saving them");
    return std::nullopt;
}

std::string absolute_text(const std::filesystem::path& p) {
    std::error_code ec;
    auto full = std::filesystem::absolute(p, ec);
    return (ec ? p : full).string();
}

void tell(std::optional<SettingsNotice>* out, const char* problem, bool from_backup, const std::filesystem::path& file,
          const std::optional<std::filesystem::path>& kept_as, std::string reason) {
    if (out == nullptr) return;
    SettingsNotice n;
    n.problem = problem;
    n.source = from_backup ? "backup" : "defaults";
    n.file = absolute_text(file);
    if (kept_as) n.kept_as = absolute_text(*kept_as);
    n.reason = std::move(reason);
    *out = std::move(n);
}

}  // namespace

SettingsManager SettingsManager::in_dir(const std::filesystem::path& dir) {
    return SettingsManager{dir / "settings.yaml", dir / "settings.yaml.bak"};
}

AppResult<SettingsManager> settings_file_paths(const Folders& folders) {
    auto dir = folders.config_dir();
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

AppResult<UserSettings> load_settings(const SettingsManager& manager, std::optional<SettingsNotice>* notice) {
    auto read = [](const std::filesystem::path& p) {
        return utils::run_blocking([&] { return utils::read_file_if_exists(p, utils::kSmallFileLimit); });
    };
    auto main_bytes = read(manager.config_path);
    if (!main_bytes.ok()) {
        // The file may be fine and only out of reach for now (permissions, a busy disk): nothing
        // is written, so it is there again once it can be read. The backup holds the user's
        // values of one save ago, which is closer to them than the defaults.
        auto backup_bytes = read(manager.backup_path);
        if (backup_bytes.ok() && backup_bytes.value()) {
            if (auto backup = parse_settings_text(manager.backup_path, *backup_bytes.value()); backup.ok()) {
                TLOG_ERROR(kTarget, "Failed to read settings file: " + main_bytes.error() +
                                        "; using the backup file without saving it");
                tell(notice, "unreadable", true, manager.config_path, std::nullopt, main_bytes.error());
                return backup;
            } else {
                TLOG_WARN(kTarget, "Failed to load settings from backup: " + backup.error().display());
            }
        } else if (!backup_bytes.ok()) {
            TLOG_WARN(kTarget, "Failed to load settings from backup: " + backup_bytes.error());
        }
        TLOG_ERROR(kTarget,
                   "Failed to read settings file: " + main_bytes.error() + "; using the defaults without saving them");
        tell(notice, "unreadable", false, manager.config_path, std::nullopt, main_bytes.error());
        return UserSettings::defaults();
    }
    if (!main_bytes.value() && path_exists(manager.config_path)) {
        // A link to nothing reads as no file; what it points to is the user's to decide, so it is
        // not written through here (a save later keeps the link aside first).
        TLOG_WARN(kTarget, "Settings file is a link to nothing: using the defaults");
        return UserSettings::defaults();
    }
    if (main_bytes.value()) {
        auto main = parse_settings_text(manager.config_path, *main_bytes.value());
        if (main.ok()) return main;
        TLOG_WARN(kTarget, "Failed to load settings from main file: " + main.error().display());
        std::optional<UserSettings> backup_settings;
        auto backup_bytes = read(manager.backup_path);
        if (backup_bytes.ok() && backup_bytes.value()) {
            auto backup = parse_settings_text(manager.backup_path, *backup_bytes.value());
            if (backup.ok()) {
                backup_settings = std::move(backup).value();
            } else {
                TLOG_WARN(kTarget, "Failed to load settings from backup: " + backup.error().display());
            }
        } else if (!backup_bytes.ok()) {
            TLOG_WARN(kTarget, "Failed to load settings from backup: " + backup_bytes.error());
        }
        // The user's values (a custom port, say) may be one typo away from good: the file is kept
        // whole beside before anything replaces it.
        const auto kept = set_aside(manager.config_path);
        tell(notice, "invalid", backup_settings.has_value(), manager.config_path, kept, main.error().display());
        if (!kept) return backup_settings.value_or(UserSettings::defaults());
        if (backup_settings) {
            TLOG_INFO(kTarget, "Loaded settings from backup file");
            // The backup's record is good whether or not it can be written back.
            (void)write_settings_yaml(manager, *backup_settings);
            return *backup_settings;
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
        auto copied = utils::run_blocking([&]() -> Status<std::string> {
            auto bytes = utils::read_file(manager.config_path, utils::kSmallFileLimit);
            if (!bytes.ok()) return fail(std::move(bytes).error());
            (void)utils::write_file_atomic(manager.backup_path, bytes.value());
            return Unit{};
        });
        // A file that cannot even be read is not replaced unseen: it goes beside first. (A folder
        // in its place is left alone; the write below then fails.)
        std::error_code ec;
        if (!copied.ok() && !std::filesystem::is_directory(std::filesystem::symlink_status(manager.config_path, ec))) {
            TLOG_WARN(kTarget, "Failed to read settings file before saving: " + copied.error());
            if (!set_aside(manager.config_path).has_value())
                return fail(
                    AppError::runtime("Failed to write settings file: the unreadable settings file could not be kept"));
        }
    }
    if (auto w = write_settings_yaml(manager, settings); !w.ok()) return w;
    TLOG_INFO(kTarget, "Settings saved successfully");
    return Unit{};
}

SettingsStore::SettingsStore(DirResolver resolver) : resolver_(std::move(resolver)) {}

AppResult<SettingsLock> SettingsStore::lock_or_error() {
    std::unique_lock lock(mutex_);
    auto dir = resolver_();
    if (!dir.ok()) return fail(std::move(dir).error());
    return SettingsLock(std::move(lock), SettingsManager::in_dir(dir.value()), this);
}

void SettingsStore::record_notice(SettingsNotice notice) {
    // A file moved aside gets a new name each time; one left in place is the same trouble again.
    std::string key = notice.problem + '\n' + notice.source + '\n' + notice.file + '\n' + notice.kept_as.value_or("");
    std::lock_guard lock(notice_mutex_);
    if (!noticed_.insert(std::move(key)).second) return;
    notice_ = std::move(notice);
}

std::optional<SettingsNotice> SettingsStore::take_notice() {
    std::lock_guard lock(notice_mutex_);
    return std::exchange(notice_, std::nullopt);
}

AppResult<UserSettings> load_settings(const SettingsLock& held) {
    std::optional<SettingsNotice> notice;
    auto settings = load_settings(held.manager(), &notice);
    if (notice && held.store_ != nullptr) held.store_->record_notice(std::move(*notice));
    return settings;
}

Result<SettingsLock, std::string> SettingsStore::lock() {
    auto held = lock_or_error();
    if (!held.ok()) return fail(held.error().display());
    return std::move(held).value();
}

AppResult<UserSettings> update_settings(SettingsStore& store,
                                        const std::function<Status<AppError>(UserSettings&)>& change) {
    auto held = store.lock_or_error();
    if (!held.ok()) return fail(std::move(held).error());
    auto settings = load_settings(held.value());
    if (!settings.ok()) return settings;
    if (auto c = change(settings.value()); !c.ok()) return fail(std::move(c).error());
    if (auto s = save_settings_file(held.value().manager(), settings.value()); !s.ok())
        return fail(std::move(s).error());
    return settings;
}

}  // namespace tavrel::config
