#include "commands/config_files.hpp"

namespace tavrel::commands {

void register_config_rules_commands(CommandRegistry& registry);
void register_config_nodes_commands(CommandRegistry& registry);
void register_config_paths_commands(CommandRegistry& registry);

void register_config_file_commands(CommandRegistry& registry) {
    register_config_rules_commands(registry);
    register_config_nodes_commands(registry);
    register_config_paths_commands(registry);
}

}  // namespace tavrel::commands
