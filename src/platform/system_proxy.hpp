#pragma once
// The per-user system proxy as one switch: point it at host:port with a bypass text, or turn it
// off. On Windows that is WinINet's per-connection settings, written for the LAN first and then
// for every dial-up and VPN entry; on Linux GNOME's org.gnome.system.proxy settings on a GNOME-like
// desktop, KDE's kioslaverc on Plasma, and an honest refusal anywhere else.
//
// This interface holds no policy: which address to set and when to clear it is the caller's.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The user's own proxy setting as the store holds it, key by key, in the store's own text form; a
// key without a value was never set by the user (the store's default applies), and is put back as
// unset rather than written with the default.
struct ProxySnapshot {
    std::vector<std::pair<std::string, std::optional<std::string>>> keys;

    const std::optional<std::string>* find(std::string_view key) const {
        for (const auto& [k, v] : keys)
            if (k == key) return &v;
        return nullptr;
    }
    bool operator==(const ProxySnapshot&) const = default;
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

    // Everything set() may change, as it is now, so restore() can put it back exactly. The
    // default covers stores whose whole setting is current().
    virtual Result<ProxySnapshot, ProxySwitchError> snapshot() {
        auto now = current();
        if (!now.ok()) return fail(std::move(now).error());
        return ProxySnapshot{{{"enabled", now->enabled ? "true" : "false"},
                              {"host", now->host},
                              {"port", std::to_string(now->port)},
                              {"bypass", now->bypass}}};
    }

    // Puts a snapshot() back. The default writes the saved address and bypass, then turns the
    // proxy off again when it was off, since switching off keeps the stored address.
    virtual Status<ProxySwitchError> restore(const ProxySnapshot& saved) {
        auto text = [&](std::string_view key) {
            const auto* v = saved.find(key);
            return v != nullptr && v->has_value() ? **v : std::string();
        };
        const bool enabled = text("enabled") == "true";
        const std::string host = text("host");
        unsigned long port = 0;
        try {
            port = std::stoul(text("port"));
        } catch (const std::exception&) {
            port = 0;
        }
        if (port > 65535) port = 0;
        if (!host.empty()) {
            auto put = set(true, host, static_cast<std::uint16_t>(port), text("bypass"));
            if (!put.ok() || enabled) return put;
        }
        return set(false, "", 0, "");
    }
};

// ---- Linux stores ----------------------------------------------------------------------------

// GNOME's proxy settings through GSettings; nullptr when the org.gnome.system.proxy schema is not
// installed. Which backend GSettings writes to is GSettings' own choice (GSETTINGS_BACKEND).
std::shared_ptr<SystemProxySwitcher> gsettings_proxy_switcher();

// GNOME's ignore-hosts forms for a bypass text (";"-separated, WinINet's forms): "127.*" becomes
// "127.0.0.0/8" (with "::1" beside it), "172.16.*" to "172.31.*" together "172.16.0.0/12",
// "<local>" "*.local"; names, "*.example.com" and CIDR entries stay as they are.
std::vector<std::string> gnome_ignore_hosts(std::string_view bypass);
// The way back, for the read-back: the bypass text whose GNOME form `hosts` is.
std::string bypass_from_gnome(const std::vector<std::string>& hosts);

// KDE Plasma's proxy settings in kioslaverc, written and read through kwriteconfig6/kreadconfig6
// (or the 5 versions); nullptr when neither is installed. Running programs are told through the
// org.kde.KIO.Scheduler reparse signal when there is a session bus.
std::shared_ptr<SystemProxySwitcher> kde_proxy_switcher();

// For a desktop whose proxy setting we cannot change: switching on fails with a text that names
// the address to set by hand; switching off does nothing (nothing was switched on).
std::shared_ptr<SystemProxySwitcher> unsupported_proxy_switcher(std::string desktop);

// A JSON file of our own: {"enabled", "host", "port", "bypass"}, written whole. No other program
// reads it, so it is only for tests.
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
