#pragma once
// The entry that starts the application when the user signs in. On Windows the value "Tavrel" of
// the current user's Run key, written and read through the "reg" program; on Linux an XDG autostart
// file, $XDG_CONFIG_HOME/autostart/Tavrel.desktop.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace tavrel::platform {

struct LaunchEntryError {
    enum class Kind {
        CannotStart,  // the tool ("reg") could not be started; `text` is the system's reason
        Refused,      // it ran and reported failure
    };
    Kind kind = Kind::Refused;
    std::string text;
};

class LaunchEntry {
public:
    virtual ~LaunchEntry() = default;
    // Whether the entry exists (whatever it points at).
    virtual Result<bool, LaunchEntryError> exists() = 0;
    // Creates or replaces the entry so it starts `executable` with `args`.
    virtual Status<LaunchEntryError> add(const std::filesystem::path& executable, std::string_view args) = 0;
    // Removes it; a missing entry is no failure.
    virtual Status<LaunchEntryError> remove() = 0;
};

// On Linux: the autostart file in `autostart_dir` (normally $XDG_CONFIG_HOME/autostart).
std::shared_ptr<LaunchEntry> xdg_autostart_entry(std::filesystem::path autostart_dir);
// The system's entry: on Linux the autostart file under the user's configuration home.
std::shared_ptr<LaunchEntry> system_launch_entry();

// The autostart file's text for `executable` started with `args` (Exec quoted as the desktop entry
// rules ask: the path in double quotes, with `"`, "`", "$" and "\" escaped).
std::string autostart_desktop_file(const std::filesystem::path& executable, std::string_view args);

// Records instead of writing (tests).
class FakeLaunchEntry final : public LaunchEntry {
public:
    Result<bool, LaunchEntryError> exists() override;
    Status<LaunchEntryError> add(const std::filesystem::path& executable, std::string_view args) override;
    Status<LaunchEntryError> remove() override;

    void fail_with(std::optional<LaunchEntryError> error);
    std::optional<std::string> value() const;  // the command line stored, if any

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
    std::optional<LaunchEntryError> failure_;
};

}  // namespace tavrel::platform
