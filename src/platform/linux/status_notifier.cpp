/*
 * Puts an icon and its menu on the desktop tray by exporting two D-Bus objects and answering the
 * tray host's calls from one options structure. create() connects, takes a bus name, exports both
 * objects and then starts watching for the tray watcher, to which the item introduces itself on
 * each appearance. Calls enter through one shared function table, which sends them by interface
 * name to the menu half or the icon half. Clicks end in the on_menu or on_icon handler, run after
 * the reply has been sent. The menu entries, check marks included, are shared state guarded by a
 * mutex that is released before a handler runs.
 */
#include "platform/linux/status_notifier.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <gio/gio.h>

#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::platform {
namespace {

constexpr std::string_view kTarget = utils::log_target::kTray;
// Serves as both the bus name to watch and the interface name of the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// This name and the next must match the interface names in the XML below, because create() looks
// up the descriptions by them before exporting the objects.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Parsed once per item in create(). GDBus checks incoming arguments against these signatures
// before it calls the handlers, which is why they can unpack parameters without testing their
// types. Replies and property values must keep to the same signatures, so a change here needs the
// matching format string changed below.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>
)XML";

// Makes bus names differ between items of one process: with process id 4321 the first item ends in
// "-4321-1" and the second in "-4321-2". It is atomic, so two simultaneous creations cannot draw
// the same number.
std::atomic<int> g_item_counter{0};

// dbusmenu labels treat "_" as the mnemonic mark.
std::string menu_label(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Doubling the mark makes the host show a plain underscore: "my_file" becomes "my__file"
        // instead of losing the "_" and gaining a mnemonic on "f".
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// Decides whether a property passes the host's name filter. A null or empty list means no filter,
// so everything passes; otherwise the name must match one in the list exactly.
bool wanted(GVariant* names, const char* name) {
    if (names == nullptr || g_variant_n_children(names) == 0) return true;
    GVariantIter it;
    const char* n = nullptr;
    g_variant_iter_init(&it, names);
    // "&s" lends a pointer into the list instead of copying, so there is nothing to free, also on
    // the early return.
    while (g_variant_iter_next(&it, "&s", &n)) {
        if (g_strcmp0(n, name) == 0) return true;
    }
    return false;
}

// Builds the icon list in the wire type shared by the icon, overlay, attention and tooltip
// properties. The result is floating, so whoever puts it into a container or reply takes it over.
// An empty vector gives a valid empty array, since the builder was told its type.
GVariant* pixmaps_variant(const std::vector<IconPixmap>& icon) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& p : icon) {
        // Copies the pixels as they stand, so the variant does not depend on the vector
        // afterwards. The element size is 1 because the array is sent as bytes, not as 32-bit
        // numbers, and no byte swapping takes place.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
        g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
    }
    return g_variant_builder_end(&b);
}

}  // namespace

// Turns single activations into clicks and double clicks by comparing each with the last unpaired
// one. With a window of 400 ms, activations at 0, 300 and 500 ms give Click, DoubleClick, Click.
// The first click is reported at once and not held back to see whether a second follows, so a
// double click arrives after a Click.
TrayIconEvent ActivateInterpreter::on_activate() {
    const auto now = clock_.steady_now();
    TrayIconEvent e;
    e.button = TrayButton::Left;
    // The limit is inclusive: a gap of exactly the window still makes a pair. have_last_ is tested
    // first because last_ means nothing until a click has been stored.
    if (have_last_ && now - last_ <= window_) {
        // The pair is spent: a third quick activation starts a new click.
        e.kind = TrayIconEvent::Kind::DoubleClick;
        have_last_ = false;
    } else {
        e.kind = TrayIconEvent::Kind::Click;
        e.state = TrayButtonState::Up;
        have_last_ = true;
        last_ = now;
    }
    return e;
}

