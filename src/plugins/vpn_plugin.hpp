#pragma once
// The VPN plug-in, as far as start-up needs it: created fifth, announcing itself on standard error.
// Its commands belong to the mobile builds; on the desktop it answers none yet.
#include "shell/plugins.hpp"

namespace tavrel::plugins {

inline constexpr std::string_view kVpnPluginName = "vpn";

shell::ShellPlugin vpn_plugin_init();

}  // namespace tavrel::plugins
