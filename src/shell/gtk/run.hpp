#pragma once
// The windowed application's start-up, event loop and exit.

#include <string>
#include <vector>

namespace tavrel::shell::gtk {

// Builds the state, the plug-ins, the context and the shell in start-up order, runs the event loop
// on this thread and, once it has ended and the exit cleanup has run, returns the exit code.
// `oss_links` replace the built-in remote-configuration links when given (--links); `minimized`
// keeps the main window hidden to the tray until it is asked for (--minimized).
int run(std::vector<std::string> oss_links = {}, bool minimized = false);

}  // namespace tavrel::shell::gtk
