// Loaded by WebKit into the page's web process (see build_web_context in gtk_shell.cpp). It only
// sets the web process's own allocator pace; it talks to nothing and touches no page.

#include <webkit2/webkit-web-extension.h>

#include "shell/gtk/allocator_pace.hpp"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* /*extension*/) {
    tavrel::shell::gtk::pace_allocator_scavenger();
}
