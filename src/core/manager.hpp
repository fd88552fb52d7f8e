#pragma once
// The one owner of the proxy core's child process and of the controller client everyone else
// talks to it through.
//
// Start, stop, restart and the exit cleanup's shutdown each hold one operation lock for their
// whole run, so two of them never interleave: every process that was spawned stays in the child
// slot until a stop (or the clean-up of a failed start) kills it, and none is left behind. Status
// reads and the client copy take only their own short per-part locks and never wait for an
// operation.
//
// A core that exits on its own is noticed by its output monitor, which empties the slot and
// reports the core stopped, but only when that child is still the one in the slot.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/api.hpp"
#include "core/status.hpp"
#include "error.hpp"
#include "paths.hpp"
#include "shell/shell.hpp"
#include "utils/clock.hpp"

namespace tavrel::utils {
class StopSignal;
}

namespace tavrel::core {

std::string_view mode_name(CoreMode mode);

// {"running":..,"mode":..,"version":..,"uptime":..}: all four keys, null for absent values.
nlohmann::ordered_json status_to_json(const CoreStatus& status);
// "CoreStatus { running: true, mode: Sidecar, version: Some(\"v1\"), uptime: Some(0) }"
std::string debug_text(const CoreStatus& status);

// The readiness schedule: first retry after 100 ms, each delay doubled up to 2 s, no attempt
// started once 15 s have passed.
inline constexpr std::chrono::milliseconds kReadyLimit{15000};
inline constexpr std::chrono::milliseconds kReadyFirstDelay{100};
inline constexpr std::chrono::milliseconds kReadyMaxDelay{2000};
// The pause between the stop and the start of a restart.
inline constexpr std::chrono::milliseconds kRestartPause{500};

// One readiness attempt: the version text when the controller answers.
using HealthProbe = std::function<AppResult<std::string>()>;

// Runs `probe` on the schedule above, sleeping on `clock`, and logs each attempt. An `abort` that
// gets set ends the wait before its next attempt as if the limit had been reached. The version
// text on success; E3002 when the limit is reached.
AppResult<std::string> wait_for_core_ready(utils::Clock& clock, const HealthProbe& probe,
                                           const utils::StopSignal* abort = nullptr);

class CoreManager {
public:
    struct Impl;

    // `app`: the context's application handle cell; a start fails while it is empty (and always
    // without one). `folders`: where the core's home (the data folder) is; without one, or while
    // the data folder is unknown, the configuration file's own folder.
    explicit CoreManager(shell::SharedAppHandle app = nullptr, utils::Clock& clock = utils::real_clock(),
                         FoldersSource folders = {});
    ~CoreManager();
    CoreManager(const CoreManager&) = delete;
    CoreManager& operator=(const CoreManager&) = delete;

    // Never fails: version and uptime only for a running core, the version only when the
    // controller answers.
    CoreStatus get_status() const;
    CoreMode mode() const;

    // A copy of the held client (address and secret), taken under its lock and released at once.
    CoreApiClient current_api_client() const;
    // Replaces the held client; waits for a health check in flight on the old one.
    void update_api_client(std::string_view base_url, std::optional<std::string> secret);

    // Starts `executable` with -d <config folder> -f <config file> and waits until its controller
    // answers. A running core is stopped first. On a failed wait the process is killed again.
    AppResult<Unit> start_core_process(const std::filesystem::path& executable, const std::filesystem::path& config);
    // The same, for a start asked for when stops_so_far() answered `since`: a stop asked for after
    // that (even before this start got the operation) cancels it, so the user's last word wins.
    AppResult<Unit> start_core_process(const std::filesystem::path& executable, const std::filesystem::path& config,
                                       std::uint64_t since);
    // How many stops have been asked for so far.
    std::uint64_t stops_so_far() const;

    // Kills whatever child is in the slot and resets the state; never fails.
    void stop();

    // Stop, a pause of kRestartPause on the manager's clock, start: all under one hold of the
    // operation lock.
    AppResult<Unit> restart(const std::filesystem::path& executable, const std::filesystem::path& config);

    // False without a request when the mode is NotRunning; else whether the health check passes.
    bool is_alive() const;

    // For the exit cleanup: a start in its readiness wait gives up at once, the core is stopped,
    // and every later start is refused, so no core outlives the application.
    void shutdown();

    // The executable and configuration file the running core was started with; none while no
    // core runs.
    struct Launch {
        std::filesystem::path executable;
        std::filesystem::path config;
    };
    std::optional<Launch> running_launch() const;

    // The pid of the child in the slot, if any (tests, benchmarks).
    std::optional<int> child_pid() const;

    // Called (outside every lock of the manager) after the monitor found that the child in the
    // slot exited on its own and reset the state. None by default: the application context sets
    // the one that tells the page.
    void set_exit_listener(std::function<void()> listener);
    // Why the last core that ended on its own ended ("core was ended by signal 9" with its last
    // line of output, error output preferred); none while none has.
    std::optional<AppError> last_exit() const;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavrel::core
