#include "plugins/vpn_plugin.hpp"

#include <cstdio>

namespace tavrel::plugins {

shell::ShellPlugin vpn_plugin_init() {
    std::fputs("[pexil-plugin-vpn] init() called\n", stderr);
    return shell::ShellPlugin{std::string(kVpnPluginName), {}};
}

}  // namespace tavrel::plugins
