#pragma once
// The panel's lists, answered from the response cache first: payment methods, orders and plans
// (the shop), invitations and the traffic log; the notices (fresh entries only); the creation of an
// invitation code; and the page's request to drop cache entries.
//
// Cache-first: a fresh entry is answered at once; a stale one is answered at once too while one
// background refresh per key fetches a new copy, stores it and emits "cache_updated"
// {"data": ..., "key": ...}; without a usable entry the list is fetched, stored and answered.
// Every store made after a request (command or background) goes through the cache's generation
// check, so a list fetched for the account that was signed in when the request began never lands
// in a cache that a sign-out, a new sign-in or an expired session has emptied meanwhile.
//
// `app` is the context's application handle cell: the expiry steps' event and "cache_updated" go
// through it.
#include <string>
#include <vector>

#include "api/panel_state.hpp"
#include "api/v2board_records.hpp"
#include "commands/table.hpp"
#include "shell/shell.hpp"
#include "utils/result.hpp"

namespace tavrel::commands {

class CommandRegistry;

// Each works on the panel state of the context it runs in; background refreshes keep it alive.
//
// The panel fetches (no cache). Failure texts: plain before the request, the CommandError JSON for
// the request's failures (a rejected session runs the expiry steps first).
Result<std::vector<api::PaymentMethod>, std::string> fetch_payment_methods_remote(api::PanelState& panel);
Result<std::vector<api::OrderDetail>, std::string> fetch_orders_remote(api::PanelState& panel);
Result<std::vector<api::Plan>, std::string> fetch_plans_remote(api::PanelState& panel);
// The invitations: plain texts before the request, the panel's own words after it (never a
// session expiry).
Result<api::InviteData, std::string> fetch_invite_info_remote(api::PanelState& panel);

// The commands' bodies.
Result<std::vector<api::PaymentMethod>, std::string> get_payment_methods(api::PanelState& panel);
Result<std::vector<api::OrderDetail>, std::string> fetch_orders(api::PanelState& panel);
Result<std::vector<api::Plan>, std::string> fetch_plans(api::PanelState& panel);
Result<api::InviteData, std::string> get_invite_info(api::PanelState& panel);
Result<std::vector<api::TrafficLog>, std::string> get_traffic_log(api::PanelState& panel);
Result<std::vector<api::Notice>, std::string> get_notices(api::PanelState& panel);
Result<Unit, std::string> generate_invite_code(api::PanelState& panel);
Result<Unit, std::string> invalidate_cache(api::PanelState& panel, const std::string& key);

// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> panel_list_rows();
void register_panel_list_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
