#pragma once
// The panel client's live state: the response cache, the panel address in use and the run record
// of the periodic account refresh. One belongs to each application context (AppState::panel());
// a test makes its own, so nothing of one run leaks into another.
//
//     auto panel = PanelState::create();
//     panel->set_current_api(best_api, "api/v1");      // what the remote-configuration start chose
//     auto client = panel->client();                  // "E_API_NOT_INIT" before that
//     panel->cache().set(CacheKey::Plans, plans);
//
// Always held by a shared pointer: background work (a stale entry's refresh, the preload, the
// refresh loop) keeps the state it works on alive through shared_from_this().
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "api/cache.hpp"
#include "api/v2board.hpp"
#include "paths.hpp"
#include "shell/shell.hpp"
#include "utils/clock.hpp"
#include "utils/result.hpp"
#include "utils/runtime.hpp"

namespace tavrel::api {

// How the refresh loop waits for its tick due at `due`: returns true when `stop` was set instead.
using RefreshTickWait = std::function<bool(const utils::StopSignal& stop, utils::Clock::SteadyTime due)>;

// The periodic account refresh: whether a loop is meant to run, the running loop's stop signal,
// and how it waits for its ticks.
class UserRefreshRun {
public:
    // True while the periodic account refresh is meant to run.
    bool running() const { return running_.load(std::memory_order_acquire); }
    // Sets the flag for a new loop and hands out that loop's own stop signal; nothing when a loop
    // is already meant to run. A loop watches only its own signal, so a stop followed by a start
    // never leaves the old loop running beside the new one.
    std::shared_ptr<utils::StopSignal> begin();
    // Clears the flag, sets the stop signal of the running loop (which then ends at once instead
    // of at its next tick) and logs "[UserRefresh] Stop signal sent".
    void stop();

    // The ticks the next loop takes: `wait` (empty: the loop's own timer on the real clock) and the
    // clock its schedule starts on (null: the real clock). Tests hand in their own.
    struct Ticks {
        RefreshTickWait wait;
        utils::Clock* clock = &utils::real_clock();
    };
    void set_ticks(RefreshTickWait wait, utils::Clock* clock);
    Ticks ticks() const;

private:
    mutable std::mutex mutex_;
    std::atomic<bool> running_{false};
    std::shared_ptr<utils::StopSignal> stop_;
    Ticks ticks_;
};

class PanelState : public std::enable_shared_from_this<PanelState> {
    struct Key {
        explicit Key() = default;
    };

public:
    // A fresh state: an empty cache aging on `clock` (which outlives it), no panel address, no
    // refresh running. `app` is the context's handle cell the session-expiry event goes through
    // (empty: the event is not sent); `folders` where the saved sign-in lives (empty: the
    // folders are unknown).
    static std::shared_ptr<PanelState> create(utils::Clock& clock = utils::real_clock(),
                                              shell::SharedAppHandle app = {}, FoldersSource folders = {});
    PanelState(Key, utils::Clock& clock, shell::SharedAppHandle app, FoldersSource folders)
        : cache_(clock), app_(std::move(app)), folders_(std::move(folders)) {}
    PanelState(const PanelState&) = delete;
    PanelState& operator=(const PanelState&) = delete;

    ApiCache& cache() { return cache_; }
    const ApiCache& cache() const { return cache_; }
    UserRefreshRun& user_refresh() { return user_refresh_; }
    // The application's handle, when its context set one.
    std::optional<shell::AppHandle> app_handle() const { return app_ ? app_->get() : std::nullopt; }
    // The application's folders as they are now (the saved sign-in's place).
    Folders folders() const { return folders_ ? folders_() : Folders{}; }

    // The panel address in use (CURRENT_API). set_current_api replaces the pair (and warns,
    // masked, when the address is neither https nor loopback: requests to it carry the sign-in in
    // the clear).
    void set_current_api(std::string best_api, std::string api_path);
    std::optional<ApiAddress> current_api_url() const;
    // The current address or "E_API_NOT_INIT".
    Result<ApiAddress, std::string> api_base_url() const;
    // A client on the current address with a 15 s limit (or `timeout`), or "E_API_NOT_INIT".
    Result<PanelClient, std::string> client(std::chrono::seconds timeout = std::chrono::seconds(15)) const;

private:
    ApiCache cache_;
    const shell::SharedAppHandle app_;
    const FoldersSource folders_;
    UserRefreshRun user_refresh_;
    mutable std::shared_mutex current_mutex_;
    std::optional<ApiAddress> current_;
};

}  // namespace tavrel::api
