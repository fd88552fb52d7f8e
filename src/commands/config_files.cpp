/*
 * Gathers the node, path and rule command groups behind one table builder and one registration
 * call. A new command in a group needs both its row and its handler there; a new group has to be
 * added to both functions here.
 */
#include "commands/config_files.hpp"

#include "commands/declare.hpp"

namespace tavrel::commands {

std::vector<CommandSpec> config_nodes_rows();
std::vector<CommandSpec> config_paths_rows();
std::vector<CommandSpec> config_rules_rows();
void register_config_rules_commands(CommandRegistry& registry);
void register_config_nodes_commands(CommandRegistry& registry);
void register_config_paths_commands(CommandRegistry& registry);

std::vector<CommandSpec> config_file_rows() {
    std::vector<CommandSpec> table = config_nodes_rows();
    append_rows(table, config_paths_rows());
    append_rows(table, config_rules_rows());
    return table;
}

void register_config_file_commands(CommandRegistry& registry) {
    register_config_rules_commands(registry);
    register_config_nodes_commands(registry);
    register_config_paths_commands(registry);
}

}  // namespace tavrel::commands
