// The command registry: what it refuses, and what the application registers.
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/account_background.hpp"
#include "commands/app.hpp"
#include "commands/auth.hpp"
#include "commands/browser.hpp"
#include "commands/config_files.hpp"
#include "commands/config_oss.hpp"
#include "commands/config_settings.hpp"
#include "commands/connection.hpp"
#include "commands/core.hpp"
#include "commands/events.hpp"
#include "commands/external_url.hpp"
#include "commands/mobile.hpp"
#include "commands/panel_lists.hpp"
#include "commands/proxy.hpp"
#include "commands/registry.hpp"
#include "commands/shop.hpp"
#include "commands/subscription.hpp"
#include "commands/system.hpp"
#include "lib.hpp"

namespace tavrel {
namespace {

using commands::Args;
using commands::CommandRegistry;
using commands::CommandSpec;
using commands::HandlerResult;
using nlohmann::ordered_json;

TEST(CommandRegistryTest, RegistrationMistakesAreRefused) {
    CommandRegistry registry;
    auto ok = [](const Args&) -> HandlerResult { return ordered_json(nullptr); };
    EXPECT_THROW(registry.add("no_such_command", ok), std::invalid_argument);
    EXPECT_THROW(registry.add("get_version", ok), std::invalid_argument);  // inline in the table
    EXPECT_THROW(registry.add_inline("login", [] { return ordered_json(); }), std::invalid_argument);
    registry.add("login", ok);
    EXPECT_THROW(registry.add("login", ok), std::invalid_argument);
}

TEST(CommandRegistryTest, TheApplicationRegistersOnlyTableCommands) {
    auto registry = build_command_registry();
    const auto names = registry->registered_names();
    const std::set<std::string_view> got(names.begin(), names.end());
    for (const char* n : {"get_version", "get_event_names", "get_traffic_stats", "get_connection_status"}) {
        EXPECT_TRUE(got.count(n)) << n;
    }
}

// Both directions of a name mismatch: a row nobody answers would leave the page's call "unknown",
// and a handler under a name outside the table is refused when the registry is built.
TEST(CommandRegistryTest, EveryTableCommandHasAHandler) {
    std::shared_ptr<const CommandRegistry> registry;
    ASSERT_NO_THROW(registry = build_command_registry());
    const auto names = registry->registered_names();
    const std::set<std::string_view> got(names.begin(), names.end());
    for (const CommandSpec& def : commands::command_table()) EXPECT_TRUE(got.count(def.name)) << def.name;
    EXPECT_EQ(names.size(), commands::command_table().size());
}

// Each family answers exactly the rows it declares: registering against its own rows alone throws
// for a name declared elsewhere (or nowhere), and leaves no row of its own without a handler. The
// families' rows, in this order, are the application's table.
TEST(CommandRegistryTest, EachFamilyRegistersExactlyTheRowsItDeclares) {
    struct Family {
        const char* name;
        std::vector<CommandSpec> (*rows)();
        void (*register_commands)(CommandRegistry&);
    };
    using namespace commands;
    const Family families[] = {
        {"app", app_rows, register_app_commands},
        {"core", core_rows, register_core_commands},
        {"events", events_rows, register_events_commands},
        {"connection", connection_rows, register_connection_commands},
        {"proxy", proxy_rows, register_proxy_commands},
        {"config_files", config_file_rows, register_config_file_commands},
        {"config_oss", config_oss_rows, register_config_oss_commands},
        {"system", system_rows, register_system_commands},
        {"external_url", external_url_rows, register_external_url_commands},
        {"browser", browser_rows, register_browser_commands},
        {"mobile", mobile_rows, register_mobile_commands},
        {"config_settings", config_settings_rows, register_config_settings_commands},
        {"panel_lists", panel_list_rows, register_panel_list_commands},
        {"shop", shop_rows, register_shop_commands},
        {"subscription", subscription_rows, register_subscription_commands},
        {"account_background", account_background_rows, register_account_background_commands},
        {"auth", auth_rows, register_auth_commands},
    };
    std::vector<std::string_view> concatenated;
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        const std::vector<CommandSpec> rows = f.rows();
        CommandRegistry registry(rows);
        ASSERT_NO_THROW(f.register_commands(registry));
        const auto names = registry.registered_names();
        const std::set<std::string_view> got(names.begin(), names.end());
        for (const CommandSpec& def : rows) {
            EXPECT_TRUE(got.count(def.name)) << def.name << " has no handler";
            concatenated.push_back(def.name);
        }
    }
    std::vector<std::string_view> table;
    for (const CommandSpec& def : command_table()) table.push_back(def.name);
    EXPECT_EQ(concatenated, table);
}

}  // namespace
}  // namespace tavrel
