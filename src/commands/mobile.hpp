#pragma once
// The fourteen mobile commands. This is the desktop build: each answers a fixed result or rejects
// with a fixed text naming the platform where the feature exists, and none touches any state.
namespace tavrel::commands {
class CommandRegistry;
void register_mobile_commands(CommandRegistry& registry);
}  // namespace tavrel::commands
