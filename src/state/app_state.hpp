#pragma once
// The application context: the one shared application state and the subsystems that hold the
// process's live state (the core manager, the event emitters, the exit cleanup, the settings store,
// the configuration files lock, the panel client's state). It is built once at start-up
// (make_app_state), handed to every command through its call and never replaced; a test builds its
// own. Each value part sits behind its own reader-writer lock so that commands
// touching different parts never wait on each other; a lock is held for one step only. The owned
// subsystems are made with the context and live as long as it does.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "app_info.hpp"
#include "core/status.hpp"
#include "paths.hpp"
#include "shell/shell.hpp"
#include "state/system_proxy_watch.hpp"
#include "utils/locked.hpp"

namespace tavrel {
class ExitCleanup;
}
namespace tavrel::api {
class PanelState;
}
namespace tavrel::config {
class ConfigFiles;
class SettingsStore;
class StateFile;
}  // namespace tavrel::config
namespace tavrel::core {
class CoreManager;
}
namespace tavrel::system {
class Services;
}
namespace tavrel::events {
class NotificationSwitch;
class StatusEmitter;
class TrafficEmitter;
}  // namespace tavrel::events

namespace tavrel::browser {
class BrowserSessionManager;  // the in-app browser's session store, built by that subsystem
class BrowserWindowHost;      // where the in-app browser's windows are made
}  // namespace tavrel::browser

namespace tavrel::state {

using utils::Locked;

// The in-app browser's state machine; Error carries its text.
enum class BrowserStatusKind { Idle, Opening, Open, Closing, Error };

struct BrowserStatus {
    BrowserStatusKind kind = BrowserStatusKind::Idle;
    std::string error;  // set for Error only

    bool operator==(const BrowserStatus&) const = default;
};

// The in-app browser's configuration, with the values the application starts with.
struct BrowserConfig {
    std::string proxy_host = "127.0.0.1";
    std::uint16_t proxy_port = 7890;
    double window_width = 420.0;
    double window_height = 650.0;
    std::string window_title = std::string(kProductName) + " Browser";
    bool devtools_enabled = false;
    std::optional<std::string> user_agent;

    bool operator==(const BrowserConfig&) const = default;
};

// Where our running core takes proxy traffic, by its configuration as written: the mixed port, and
// the HTTP and SOCKS ports (the mixed port unless the file names ports of their own).
struct CoreListenPorts {
    std::uint16_t mixed = 0;
    std::uint16_t http = 0;
    std::uint16_t socks = 0;

    bool operator==(const CoreListenPorts&) const = default;
};

// The application's configuration values. Nothing writes them after start-up.
struct AppConfig {
    std::string version = std::string(kAppVersion);
    std::string language = "zh-CN";
    std::string theme = "system";
    std::string accent_color = "#6366f1";
    std::string proxy_mode = "rule";
    std::uint16_t mixed_port = 7890;
    std::uint16_t http_port = 7891;
    std::uint16_t socks_port = 7892;
    bool auto_launch = false;  // the launch-at-sign-in answer when the real entry cannot be read
    bool system_proxy = true;

    bool operator==(const AppConfig&) const = default;
};

// What the tray menu is built from (read once, when the tray is built); its check items and the
// connect item keep it.
struct TrayState {
    std::optional<std::string> current_node;
    bool connected = false;
    bool system_proxy = false;
    bool tun_mode = false;

    bool operator==(const TrayState&) const = default;
};

// The core's state as recorded at start-up.
struct CoreState {
    core::CoreStatus status;

    bool operator==(const CoreState&) const = default;
};

struct TrafficCounters {
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
    std::uint64_t upload_speed = 0;
    std::uint64_t download_speed = 0;

    bool operator==(const TrafficCounters&) const = default;
};

class AppState {
public:
    AppState();
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The running application's handle, set once at start-up by whoever made the shell (the
    // application, the harness, a test); false when one was set already. Empty before that: no
    // core starts and no event is sent. Setting it works out the folders (the user's, by the XDG
    // rules, unless `folders` names others).
    bool set_app_handle(shell::AppHandle handle, std::optional<Folders> folders = std::nullopt);
    std::optional<shell::AppHandle> app_handle() const { return app_handle_->get(); }
    // The cell itself, for work that may outlive a call.
    const shell::SharedAppHandle& app_handle_cell() const { return app_handle_ro_; }

    // The application's data and configuration folders; both unknown before the handle is set
    // (asking then gives "Cannot determine data directory" / "... config directory").
    Folders folders() const { return folders_->get(); }

