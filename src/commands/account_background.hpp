#pragma once
// Account work that runs behind the page: the periodic account refresh (every 60 s, started by the
// page, stopped by sign-out and by an expired session) and the preload that fills the response
// cache after sign-in.
#include <chrono>
#include <functional>
#include <vector>

#include "api/panel_state.hpp"
#include "commands/table.hpp"
#include "utils/result.hpp"

namespace tavrel::commands {

class CommandRegistry;

inline constexpr std::chrono::seconds kUserRefreshInterval{60};

// Starts the refresh loop of `panel` unless one is meant to run already; answers at once. The loop
// keeps `panel` alive and waits for its ticks as the panel's refresh run says: by default on a
// timer of the runtime that holds no thread between refreshes and is cancelled at once by a stop
// (each refresh then waits on the network pool); tests hand in their own ticks.
void start_user_refresh(api::PanelState& panel);
bool user_refresh_status(api::PanelState& panel);

// Starts the five preload tasks into `panel`'s cache when a sign-in is saved; answers at once.
void preload_user_data(api::PanelState& panel);

// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> account_background_rows();
void register_account_background_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
