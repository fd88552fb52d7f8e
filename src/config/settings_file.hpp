#pragma once
// settings.yaml and its one-generation backup settings.yaml.bak in the configuration directory:
// loading with the fall-back main file -> backup -> defaults, saving with the backup copy, and the
// settings store with its lock (the application context owns the one store; a test makes its own).
//
// There is no settings cache: every load reads the file, every save writes it whole (temp file and
// rename, so a crash mid-write never leaves a torn settings.yaml).
//
// Concurrency: a read-modify-write of the settings must hold the store lock from before the load
// until after the save, or a concurrent change is lost. Take it with SettingsStore::lock() (the
// settings commands do) or use update_settings(), which does the whole step under it.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "config/settings.hpp"
#include "paths.hpp"

namespace tavrel::utils::json {
template <class R>
class Record;
}

namespace tavrel::config {

// Why a load could not use the user's settings.yaml, for the page to tell the user once: their
// ports and theme changed and the reason is nowhere else they would look.
struct SettingsNotice {
    std::string problem;  // "unreadable" (permissions, a folder, too large) or "invalid" (does not parse or validate)
    std::string source;   // what is in use now: "backup" or "defaults"
    std::string file;     // the user's settings.yaml, full path
    std::optional<std::string> kept_as;  // where the file was moved aside; absent: left where it is
    std::string reason;                  // the reader's error text

    static const utils::json::Record<SettingsNotice>& json_record();
};

// The two paths of the settings files; holds no copy of the record.
struct SettingsManager {
    std::filesystem::path config_path;  // <dir>/settings.yaml
    std::filesystem::path backup_path;  // <dir>/settings.yaml.bak

    static SettingsManager in_dir(const std::filesystem::path& dir);
};

// The manager on the application configuration directory, or the directory error (E3003 "Cannot
// determine config directory"). Takes no lock: for a read-modify-write use SettingsStore::lock().
AppResult<SettingsManager> settings_file_paths(const Folders& folders);

// settings.yaml, else (logged) settings.yaml.bak written back to settings.yaml, else the defaults
// written to settings.yaml. A missing settings.yaml goes straight to the defaults. A settings.yaml
// that does not parse or validate is first renamed whole to settings.yaml.broken-<UTC time> (the
// log names it); when that rename fails nothing is written. One that cannot be read at all
// (permissions, not a regular file, over 1 MiB) gives the defaults in memory and writes nothing.
// Fails only when the defaults cannot be written. When settings.yaml was there but not used,
// `notice` (if given) receives what happened.
AppResult<UserSettings> load_settings(const SettingsManager& manager, std::optional<SettingsNotice>* notice = nullptr);

// Validates (nothing touched on failure), copies an existing settings.yaml over settings.yaml.bak
// (a failed copy is ignored; a settings.yaml that cannot be read is renamed aside as above
// first), writes the record, logs "Settings saved successfully". A settings.yaml that is a
// symbolic link stays one: the file it points to is written.
Status<AppError> save_settings_file(const SettingsManager& manager, const UserSettings& settings);

// Creates the directory and writes the record as YAML to settings.yaml. Errors: E3003 "Failed to
// create config directory: ", "Failed to serialize settings: " or "Failed to write settings file: "
// and the cause.
Status<AppError> write_settings_yaml(const SettingsManager& manager, const UserSettings& settings);

class SettingsStore;

// Proof of holding the store lock, with the manager for the files. Move-only; the lock is released
// when it goes out of scope.
class SettingsLock {
public:
    const SettingsManager& manager() const { return manager_; }
    const SettingsManager* operator->() const { return &manager_; }
    const SettingsManager& operator*() const { return manager_; }

private:
    friend class SettingsStore;
    friend AppResult<UserSettings> load_settings(const SettingsLock& held);
    SettingsLock(std::unique_lock<std::mutex> lock, SettingsManager manager, SettingsStore* store)
        : lock_(std::move(lock)), manager_(std::move(manager)), store_(store) {}

    std::unique_lock<std::mutex> lock_;
    SettingsManager manager_;
    SettingsStore* store_;
};

// load_settings on the held manager; a settings.yaml that was not used leaves its notice with the
// store for the page.
AppResult<UserSettings> load_settings(const SettingsLock& held);

// The one entry to the settings files. Settings operations of the whole application serialise on
// its lock, held from before a load until after the save that follows it.
class SettingsStore {
public:
    using DirResolver = std::function<AppResult<std::filesystem::path>()>;

    // Asked at every lock: the application context's configuration folder (known once the
    // application handle is set), a test's temp directory, or a failing one.
    explicit SettingsStore(DirResolver resolver);

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Waits for the lock. On a directory failure the lock is released again and the error's
    // display text returned.
    Result<SettingsLock, std::string> lock();
    // The same with the directory error itself.
    AppResult<SettingsLock> lock_or_error();

    // Keeps a load's notice until the page takes it. The same trouble seen again by later loads
    // (a file still unreadable) is kept only once per run.
    void record_notice(SettingsNotice notice);
    // The kept notice, once: later calls answer nothing until another load records one.
    std::optional<SettingsNotice> take_notice();

private:
    std::mutex mutex_;
    DirResolver resolver_;
    std::mutex notice_mutex_;
    std::optional<SettingsNotice> notice_;
    std::set<std::string> noticed_;
};

// One whole read-modify-write under the lock of `store`: load, let `change` edit the record (an
// error from it stops everything, nothing written), save. Returns the record as saved. Errors are
// AppErrors; a directory failure is E3003 "Cannot determine config directory".
AppResult<UserSettings> update_settings(SettingsStore& store,
                                        const std::function<Status<AppError>(UserSettings&)>& change);

}  // namespace tavrel::config
