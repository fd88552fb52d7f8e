#pragma once
// The windowed application's start-up, event loop and exit.

namespace tavrel::shell::gtk {

// Builds the state, the plug-ins, the context and the shell in start-up order, runs the event loop
// on this thread and, once it has ended and the exit cleanup has run, returns the exit code.
int run();

}  // namespace tavrel::shell::gtk
