// The command table: its names, modes and argument rows.
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "commands/table.hpp"

namespace tavrel {
namespace {

using commands::ArgType;
using commands::CommandSpec;
using commands::Mode;

// Checks the command table as plain data, without running a command. One pass collects the names
// and counts rows by mode, JSON arguments and use of the state; a few rows are then looked up by
// name and compared field by field. The counts are exact, so adding or removing a command, or
// changing its mode or kind of arguments, means updating them here.
TEST(CommandTable, HasTheApplicationsCommandsWithTheirModesAndParameters) {
    const auto table = commands::command_table();
    std::set<std::string_view> names;
    int inline_count = 0, json_count = 0, state_count = 0;
    for (const CommandSpec& def : table) {
        EXPECT_TRUE(names.insert(def.name).second) << "duplicate " << def.name;
        inline_count += def.mode == Mode::Inline;
        json_count += def.has_json_args();
        state_count += def.uses_state();
        for (const auto& p : def.params) {
            // Only an argument taken from the page's JSON must have a key; other sources are not
            // held to this.
            if (p.source == commands::Param::Source::Json) EXPECT_FALSE(p.key.empty()) << def.name;
        }
    }
    EXPECT_EQ(table.size(), 156u);  // with take_settings_notice
    EXPECT_EQ(inline_count, 2);
    EXPECT_EQ(json_count, 52);
    EXPECT_EQ(state_count,
              33);  // the two archive exports read the live machine record; the proxy switch tells the browser
    EXPECT_TRUE(names.count("get_version") && names.count("get_event_names"));

    // A few rows in full: keys, kinds, required marks and order.
    auto row = [&](std::string_view name) -> const CommandSpec& {
        for (const auto& s : table) {
            if (s.name == name) return s;
        }
        // The lambda returns a reference and has nothing to refer to here, so a missing name ends
        // the test by exception.
        throw std::runtime_error("missing row");
    };
    const auto& reg = row("register");
    // Fatal on a mismatch, because the lines below index up to params[3].
    ASSERT_EQ(reg.params.size(), 4u);
    EXPECT_EQ(reg.params[2].key, "emailCode");
    EXPECT_FALSE(reg.params[3].required);
    EXPECT_EQ(reg.params[3].key, "inviteCode");
    const auto& check_proxy = row("check_proxy");
    EXPECT_EQ(check_proxy.params[1].type, ArgType::U16);
    const auto& save_order = row("save_order");
    EXPECT_EQ(save_order.params[0].type, ArgType::I32);
    EXPECT_EQ(save_order.params[0].key, "planId");
    const auto& close_browser = row("close_browser");
    EXPECT_TRUE(close_browser.uses_state());
    EXPECT_EQ(close_browser.params.back().key, "clearSession");
    EXPECT_EQ(close_browser.params.back().type, ArgType::Bool);
}

}  // namespace
}  // namespace tavrel