// Holds the D-Bus resources and the state behind an item. Its address is handed to GDBus and GIO
// as callback data, so it must stay at one place on the heap and withdraw those callbacks before
// it goes.
struct StatusNotifierItem::Impl {
    // Must be declared before clicks, which is built from options.double_click_time. The menu
    // inside it is live state: clicked() flips the check marks here.
    StatusNotifierOptions options;
    ActivateInterpreter clicks;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint item_registration = 0;
    guint menu_registration = 0;
    guint watch = 0;
    // Non-empty means the name is held or being requested; create() clears it when the request
    // fails, and the destructor uses that to decide whether to release it.
    std::string bus_name;
    // Set when the watcher accepts the item and cleared when the watcher leaves the bus.
    std::atomic<bool> registered{false};
    // Sent with each layout reply. It stays the same because the set of entries is fixed after
    // creation; check mark changes travel as property updates instead.
    guint32 revision = 1;
    mutable std::mutex menu_mutex;  // the host's view of the menu, read by menu() from any thread
    GCancellable* cancellable = nullptr;

    Impl(StatusNotifierOptions o, utils::Clock& clock)
        : options(std::move(o)), clicks(clock, options.double_click_time) {}

    // Takes things down in the reverse sense of create(), and also runs when create() gives up
    // halfway, so each resource is tested before it is released.
    ~Impl() {
        if (cancellable != nullptr) {
            // Cancelling makes a registration call still under way finish with a cancelled error,
            // which tells its callback that the pointer to this object is no longer valid.
            g_cancellable_cancel(cancellable);
            g_object_unref(cancellable);
        }
        // Ends the appeared and vanished callbacks, which also hold a raw pointer to this object.
        if (watch != 0) g_bus_unwatch_name(watch);
        if (connection != nullptr) {
            if (item_registration != 0) g_dbus_connection_unregister_object(connection, item_registration);
            if (menu_registration != 0) g_dbus_connection_unregister_object(connection, menu_registration);
            // The session connection is shared within the process and can outlive our reference,
            // so dropping the reference would not surely give up the name. It is released
            // explicitly.
            if (!bus_name.empty()) {
                g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", bus_name.c_str()),
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
                // The release call is only queued until now; the flush sends it before our
                // reference to the connection is dropped.
                g_dbus_connection_flush_sync(connection, nullptr, nullptr);
            }
            g_object_unref(connection);
        }
        if (node != nullptr) g_dbus_node_info_unref(node);
    }

    // ---- the menu ----------------------------------------------------------------------------

    // Item ids: 0 is the root, entry i is i + 1.
    const TrayMenuEntry* entry(gint32 id) const {
        // With three entries the ids 1 to 3 are valid, while 0, 4 and negative ids give null. The
        // sign is tested before the cast, since a negative id would turn into a huge index. The
        // callers hold menu_mutex, and the pointer should not be used after they release it.
        if (id < 1 || static_cast<std::size_t>(id) > options.menu.size()) return nullptr;
        return &options.menu[static_cast<std::size_t>(id - 1)];
    }

