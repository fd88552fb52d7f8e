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

#include "api/v2board_records.hpp"
#include "commands/table.hpp"
#include "shell/shell.hpp"
#include "utils/result.hpp"

namespace tavrel::commands {

class CommandRegistry;

// The panel fetches (no cache). Failure texts: plain before the request, the CommandError JSON for
// the request's failures (a rejected session runs the expiry steps first).
Result<std::vector<api::PaymentMethod>, std::string> fetch_payment_methods_remote(const shell::SharedAppHandle& app);
Result<std::vector<api::OrderDetail>, std::string> fetch_orders_remote(const shell::SharedAppHandle& app);
Result<std::vector<api::Plan>, std::string> fetch_plans_remote(const shell::SharedAppHandle& app);
// The invitations: plain texts before the request, the panel's own words after it (never a
// session expiry).
Result<api::InviteData, std::string> fetch_invite_info_remote(const shell::SharedAppHandle& app);

// The commands' bodies.
Result<std::vector<api::PaymentMethod>, std::string> get_payment_methods(const shell::SharedAppHandle& app);
Result<std::vector<api::OrderDetail>, std::string> fetch_orders(const shell::SharedAppHandle& app);
Result<std::vector<api::Plan>, std::string> fetch_plans(const shell::SharedAppHandle& app);
Result<api::InviteData, std::string> get_invite_info(const shell::SharedAppHandle& app);
Result<std::vector<api::TrafficLog>, std::string> get_traffic_log(const shell::SharedAppHandle& app);
Result<std::vector<api::Notice>, std::string> get_notices(const shell::SharedAppHandle& app);
Result<Unit, std::string> generate_invite_code();
Result<Unit, std::string> invalidate_cache(const std::string& key);

// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> panel_list_rows();
void register_panel_list_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
