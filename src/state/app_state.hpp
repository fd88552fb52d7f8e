#pragma once
// The one shared application state. It is built once at start-up, handed to every command that asks
// for it and never replaced. Each part sits behind its own reader-writer lock so that commands
// touching different parts never wait on each other; a lock is held for one step only.
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "app_info.hpp"
#include "core/status.hpp"
#include "state/system_proxy_watch.hpp"

namespace tavrel::browser {
class BrowserSessionManager;  // the in-app browser's session store, built by that subsystem
class BrowserWindowHost;      // where the in-app browser's windows are made
}

namespace tavrel::state {

// A value behind a reader-writer lock. Access goes through short callbacks or copies, so a lock
// can never be kept across a request, a wait or a child process by accident.
template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // A copy taken under the shared lock.
    T get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }
    template <class F>
    auto read(F&& f) const -> decltype(f(std::declval<const T&>())) {
        std::shared_lock lock(mutex_);
        return f(static_cast<const T&>(value_));
    }
    template <class F>
    auto write(F&& f) -> decltype(f(std::declval<T&>())) {
        std::unique_lock lock(mutex_);
        return f(value_);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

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
    bool auto_launch = false;   // the launch-at-sign-in answer when the real entry cannot be read
    bool system_proxy = true;

    bool operator==(const AppConfig&) const = default;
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
    AppState() = default;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // True while the core was started by a command and not stopped since.
    bool is_connected() const { return connected.get(); }
    void set_connected(bool value) { connected.set(value); }

    // The in-app browser's four parts. make_app_state creates the session store.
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
};

// A fresh state with the start-up values, shared between the shell and every command task.
std::shared_ptr<AppState> make_app_state();

}  // namespace tavrel::state
