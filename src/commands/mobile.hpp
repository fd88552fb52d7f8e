#pragma once
// The fourteen mobile commands. This is the desktop build: each answers a fixed result or rejects
// with a fixed text naming the platform where the feature exists, and none touches any state.
#include <vector>

#include "commands/table.hpp"

namespace tavrel::commands {
class CommandRegistry;
// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> mobile_rows();
void register_mobile_commands(CommandRegistry& registry);
}  // namespace tavrel::commands
