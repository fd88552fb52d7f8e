// The recording stand-ins of the platform services, for tests and the harness.
#include "platform/launch_entry.hpp"
#include "platform/system_proxy.hpp"

namespace tavrel::platform {

Status<ProxySwitchError> RecordingProxySwitcher::set(bool enabled, std::string_view host, std::uint16_t port,
                                                     std::string_view bypass) {
    std::lock_guard lock(mutex_);
    // The empty name stands for the LAN setting and is written first, then the named entries.
    std::vector<std::string> connections{""};
    connections.insert(connections.end(), entries_.begin(), entries_.end());
    for (const std::string& name : connections) {
        // The index runs on across calls and counts a failing write too. With two entries, one
        // set() uses 0 to 2 and the next starts at 3.
        const std::size_t index = calls_++;
        if (failure_ && failure_->first == index) {
            // Earlier writes of the same call stay in place. With two entries, fail_write(4) stops
            // the second set() at its first named entry, after the LAN setting has already
            // changed.
            return fail(ProxySwitchError{failure_->second, "system call failed"});
        }
        writes_.push_back(Write{name, enabled, std::string(host), port, std::string(bypass)});
        if (name.empty()) {
            lan_.enabled = enabled;
            // Switching off keeps the last host, port and bypass, so current() still returns them.
            if (enabled) {
                lan_.host = std::string(host);
                lan_.port = port;
                lan_.bypass = std::string(bypass);
            }
        }
    }
    return Unit{};
}

Result<ProxySetting, ProxySwitchError> RecordingProxySwitcher::current() {
    std::lock_guard lock(mutex_);
    return lan_;
}

// Replaces any failure set before. The index is absolute, not relative to this call, so one that
// has already been used does not fail.
void RecordingProxySwitcher::fail_write(std::size_t index, long code) {
    std::lock_guard lock(mutex_);
    failure_ = std::make_pair(index, code);
}

// Changes the LAN setting without recording a write or advancing the index, so a test can tell it
// from a change made through set().
void RecordingProxySwitcher::set_by_user(ProxySetting setting) {
    std::lock_guard lock(mutex_);
    lan_ = std::move(setting);
}

std::vector<RecordingProxySwitcher::Write> RecordingProxySwitcher::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

// Counts connections attempted, not calls of set().
std::size_t RecordingProxySwitcher::set_calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

Result<bool, LaunchEntryError> FakeLaunchEntry::exists() {
    std::lock_guard lock(mutex_);
    // The failure stays until fail_with() receives nullopt, and meanwhile the stored value is
    // untouched.
    if (failure_) return fail(*failure_);
    return value_.has_value();
}

Status<LaunchEntryError> FakeLaunchEntry::add(const std::filesystem::path& executable, std::string_view args) {
    std::lock_guard lock(mutex_);
    if (failure_) return fail(*failure_);
    // The quotes keep a path with spaces in one piece; empty args leave a trailing space.
    value_ = "\"" + executable.string() + "\" " + std::string(args);
    return Unit{};
}

Status<LaunchEntryError> FakeLaunchEntry::remove() {
    std::lock_guard lock(mutex_);
    if (failure_) return fail(*failure_);
    // Removing an entry that does not exist succeeds as well.
    value_.reset();
    return Unit{};
}

void FakeLaunchEntry::fail_with(std::optional<LaunchEntryError> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

std::optional<std::string> FakeLaunchEntry::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

}  // namespace tavrel::platform
