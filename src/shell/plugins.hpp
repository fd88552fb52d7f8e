#pragma once
// The shell's plug-ins: named bundles of shell services, registered at start-up in a fixed order.
// The page reaches a plug-in's own commands as "plugin:<name>|<command>".
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::commands {
struct Call;
}

namespace tavrel::shell {

struct ShellPlugin {
    std::string name;
    // Answers one page command of this plug-in and returns true (the call has then been taken
    // over); returns false, leaving the call untouched, for a command it does not have. Empty: a
    // plug-in with no page commands.
    std::function<bool(std::string_view command, commands::Call& call)> handle;
    // Run once when the shell initialises its plug-ins. Empty: nothing to set up.
    std::function<void()> setup;
    // The application's capability for this plug-in's page commands: a command it does not grant
    // is refused before `handle` sees it. Empty: every command passes.
    std::function<bool(std::string_view command)> permitted;
};

class PluginRegistry {
public:
    // Keeps the registration order. A second plug-in with a name already taken is a programming
    // error: std::invalid_argument.
    void add(ShellPlugin plugin);
    const ShellPlugin* find(std::string_view name) const;
    std::vector<std::string> names() const;
    // Runs each plug-in's set-up hook once, in registration order.
    void setup_all();

private:
    std::vector<ShellPlugin> plugins_;
    bool set_up_ = false;
};

// The shell's refusal of a plug-in command the capability does not grant.
std::string command_not_permitted_text(std::string_view group, std::string_view command);

// "plugin:window|close" -> {"window", "close"}; nullopt-like empty group for any other text.
struct PluginCommand {
    std::string_view group;
    std::string_view command;
};
bool parse_plugin_command(std::string_view name, PluginCommand& out);

}  // namespace tavrel::shell
