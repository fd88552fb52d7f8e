#include "shell/gtk/caret_rest.hpp"

#include <gtk/gtk.h>

#include <algorithm>

namespace tavrel::shell::gtk {

namespace {

constexpr const char* kBlink = "gtk-cursor-blink";

// The desktop's blink timeout in seconds; GTK's default when the setting is missing or odd.
int blink_timeout_s() {
    gint seconds = 10;
    if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-cursor-blink-timeout", &seconds, nullptr);
    return seconds > 0 ? seconds : 10;
}

gboolean on_interaction(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<CaretRest*>(data)->note_activity();
    return FALSE;  // the page still gets the event
}

}  // namespace

CaretRest::~CaretRest() {
    if (timer_ != 0) g_source_remove(timer_);
    for (GtkWidget** slot : watched_) {
        if (*slot != nullptr) {
            g_signal_handlers_disconnect_by_data(*slot, this);
            g_object_remove_weak_pointer(G_OBJECT(*slot), reinterpret_cast<gpointer*>(slot));
        }
        delete slot;
    }
    if (resting_) note_activity();
}

void CaretRest::watch(GtkWidget* window) {
    auto keep = [this](GtkWidget* widget) {
        auto** slot = new GtkWidget*(widget);
        g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(slot));
        watched_.push_back(slot);
    };
    gtk_widget_add_events(window, GDK_KEY_PRESS_MASK | GDK_BUTTON_PRESS_MASK | GDK_FOCUS_CHANGE_MASK);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_interaction), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_interaction), this);
    keep(window);
    // Clicks are taken by the web view below and never reach the window.
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window))) {
        g_signal_connect(child, "button-press-event", G_CALLBACK(on_interaction), this);
        keep(child);
    }
    note_activity();
}

void CaretRest::note_activity() {
    last_activity_us_ = g_get_monotonic_time();
    if (resting_) {
        resting_ = false;
        // Back to whatever the desktop says (its XSETTINGS or settings.ini), not to a guess.
        if (GtkSettings* s = gtk_settings_get_default()) gtk_settings_reset_property(s, kBlink);
    }
    if (timer_ == 0) arm();
}

void CaretRest::rest() {
    if (resting_) return;
    GtkSettings* s = gtk_settings_get_default();
    if (s == nullptr) return;
    gboolean blinks = FALSE;
    g_object_get(s, kBlink, &blinks, nullptr);
    if (!blinks) return;  // the user's caret is steady already: nothing of ours to undo later
    resting_ = true;
    g_object_set(s, kBlink, FALSE, nullptr);
}

// One timer at a time: interactions only move the moment it looks at, so typing creates no
// timer per key.
void CaretRest::arm() {
    const std::int64_t due = last_activity_us_ + static_cast<std::int64_t>(blink_timeout_s()) * G_USEC_PER_SEC;
    // A timeout of years (a desktop that never wants it) is looked at again now and then.
    const std::int64_t left_ms = std::clamp<std::int64_t>((due - g_get_monotonic_time()) / 1000, 0, G_MAXINT32 - 1);
    timer_ = g_timeout_add(static_cast<guint>(left_ms) + 1, timer_fired, this);
}

int CaretRest::timer_fired(void* data) {
    auto* self = static_cast<CaretRest*>(data);
    self->timer_ = 0;
    const std::int64_t due = self->last_activity_us_ + static_cast<std::int64_t>(blink_timeout_s()) * G_USEC_PER_SEC;
    if (g_get_monotonic_time() >= due) {
        self->rest();
    } else {
        self->arm();
    }
    return G_SOURCE_REMOVE;
}

}  // namespace tavrel::shell::gtk
