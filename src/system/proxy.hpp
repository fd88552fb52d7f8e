#pragma once
// The system proxy switch: pointing the desktop's proxy at the core's mixed port, turning it off,
// and the bookkeeping that keeps a user's own proxy settings safe:
// - the switch knows whether it is on (get_proxy_status answers that, not a start-up constant);
// - each whole enable or disable holds one lock, so two of them never interleave their writes;
// - before the first switch the user's own whole setting is read, and kept in memory and in a
//   marker file in the data directory; switching off puts that setting back as it was (rather
//   than turning the proxy off) and removes the marker;
// - a marker found at start-up means an earlier run ended without switching off: the user's
//   setting it holds is put back then, but only while the proxy still points where that run
//   pointed it;
// - switching off when this run never switched on changes nothing, and the exit cleanup runs only
//   for a proxy this run switched on;
// - switching on is refused while no core of ours runs: the proxy would point at a dead port.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "paths.hpp"
#include "platform/system_proxy.hpp"
#include "utils/log_targets.hpp"

namespace tavrel::system {

inline constexpr std::string_view kProxyLogTarget = utils::log_target::kSystemProxy;
inline constexpr std::string_view kProxyMarkerFile = "system_proxy.marker";

struct SystemProxyConfig {
    std::vector<std::string> bypass;
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    std::optional<std::string> socks_proxy;  // carried, not used by set_system_proxy
    bool enabled = false;
};

// "localhost", "127.*", "192.168.*", "10.*", "172.16.*" .. "172.31.*", "<local>".
std::vector<std::string> system_proxy_bypass();
// The record enable_system_proxy sets for the core's mixed port.
SystemProxyConfig proxy_config_for_port(std::uint16_t mixed_port);

// "host:port" split at its one ":"; the port decimal, one leading "+" allowed, 0 to 65535.
// E3003 "Invalid proxy address: <address>" otherwise.
AppResult<std::pair<std::string, std::uint16_t>> parse_proxy_address(std::string_view address);

// Blocking: the switcher call with the record's address and bypass text ("Failed to set system
// proxy: ..." on failure), or "No proxy address specified".
AppResult<Unit> set_system_proxy(platform::SystemProxySwitcher& switcher, const SystemProxyConfig& config);
// Blocking: every connection direct ("Failed to clear system proxy: ..." on failure).
AppResult<Unit> clear_system_proxy(platform::SystemProxySwitcher& switcher);

class SystemProxyService {
public:
    struct Options {
        std::shared_ptr<platform::SystemProxySwitcher> switcher;
        // Where the marker lives; nullopt when the data directory is unknown (no marker then).
        std::function<std::optional<std::filesystem::path>()> marker_dir;
        // The running core's mixed port (the fallback included).
        std::function<std::uint16_t()> mixed_port;
        // Told after every successful change (the exit cleanup listens).
        std::function<void(bool on)> on_switched;
        // Whether our core runs; none: not checked.
        std::function<bool()> core_running;
    };

    explicit SystemProxyService(Options options);

    AppResult<Unit> enable();
    AppResult<Unit> disable();
    // Whether this run has the proxy switched on.
    bool enabled() const;
    // At start-up: undoes a proxy an earlier run left on (see the top of this file).
    void repair_after_crash();

    platform::SystemProxySwitcher& switcher() const { return *options_.switcher; }

private:
    std::optional<std::filesystem::path> marker_path() const;
    void remove_marker() const;

    Options options_;
    mutable std::mutex operation_;  // held for one whole enable, disable or repair
    mutable std::mutex flag_mutex_;
    bool enabled_ = false;
    // The user's own setting from before this run's first switch; kept until it is put back.
    std::optional<platform::ProxySnapshot> saved_;  // under operation_
};

// The text enable() refuses with while no core of ours runs.
inline constexpr std::string_view kNoCoreForProxy =
    "The proxy core is not running, so the system proxy was left as it is; connect again";

// The marker's text: where this run pointed the proxy, and the user's own setting before that.
std::string proxy_marker_text(const std::string& host, std::uint16_t port, const platform::ProxySnapshot& user);
struct ProxyMarker {
    std::string host;
    std::optional<std::uint16_t> port;
    std::optional<platform::ProxySnapshot> user;  // none in a marker of an older run
};
ProxyMarker parse_proxy_marker(std::string_view text);

// Where the marker (and the file store) lives: the data directory, else <data home>/<identifier>.
std::optional<std::filesystem::path> proxy_marker_dir(const Folders& folders);
enum class LinuxDesktop { Gnome, Kde, Other };
// Which proxy setting a desktop's programs follow, from XDG_CURRENT_DESKTOP's text.
LinuxDesktop linux_desktop(std::string_view desktops);

// The store the Linux start-up picks (the application context's switch is made on it): KDE's
// kioslaverc on Plasma, GNOME's settings on GNOME-like desktops, a refusal that names the address
// to set by hand anywhere else.
std::shared_ptr<platform::SystemProxySwitcher> choose_linux_proxy_store(const Folders& folders);

}  // namespace tavrel::system
