#pragma once
// The per-user system proxy as one switch: point it at host:port with a bypass text, or turn it
// off. On Windows that is WinINet's per-connection settings, written for the LAN first and then
// for every dial-up and VPN entry; on Linux GNOME's org.gnome.system.proxy settings when the
// schema is installed, else a small file of our own in the data directory.
//
// This interface holds no policy: which address to set and when to clear it is the caller's.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace tavrel::platform {

struct ProxySwitchError {
    // The operating system's error number for a refused write, when there is one.
    std::optional<long> system_code;
    // "system call failed" for a refused write; otherwise what went wrong.
    std::string text;
};

// What the switch reads back for the desktop-wide (LAN) settings.
struct ProxySetting {
    bool enabled = false;
    std::string host;
    std::uint16_t port = 0;
    std::string bypass;  // entries joined with ";"

    bool operator==(const ProxySetting&) const = default;
};

class SystemProxySwitcher {
public:
    virtual ~SystemProxySwitcher() = default;

    // Names the store in log lines ("GSettings org.gnome.system.proxy", "file <path>", ...).
    virtual std::string describe() const = 0;

    // enabled: the proxy host:port with `bypass` (entries joined with ";") for every connection.
    // Disabled: every connection goes direct; the stored address and bypass text stay as they
    // were. Success means every connection was written; writes made before a failing one stay.
    virtual Status<ProxySwitchError> set(bool enabled, std::string_view host, std::uint16_t port,
                                         std::string_view bypass) = 0;

    // The desktop-wide setting as it is now.
    virtual Result<ProxySetting, ProxySwitchError> current() = 0;
};

// ---- Linux stores ----------------------------------------------------------------------------

// GNOME's proxy settings through GSettings; nullptr when the org.gnome.system.proxy schema is not
// installed. Which backend GSettings writes to is GSettings' own choice (GSETTINGS_BACKEND).
std::shared_ptr<SystemProxySwitcher> gsettings_proxy_switcher();

// A JSON file of our own, for desktops without GNOME's schema: {"enabled", "host", "port",
// "bypass"}, written whole.
std::shared_ptr<SystemProxySwitcher> file_proxy_switcher(std::filesystem::path file);

// The file store's name in the data directory.
inline constexpr std::string_view kProxyStoreFile = "system_proxy.json";

// ---- tests -----------------------------------------------------------------------------------

// Records every connection write instead of touching the system. It behaves like the Windows
// switcher: the LAN ("" as name) is written first, then each of `entries` in order; a write can be
// made to fail.
class RecordingProxySwitcher final : public SystemProxySwitcher {
public:
    struct Write {
        std::string connection;  // "" for the LAN settings
        bool enabled = false;
        std::string host;
        std::uint16_t port = 0;
        std::string bypass;

        bool operator==(const Write&) const = default;
    };

    explicit RecordingProxySwitcher(std::vector<std::string> entries = {}) : entries_(std::move(entries)) {}

    std::string describe() const override { return "recording switcher"; }
    Status<ProxySwitchError> set(bool enabled, std::string_view host, std::uint16_t port,
                                 std::string_view bypass) override;
    Result<ProxySetting, ProxySwitchError> current() override;

    // The write with this 0-based index (counted over all calls) is refused with `code`.
    void fail_write(std::size_t index, long code);
    // Replaces the LAN setting as if the user had changed it outside the application.
    void set_by_user(ProxySetting setting);

    std::vector<Write> writes() const;
    std::size_t set_calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::vector<Write> writes_;
    std::size_t calls_ = 0;
    std::optional<std::pair<std::size_t, long>> failure_;
    ProxySetting lan_;
};

}  // namespace tavrel::platform
