#pragma once
// Account work that runs behind the page: the periodic account refresh (every 60 s, started by the
// page, stopped by sign-out and by an expired session) and the preload that fills the response
// cache after sign-in.
#include <chrono>
#include <functional>
#include <vector>

#include "commands/table.hpp"
#include "shell/shell.hpp"
#include "utils/clock.hpp"
#include "utils/result.hpp"
#include "utils/runtime.hpp"

namespace tavrel::commands {

class CommandRegistry;

inline constexpr std::chrono::seconds kUserRefreshInterval{60};

// Starts the refresh loop unless one is meant to run already; answers at once. The loop's
// "user_info_updated" (and an expired session's event) go through `app`, the context's handle cell.
void start_user_refresh(const shell::SharedAppHandle& app);
bool user_refresh_status();

// How the loop waits for its tick due at `due`: returns true when `stop` was set instead. The
// default waits on the real clock and wakes at once on a stop; tests hand in their own ticks.
using RefreshTickWait = std::function<bool(const utils::StopSignal& stop, utils::Clock::SteadyTime due)>;
void set_user_refresh_tick_wait_for_tests(RefreshTickWait wait, utils::Clock* clock);

// Starts the five preload tasks when a sign-in is saved; answers at once.
void preload_user_data(const shell::SharedAppHandle& app);

// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> account_background_rows();
void register_account_background_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