    // Builds the property dictionary of one item, limited to the requested names. The root has
    // just the mark that it holds a submenu, and an id that matches nothing gives an empty
    // dictionary. The caller must hold menu_mutex.
    GVariant* item_properties(gint32 id, GVariant* names) const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        auto add = [&](const char* name, GVariant* value) {
            if (wanted(names, name)) {
                g_variant_builder_add(&b, "{sv}", name, value);
            } else {
                // A new variant is floating and the builder did not take it, so it is sunk and
                // released here; otherwise each filtered property would leak.
                g_variant_unref(g_variant_ref_sink(value));
            }
        };
        if (id == 0) {
            add("children-display", g_variant_new_string("submenu"));
        } else if (const auto* e = entry(id)) {
            if (e->kind == TrayMenuEntry::Kind::Separator) {
                add("type", g_variant_new_string("separator"));
            } else {
                add("label", g_variant_new_string(menu_label(e->text).c_str()));
                add("enabled", g_variant_new_boolean(e->enabled));
                add("visible", g_variant_new_boolean(TRUE));
                if (e->kind == TrayMenuEntry::Kind::Check) {
                    add("toggle-type", g_variant_new_string("checkmark"));
                    add("toggle-state", g_variant_new_int32(e->checked ? 1 : 0));
                }
            }
        }
        return g_variant_builder_end(&b);
    }

    // Builds the (id, properties, children) tree for GetLayout. The menu has two levels, so the
    // root alone has children and the recursion goes one step down. The caller must hold
    // menu_mutex.
    GVariant* layout(gint32 id, gint32 depth, GVariant* names) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        // Depth 0 asks for the item alone and depth 1 adds its children. A depth of -1 means no
        // limit: it passes this test, and the entries, called with -2, stop because their id is
        // not 0.
        if (id == 0 && depth != 0) {
            for (std::size_t i = 0; i < options.menu.size(); ++i) {
                g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i + 1), depth - 1, names));
            }
        }
        // "@a{sv}" takes over the finished dictionary, while "av" reads from the children builder
        // and ends it, so the builder needs no clearing.
        return g_variant_new("(i@a{sv}av)", id, item_properties(id, names), &children);
    }

    // Carries out a click on a menu entry: flips a check mark, tells the host about it, then calls
    // the handler with the entry's own id. Unknown ids, separators and disabled entries are
    // ignored without an error.
    void clicked(gint32 id) {
        std::string item_id;
        // Stays empty for plain entries, so they cause no property update.
        std::optional<bool> check_mark;
        {
            // The lock covers the lookup and the flip, and ends before the signal and the handler.
            // A handler that calls menu() would otherwise block on the mutex its own thread holds.
            std::lock_guard lock(menu_mutex);
            if (id < 1 || static_cast<std::size_t>(id) > options.menu.size()) return;
            auto& e = options.menu[static_cast<std::size_t>(id - 1)];
            if (e.kind == TrayMenuEntry::Kind::Separator || !e.enabled) return;
            if (e.kind == TrayMenuEntry::Kind::Check) {
                // The mark is changed before the handler runs, so a handler that reads menu()
                // already sees the new state.
                e.checked = !e.checked;
                check_mark = e.checked;
            }
            // Copied under the lock, so the handler call below does not read the shared entry.
            item_id = e.id;
        }
        // The host keeps its own copy of the properties, so it must be told of the new mark. One
        // entry with one changed property is enough; the layout itself is the same.
        if (check_mark) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(*check_mark ? 1 : 0));
            GVariantBuilder updated;
            g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
            g_variant_builder_add(&updated, "(i@a{sv})", id, g_variant_builder_end(&props));
            // An empty array has no element from which to derive its type, so the type is given
            // explicitly.
            GVariant* removed = g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0);
            // A null destination broadcasts the signal to whoever listens. kMenuPath may be passed
            // through data() because it views a string literal, which ends in a null byte.
            g_dbus_connection_emit_signal(connection, nullptr, kMenuPath.data(), kMenuInterface,
                                          "ItemsPropertiesUpdated",
                                          g_variant_new("(a(ia{sv})@a(ias))", &updated, removed), nullptr);
        }
        if (options.on_menu) options.on_menu(item_id);
    }

    // Answers the calls on the menu interface. Each path must answer the invocation exactly once,
    // because the return functions consume it; a second answer would use a released object, and
    // none would leave the host waiting.
    void menu_call(const char* method, GVariant* params, GDBusMethodInvocation* inv) {
        if (g_strcmp0(method, "GetLayout") == 0) {
            gint32 parent = 0;
            gint32 depth = -1;
            GVariant* names = nullptr;
            g_variant_get(params, "(ii@as)", &parent, &depth, &names);
            GVariant* result = nullptr;
            {
                // The id check and the layout share one lock, so the reply describes a single
                // state of the menu.
                std::lock_guard lock(menu_mutex);
                // Id 0 is the root and has no entry behind it, so it is let through separately.
                if (parent != 0 && entry(parent) == nullptr) {
                    g_variant_unref(names);
                    g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error.InvalidId",
                                                               "no such menu item");
                    return;
                }
                result = g_variant_new("(u@(ia{sv}av))", revision, layout(parent, depth, names));
            }
            g_variant_unref(names);
            g_dbus_method_invocation_return_value(inv, result);
        } else if (g_strcmp0(method, "GetGroupProperties") == 0) {
            GVariant* ids = nullptr;
            GVariant* names = nullptr;
            g_variant_get(params, "(@ai@as)", &ids, &names);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            {
                std::lock_guard lock(menu_mutex);
                auto add = [&](gint32 id) {
                    // Unknown ids are left out of the reply instead of failing the whole group.
                    if (id == 0 || entry(id) != nullptr) {
                        g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(id, names));
                    }
                };
                // An empty id list asks for every item. The loop includes the upper bound because
                // ids are shifted by one: three entries give ids 0 to 3, the root and the entries.
                if (g_variant_n_children(ids) == 0) {
                    for (std::size_t i = 0; i <= options.menu.size(); ++i) add(static_cast<gint32>(i));
                } else {
                    gsize n = 0;
                    // The list points into the data of ids, so ids is released after the loop.
                    const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
                    for (gsize i = 0; i < n; ++i) add(list[i]);
                }
            }
            g_variant_unref(ids);
            g_variant_unref(names);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &out));
        } else if (g_strcmp0(method, "GetProperty") == 0) {
            gint32 id = 0;
            const char* name = nullptr;
            g_variant_get(params, "(i&s)", &id, &name);
            GVariant* value = nullptr;
            {
                std::lock_guard lock(menu_mutex);
                if (id == 0 || entry(id) != nullptr) {
                    // Builds the full dictionary without a filter and picks one value from it, so
                    // this call and the group calls cannot disagree about an item's properties.
                    GVariant* props = g_variant_ref_sink(item_properties(id, nullptr));
                    // The lookup returns a reference of its own, which keeps the value alive after
                    // the dictionary is released.
                    value = g_variant_lookup_value(props, name, nullptr);
                    g_variant_unref(props);
                }
            }
            // Reached for an unknown id as well as for a property the item does not have, such as
            // "toggle-state" on a plain entry.
            if (value == nullptr) {
                g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error.InvalidProperty",
                                                           "no such property");
                return;
            }
            // The value is not floating, so the reply adds its own reference and ours is released
            // on the next line.
            g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
            g_variant_unref(value);
        } else if (g_strcmp0(method, "Event") == 0) {
            gint32 id = 0;
            const char* event = nullptr;
            GVariant* data = nullptr;
            guint32 timestamp = 0;
            g_variant_get(params, "(i&svu)", &id, &event, &data, &timestamp);
            // Decided before the reply, because event points into the parameters, which belong to
            // the invocation that the reply consumes. Other event kinds are acknowledged and
            // otherwise ignored.
            const bool is_click = g_strcmp0(event, "clicked") == 0;
            g_variant_unref(data);
            // Answer first: a handler may end the event loop (quit).
            g_dbus_method_invocation_return_value(inv, nullptr);
            if (is_click) clicked(id);
        } else if (g_strcmp0(method, "EventGroup") == 0) {
            GVariantIter* it = nullptr;
            g_variant_get(params, "(a(isvu))", &it);
            // Clicks are collected first and run after the reply, for the same reason as in Event.
            // This local list hides the member named clicks, which interprets icon activations.
            std::vector<gint32> clicks;
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            gint32 id = 0;
            const char* event = nullptr;
            GVariant* data = nullptr;
            guint32 timestamp = 0;
            // Each round lends the event name but hands out a new reference to data, which is why
            // data is released at the end of the loop body.
            while (g_variant_iter_next(it, "(i&svu)", &id, &event, &data, &timestamp)) {
                bool known;
                {
                    std::lock_guard lock(menu_mutex);
                    known = entry(id) != nullptr;
                }
                // With three entries, clicks on 2, 9 and 1 report 9 as an error and then run 2 and
                // 1 in that order. A bad id does not stop the others.
                if (!known) {
                    g_variant_builder_add(&errors, "i", id);
                } else if (g_strcmp0(event, "clicked") == 0) {
                    clicks.push_back(id);
                }
                g_variant_unref(data);
            }
            g_variant_iter_free(it);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
            for (gint32 c : clicks) clicked(c);
        } else if (g_strcmp0(method, "AboutToShow") == 0) {
            // False tells the host that its copy needs no refresh before showing: the entries are
            // fixed, and check marks are announced when they change.
            g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
        } else if (g_strcmp0(method, "AboutToShowGroup") == 0) {
            g_dbus_method_invocation_return_value(
                inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                   g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        } else {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       "unknown method");
        }
    }

    // Gives the fixed properties of the menu object. Null stands for an unknown name, and
    // on_get_property() turns it into a D-Bus error.
    GVariant* menu_property(const char* name) const {
        if (g_strcmp0(name, "Version") == 0) return g_variant_new_uint32(3);
        if (g_strcmp0(name, "TextDirection") == 0) return g_variant_new_string("ltr");
        if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("normal");
        if (g_strcmp0(name, "IconThemePath") == 0) return g_variant_new_strv(nullptr, 0);
        return nullptr;
    }

    // ---- the item ----------------------------------------------------------------------------

    void item_call(const char* method, GVariant* params, GDBusMethodInvocation* inv) {
        TrayIconEvent e;
        bool report = true;
        if (g_strcmp0(method, "Activate") == 0) {
            // Left activations alone go through the double-click logic; middle and right clicks
            // are reported one by one and leave its state untouched.
            e = clicks.on_activate();
        } else if (g_strcmp0(method, "SecondaryActivate") == 0) {
            e.kind = TrayIconEvent::Kind::Click;
            e.button = TrayButton::Middle;
        } else if (g_strcmp0(method, "ContextMenu") == 0) {
            // Hosts show the exported menu themselves; the call is only the right click.
            e.kind = TrayIconEvent::Kind::Click;
            e.button = TrayButton::Right;
        } else if (g_strcmp0(method, "Scroll") == 0) {
            // Scrolling is acknowledged, so the host gets no error, but no event is reported.
            report = false;
        } else {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       "unknown method");
            return;
        }
        (void)params;
        // Replies before the handler runs, so a handler that takes long or ends the event loop
        // does not leave the host without an answer.
        g_dbus_method_invocation_return_value(inv, nullptr);
        if (report && options.on_icon) options.on_icon(e);
    }

    // Reads the icon's properties straight from the options. No lock is needed, because the fields
    // used here are not changed after creation; the menu, which is, is served by the other
    // interface.
    GVariant* item_property(const char* name) const {
        auto str = [](const std::string& s) { return g_variant_new_string(s.c_str()); };
        if (g_strcmp0(name, "Category") == 0) return g_variant_new_string("ApplicationStatus");
        if (g_strcmp0(name, "Id") == 0) return str(options.id);
        if (g_strcmp0(name, "Title") == 0) return str(options.title);
        if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("Active");
        if (g_strcmp0(name, "WindowId") == 0) return g_variant_new_int32(0);
        if (g_strcmp0(name, "IconPixmap") == 0) return pixmaps_variant(options.icon);
        // The declared type still has to be met, so an absent picture is sent as an empty list of
        // pixmaps.
        if (g_strcmp0(name, "OverlayIconPixmap") == 0 || g_strcmp0(name, "AttentionIconPixmap") == 0) {
            return pixmaps_variant({});
        }
        if (g_strcmp0(name, "IconThemePath") == 0 || g_strcmp0(name, "IconName") == 0 ||
            g_strcmp0(name, "OverlayIconName") == 0 || g_strcmp0(name, "AttentionIconName") == 0 ||
            g_strcmp0(name, "AttentionMovieName") == 0) {
            return g_variant_new_string("");
        }
        if (g_strcmp0(name, "ToolTip") == 0) {
            // The four fields are icon name, icon pixmaps, title and text; the configured tooltip
            // goes into the title.
            return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant({}), options.tooltip.c_str(), "");
        }
        if (g_strcmp0(name, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
        // Links the icon to the second exported object, where the host fetches the menu.
        if (g_strcmp0(name, "Menu") == 0) return g_variant_new_object_path(kMenuPath.data());
        return nullptr;
    }

    // ---- the watcher -------------------------------------------------------------------------

    void register_with_watcher() {
        // Sends the registration without blocking; the answer comes later through the main
        // context. The connection outlives the call, but this object may not, hence the
        // cancellable.
        g_dbus_connection_call(
            connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
                if (reply == nullptr) {
                    // A cancelled call means the item is gone: `data` must not be touched.
                    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                        TLOG_WARN(kTarget, fmt::format("The tray host refused the icon: {}", error->message));
                    }
                    g_error_free(error);
                    return;
                }
                g_variant_unref(reply);
                // Safe to follow the pointer here, since a successful reply means the call was not
                // cancelled by the destructor.
                static_cast<Impl*>(data)->registered.store(true);
            },
            this);
    }
};

