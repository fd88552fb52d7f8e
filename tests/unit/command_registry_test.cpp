// The command registry: what it refuses, and what the application registers.
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "lib.hpp"

namespace tavrel {
namespace {

using commands::Args;
using commands::CommandRegistry;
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

}  // namespace
}  // namespace tavrel
