/*
 * Joins the command rows of the separate families into one table, built on first use and then
 * shared read-only. Callers get a view of it through command_table, and the two CommandSpec
 * queries tell from a row's parameters what its handler is given.
 */
#include "commands/table.hpp"

#include "commands/account_background.hpp"
#include "commands/app.hpp"
#include "commands/auth.hpp"
#include "commands/browser.hpp"
#include "commands/config_files.hpp"
#include "commands/config_oss.hpp"
#include "commands/config_settings.hpp"
#include "commands/connection.hpp"
#include "commands/core.hpp"
#include "commands/declare.hpp"
#include "commands/events.hpp"
#include "commands/external_url.hpp"
#include "commands/mobile.hpp"
#include "commands/panel_lists.hpp"
#include "commands/proxy.hpp"
#include "commands/shop.hpp"
#include "commands/subscription.hpp"
#include "commands/system.hpp"

#include <algorithm>

namespace tavrel::commands {

// False for a row without a state() parameter, an empty list included.
bool CommandSpec::uses_state() const {
    return std::any_of(params.begin(), params.end(), [](const Param& p) { return p.source == Param::Source::State; });
}

bool CommandSpec::has_json_args() const {
    return std::any_of(params.begin(), params.end(), [](const Param& p) { return p.source == Param::Source::Json; });
}

namespace {

// Each family declares its rows beside its handlers; this order is the order the page contract
// (commands.gen.ts) lists them in.
std::vector<CommandSpec> build_table() {
    // The first family supplies the vector and the others are appended to it, so moving a line
    // changes the order of the contract.
    std::vector<CommandSpec> table = app_rows();
    append_rows(table, core_rows());
    append_rows(table, events_rows());
    append_rows(table, connection_rows());
    append_rows(table, proxy_rows());
    append_rows(table, config_file_rows());
    append_rows(table, config_oss_rows());
    append_rows(table, system_rows());
    append_rows(table, external_url_rows());
    append_rows(table, browser_rows());
    append_rows(table, mobile_rows());
    append_rows(table, config_settings_rows());
    append_rows(table, panel_list_rows());
    append_rows(table, shop_rows());
    append_rows(table, subscription_rows());
    append_rows(table, account_background_rows());
    append_rows(table, auth_rows());
    return table;
}

}  // namespace

std::span<const CommandSpec> command_table() {
    // The static vector outlives every span handed out, and it is not changed after its
    // thread-safe first initialization, so the views stay valid.
    static const std::vector<CommandSpec> table = build_table();
    return table;
}

}  // namespace tavrel::commands