namespace {

// One entry point serves both objects; the interface name tells which half of Impl must answer.
void on_item_method(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                    GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* impl = static_cast<StatusNotifierItem::Impl*>(data);
    if (g_strcmp0(interface, kMenuInterface) == 0) {
        impl->menu_call(method, params, inv);
    } else {
        impl->item_call(method, params, inv);
    }
}

GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char* interface, const char* name,
                          GError** error, gpointer data) {
    auto* impl = static_cast<StatusNotifierItem::Impl*>(data);
    GVariant* v = g_strcmp0(interface, kMenuInterface) == 0 ? impl->menu_property(name) : impl->item_property(name);
    // GDBus expects an error to be set whenever a getter returns null.
    if (v == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return v;
}

// The setter is null because the XML declares all properties as read-only.
const GDBusInterfaceVTable kVTable = {on_item_method, on_get_property, nullptr, {nullptr}};

}  // namespace

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header, because destroying the unique_ptr needs the complete Impl.
StatusNotifierItem::~StatusNotifierItem() = default;

const std::string& StatusNotifierItem::bus_name() const { return impl_->bus_name; }
bool StatusNotifierItem::registered() const { return impl_->registered.load(); }

std::vector<TrayMenuEntry> StatusNotifierItem::menu() const {
    // The copy is made under the lock, so the caller gets a consistent menu that later clicks do
    // not alter.
    std::lock_guard lock(impl_->menu_mutex);
    return impl_->options.menu;
}

