#include "plugins/app_plugins.hpp"

#include "plugins/vpn_plugin.hpp"

namespace tavrel::plugins {

std::shared_ptr<shell::PluginRegistry> build_app_plugins() {
    // The opener's page command is answered by the bridge and the OS information is placed in the
    // page by it; the others bring no page commands.
    auto plugins = std::make_shared<shell::PluginRegistry>();
    plugins->add({"opener", {}});
    plugins->add({"notification", {}});
    plugins->add({"shell", {}});
    plugins->add({"os", {}});
    plugins->add(vpn_plugin_init());
    plugins->setup_all();
    return plugins;
}

}  // namespace tavrel::plugins
