#pragma once
// Driving the GTK main loop from a test: iterate until `done` holds or the limit passes. GTK tests
// only (the thread that runs the loop calls it).
#include <gtk/gtk.h>

#include <chrono>
#include <functional>

namespace tavrel::testing {

inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A tick keeps the blocking iteration from sleeping past the deadline.
    guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

}  // namespace tavrel::testing
