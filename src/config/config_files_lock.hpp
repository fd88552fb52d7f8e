#pragma once
// The one lock over the files that make up the core's configuration in the data directory:
// sub.yaml (the subscription), custom_rules.json and runtime.yaml.
//
// Every writer of one of them (the subscription download, the legacy subscription conversion, the
// custom-rules commands, the runtime builder) holds it exclusively for its whole read-and-write
// step, so runtime.yaml is always built from one consistent pair of sub.yaml and
// custom_rules.json, and no reader sees a half-made change. A reader that only wants one file as
// it is now may take it shared.
//
// The application context owns the one ConfigFiles and hands it to whoever touches those files; a
// test makes its own. Held for one step only: never across a request, a core reload or a child
// process. It is not recursive: build_runtime_config() takes it itself, so call it after releasing
// yours, e.g.
//
//     {
//         config::ConfigFilesLock held(files);
//         write_file_atomic(data / "sub.yaml", text, kFileModeSecret);
//     }
//     config::build_runtime_config(files, data, settings);   // takes the lock again
#include <mutex>
#include <shared_mutex>

namespace tavrel::config {

// The lock itself.
class ConfigFiles {
public:
    ConfigFiles() = default;
    ConfigFiles(const ConfigFiles&) = delete;
    ConfigFiles& operator=(const ConfigFiles&) = delete;

private:
    friend class ConfigFilesLock;
    friend class ConfigFilesReadLock;
    std::shared_mutex mutex_;
};

// Exclusive hold for a writer.
class ConfigFilesLock {
public:
    explicit ConfigFilesLock(ConfigFiles& files) : lock_(files.mutex_) {}

private:
    std::unique_lock<std::shared_mutex> lock_;
};

// Shared hold for a reader.
class ConfigFilesReadLock {
public:
    explicit ConfigFilesReadLock(ConfigFiles& files) : lock_(files.mutex_) {}

private:
    std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace tavrel::config
