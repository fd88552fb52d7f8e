/*
 * Keeps uniquely named plug-ins in registration order, runs their set-up hooks, and splits page
 * command names into plug-in and command.
 */
#include "shell/plugins.hpp"

#include <stdexcept>

namespace tavrel::shell {

void PluginRegistry::add(ShellPlugin plugin) {
    if (find(plugin.name) != nullptr) throw std::invalid_argument("plug-in registered twice: " + plugin.name);
    plugins_.push_back(std::move(plugin));
}

// The pointer refers into the vector, so a later add may invalidate it.
const ShellPlugin* PluginRegistry::find(std::string_view name) const {
    for (const auto& p : plugins_) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

std::vector<std::string> PluginRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(plugins_.size());
    for (const auto& p : plugins_) out.push_back(p.name);
    return out;
}

void PluginRegistry::setup_all() {
    if (set_up_) return;
    // Set first, so a hook calling setup_all again returns at once and a throwing one is not
    // retried.
    set_up_ = true;
    for (auto& p : plugins_) {
        if (p.setup) p.setup();
    }
}

std::string command_not_permitted_text(std::string_view group, std::string_view command) {
    return std::string(group) + "." + std::string(command) + " not allowed. Command not found";
}

bool parse_plugin_command(std::string_view name, PluginCommand& out) {
    constexpr std::string_view prefix = "plugin:";
    if (name.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = name.substr(prefix.size());
    auto bar = rest.find('|');
    // For "plugin:window|close", `rest` is "window|close" and `bar` is 6. A second bar stays in
    // the command, an empty side is rejected with `out` untouched, and both views point into the
    // caller's text.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return false;
    out.group = rest.substr(0, bar);
    out.command = rest.substr(bar + 1);
    return true;
}

}  // namespace tavrel::shell