    // True while the core was started by a command and not stopped since.
    bool is_connected() const { return connected.get(); }
    void set_connected(bool value) { connected.set(value); }

    // The in-app browser's four parts. The session store is made by the first browser command.
    Locked<std::shared_ptr<browser::BrowserSessionManager>> browser_sessions;
    Locked<BrowserStatus> browser_status;
    Locked<BrowserConfig> browser_config;
    Locked<std::optional<std::string>> browser_window_label;
    // The windowing system's side of the in-app browser, set by the shell that has one; empty
    // under a shell without windows (every window step then fails with a text).
    Locked<std::shared_ptr<browser::BrowserWindowHost>> browser_host;
    // The system proxy as the switch last set it.
    SystemProxyWatch system_proxy;

    Locked<AppConfig> app_config;
    Locked<CoreState> core_state;
    Locked<TrafficCounters> traffic;
    Locked<bool> connected{false};
    // The ports our running core listens on (empty once it stops): a configuration rebuilt while
    // it runs keeps them instead of moving away from our own core.
    Locked<std::vector<std::uint16_t>> core_ports;
    // Its proxy ports, by kind (meaningful while core_ports is not empty).
    Locked<CoreListenPorts> core_listen_ports;
    // The remote-configuration links to load from instead of the built-in list (the command line's
    // and the harness's --links); empty: the built-in list.
    Locked<std::vector<std::string>> oss_links;
    // The tray's record; shared, as the tray's handlers keep it.
    const std::shared_ptr<Locked<TrayState>> tray = std::make_shared<Locked<TrayState>>();

    // The proxy core's process and the controller client everyone talks to it through.
    core::CoreManager& core() const { return *core_; }
    // "core-status-change" and "connection-change" (with the running state last sent).
    events::StatusEmitter& status_events() const { return *status_events_; }
    // "traffic-update".
    events::TrafficEmitter& traffic_events() const { return *traffic_events_; }
    // "log-message" lines from the page.
    events::NotificationSwitch& notifications() const { return *notifications_; }
    // What the application's exit runs; steps are added at start-up, never by a command table.
    ExitCleanup& exit_cleanup() const { return *exit_cleanup_; }
    // The platform services (launch entry, URL and folder openers, the system proxy switch, the
    // TUN record, the IP lookups' settings, where the core is): the system's own unless a test or
    // the harness set others on this context.
    system::Services& services() const { return *services_; }
    // The panel client's live state: the response cache, the panel address in use, the periodic
    // account refresh.
    api::PanelState& panel() const { return *panel_; }
    // The settings store: every settings read-modify-write of the application holds its lock.
    config::SettingsStore& settings() const { return *settings_; }
    // The lock over the core's configuration files (sub.yaml, custom_rules.json, runtime.yaml).
    config::ConfigFiles& config_files() const { return *config_files_; }
    // The state record (state.json), made on first use: its place is known once the application
    // handle is set (the folders).
    config::StateFile& state_file() const;

    // Stops every loop the context owns: the periodic account refresh and the event emitters. Each
    // ends at once (a cycle under way is waited for); starting them again later is allowed.
    void stop_loops();

    // Shared handles, for work that may outlive a call (exit steps, listeners).
    const std::shared_ptr<core::CoreManager>& core_ptr() const { return core_; }
    const std::shared_ptr<system::Services>& services_ptr() const { return services_; }

private:
    const std::shared_ptr<shell::AppHandleCell> app_handle_;
    const shell::SharedAppHandle app_handle_ro_;
    const std::shared_ptr<Locked<Folders>> folders_;
    const std::shared_ptr<core::CoreManager> core_;
    const std::shared_ptr<events::StatusEmitter> status_events_;
    const std::shared_ptr<events::TrafficEmitter> traffic_events_;
    const std::shared_ptr<events::NotificationSwitch> notifications_;
    const std::shared_ptr<ExitCleanup> exit_cleanup_;
    const std::shared_ptr<system::Services> services_;
    const std::shared_ptr<api::PanelState> panel_;
    const std::unique_ptr<config::SettingsStore> settings_;
    const std::unique_ptr<config::ConfigFiles> config_files_;
    mutable std::mutex state_file_mutex_;
    mutable std::unique_ptr<config::StateFile> state_file_;
};

// A fresh context with the start-up values, shared between the shell and every command task: a
// core that ends on its own is reported stopped (the connected flag cleared, the page told), and
// the exit cleanup stops the core.
std::shared_ptr<AppState> make_app_state();

}  // namespace tavrel::state
