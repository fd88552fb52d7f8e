#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

#include "api/panel_state.hpp"
#include "config/config_files_lock.hpp"
#include "config/settings_file.hpp"
#include "config/state_file.hpp"
#include "core/manager.hpp"
#include "events/notification.hpp"
#include "events/status.hpp"
#include "events/traffic.hpp"
#include "exit_cleanup.hpp"
#include "system/proxy.hpp"
#include "system/services.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::state {

namespace {

events::ClientSource client_of(const std::shared_ptr<core::CoreManager>& core) {
    return [weak = std::weak_ptr<core::CoreManager>(core)] {
        if (auto c = weak.lock()) return c->current_api_client();
        return core::CoreApiClient::create(core::kDefaultControllerUrl, std::nullopt);
    };
}

// The parts that may outlive the context read its folders through a weak link.
FoldersSource read_folders(const std::shared_ptr<Locked<Folders>>& folders) {
    return [weak = std::weak_ptr<Locked<Folders>>(folders)] {
        auto f = weak.lock();
        return f ? f->get() : Folders{};
    };
}

}  // namespace

AppState::AppState()
    : app_handle_(std::make_shared<shell::AppHandleCell>()),
      app_handle_ro_(app_handle_),
      folders_(std::make_shared<Locked<Folders>>()),
      core_(std::make_shared<core::CoreManager>(app_handle_ro_, utils::real_clock(), read_folders(folders_))),
      status_events_(std::make_shared<events::StatusEmitter>(app_handle_ro_, client_of(core_))),
      traffic_events_(std::make_shared<events::TrafficEmitter>(app_handle_ro_, client_of(core_))),
      notifications_(std::make_shared<events::NotificationSwitch>(app_handle_ro_)),
      exit_cleanup_(std::make_shared<ExitCleanup>()),
      services_(std::make_shared<system::Services>(
          system::Services::Wiring{client_of(core_),
                                   // The exit cleanup clears only a proxy this run switched on.
                                   [cleanup = std::weak_ptr<ExitCleanup>(exit_cleanup_)](bool on) {
                                       if (auto c = cleanup.lock()) c->note_system_proxy(on);
                                   },
                                   read_folders(folders_),
                                   [weak = std::weak_ptr<core::CoreManager>(core_)] {
                                       auto c = weak.lock();
                                       return c && c->mode() != core::CoreMode::NotRunning;
                                   }})),
      panel_(api::PanelState::create(utils::real_clock(), app_handle_ro_, read_folders(folders_))),
      settings_(std::make_unique<config::SettingsStore>([folders = folders_] { return folders->get().config_dir(); })),
      config_files_(std::make_unique<config::ConfigFiles>()) {}

bool AppState::set_app_handle(shell::AppHandle handle, std::optional<Folders> folders) {
    // The folders are in place before anyone can see the handle.
    if (app_handle_->get()) return false;
    folders_->set(folders ? std::move(*folders) : Folders::of_user());
    return app_handle_->set(std::move(handle));
}

config::StateFile& AppState::state_file() const {
    std::lock_guard lock(state_file_mutex_);
    if (!state_file_) state_file_ = std::make_unique<config::StateFile>(config::default_state_file_path(folders()));
    return *state_file_;
}

namespace {

constexpr const char* kErrorOccurredEvent = "error-occurred";

// Tells the page that our core ended on its own: "error-occurred" of kind "core-stopped", with
// the reason, the core's last line, and whether the user's proxy setting was put back.
void announce_core_stopped(const AppState& state, std::optional<std::string> proxy_error, bool proxy_was_on) {
    const std::optional<AppError> why = state.core().last_exit();
    nlohmann::ordered_json payload;
    payload["kind"] = "core-stopped";
    payload["message"] = why ? why->display() : std::string("Core process error: core exited");
    // The core's own last line, which says why far more often than the exit status does.
    payload["lastLine"] = why ? why->second() : std::string();
    payload["proxyRestored"] = proxy_was_on && !proxy_error;
    payload["proxyError"] = proxy_error ? nlohmann::ordered_json(*proxy_error) : nlohmann::ordered_json(nullptr);
    auto handle = state.app_handle();
    if (!handle) return;
    if (auto sent = handle->emit(kErrorOccurredEvent, payload); !sent.ok())
        TLOG_WARN(utils::log_target::kRoot, "Failed to tell the page the core stopped: " + sent.error());
}

}  // namespace

void AppState::stop_loops() {
    if (panel_->user_refresh().running()) panel_->user_refresh().stop();
    status_events_->stop();
    traffic_events_->stop();
}

// The loops end before the manager they read from goes.
AppState::~AppState() {
    status_events_->stop();
    traffic_events_->stop();
}

std::shared_ptr<AppState> make_app_state() {
    auto state = std::make_shared<AppState>();

    // A core that ends on its own is reported as stopped, and its ports are free again. Nothing
    // may keep pointing at its dead port: the user's own proxy setting goes back and the live
    // traffic events stop; the page hears why the core ended and whether the proxy was put back.
    std::weak_ptr<AppState> weak = state;
    state->core().set_exit_listener([weak] {
        auto s = weak.lock();
        if (!s) return;
        s->core_ports.set({});
        s->set_connected(false);
        events::stop_traffic_emitter(s->traffic_events());
        auto& proxy = s->services().system_proxy();
        const bool was_on = proxy.enabled();
        auto restored = proxy.disable();
        if (restored.ok() && was_on) s->system_proxy.publish(SystemProxyState{false, "127.0.0.1", 0});
        s->status_events().publish(false);
        announce_core_stopped(*s, restored.ok() ? std::nullopt : std::optional(restored.error().display()), was_on);
    });
    // Nothing waits for the runtime's threads while a loop of ours still ticks, nor while an address
    // lookup waits for its next pass.
    state->exit_cleanup().add_step(ExitPhase::StopLoops, "stop loops", [weak, services = state->services_ptr()] {
        services->stop_lookups();
        if (auto s = weak.lock()) s->stop_loops();
    });
    // No core outlives the application; a start still waiting for its core gives up.
    state->exit_cleanup().add_step(ExitPhase::StopCore, "stop core", [core = state->core_ptr()] { core->shutdown(); });
    return state;
}

}  // namespace tavrel::state