// Sets the item up step by step. An early return destroys impl, whose destructor undoes just the
// steps already taken, so the failure paths need no cleanup of their own.
Result<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::create(StatusNotifierOptions options,
                                                                                    utils::Clock& clock) {
    auto impl = std::make_unique<Impl>(std::move(options), clock);
    GError* error = nullptr;
    // Builds the message and frees the GError, so it may be used once per error, directly before
    // returning.
    auto failure = [&](std::string_view what) {
        std::string text = fmt::format("{}: {}", what, error != nullptr ? error->message : "unknown error");
        if (error != nullptr) g_error_free(error);
        return text;
    };

    if (impl->options.bus_address.empty()) {
        impl->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    } else {
        // A connection made from an address is private to this item. The message-bus flag is
        // needed so that it greets the bus and gets a unique name; without it the name request
        // below could not work.
        impl->connection = g_dbus_connection_new_for_address_sync(
            impl->options.bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    }
    if (impl->connection == nullptr) return fail(failure("no session bus"));
    // The bus may go away under a long-running process; that must not end the application.
    g_dbus_connection_set_exit_on_close(impl->connection, FALSE);

    impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (impl->node == nullptr) return fail(failure("bad interface description"));

    impl->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++g_item_counter);
    GVariant* reply = g_dbus_connection_call_sync(impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", impl->bus_name.c_str(), 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        // The name was not obtained, so the destructor must not try to release it.
        impl->bus_name.clear();
        return fail(failure("cannot take a bus name"));
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != 1 /* primary owner */) {
        // Copied for the message, because the member is cleared for the same reason as above.
        std::string name = impl->bus_name;
        impl->bus_name.clear();
        return fail(fmt::format("the bus name {} is taken", name));
    }

    GDBusInterfaceInfo* item_info = g_dbus_node_info_lookup_interface(impl->node, kItemInterface);
    GDBusInterfaceInfo* menu_info = g_dbus_node_info_lookup_interface(impl->node, kMenuInterface);
    // The raw pointer stays valid when impl is moved into the item below, since moving a
    // unique_ptr does not move the object it owns.
    impl->item_registration = g_dbus_connection_register_object(impl->connection, kItemPath.data(), item_info, &kVTable,
                                                                impl.get(), nullptr, &error);
    if (impl->item_registration == 0) return fail(failure("cannot export the tray icon"));
    impl->menu_registration = g_dbus_connection_register_object(impl->connection, kMenuPath.data(), menu_info, &kVTable,
                                                                impl.get(), nullptr, &error);
    if (impl->menu_registration == 0) return fail(failure("cannot export the tray menu"));

    // Must exist before the watch starts, because the appeared callback passes it to the
    // registration call.
    impl->cancellable = g_cancellable_new();
    // The watcher is the tray host's; it may start after us, or restart, and each time it
    // appears the item introduces itself again.
    impl->watch = g_bus_watch_name_on_connection(
        impl->connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer data) {
            static_cast<Impl*>(data)->register_with_watcher();
        },
        [](GDBusConnection*, const char*, gpointer data) { static_cast<Impl*>(data)->registered.store(false); },
        impl.get(), nullptr);

    // The constructor is private, so make_unique cannot reach it and new is used within this
    // member function.
    return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

}  // namespace tavrel::platform
