#pragma once
// The application's shell plug-ins, in their fixed order, set up once. The windowed shell and the
// test harness both take them from here, so a page call meets the same plug-ins on either road.
#include <memory>

#include "shell/plugins.hpp"

namespace tavrel::plugins {

// opener, notification, shell, os, vpn; each plug-in's set-up hook has run.
std::shared_ptr<shell::PluginRegistry> build_app_plugins();

}  // namespace tavrel::plugins
