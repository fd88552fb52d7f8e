// The tray icon on a private session bus: a stand-in tray host (the StatusNotifierWatcher) and a
// client that clicks the icon and the menu the way a desktop's panel does, with the tray's real
// handlers acting on the headless shell.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/linux/status_notifier.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/session_bus.hpp"
#include "tray.hpp"
#include "utils/clock.hpp"

// Each test here runs a real StatusNotifierItem on a private bus and talks to it from a second
// connection, so requests and replies are marshalled over D-Bus as they would be for a panel. The
// item and the watcher are created, read and destroyed through the BusLoop, while the test body
// makes blocking calls from outside it. Clicks travel from the client to the item, then through
// the tray handlers to the headless shell and the shared TrayRecord, where the tests look for the
// effects. Because those effects arrive after the reply, checks come after settle() or
// eventually().
extern char** environ;

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using shell::headless::HeadlessShell;
using testing::BusLoop;
using testing::FakeWatcher;
using testing::on_path;
using testing::PrivateBus;

class TrayOnTheBus : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion in SetUp stops the test body but not TearDown, so TearDown
        // has to cope with a loop_ and client_ that were never made.
        if (!on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup installs dbus)";
        bus_ = std::make_unique<PrivateBus>();
        ASSERT_FALSE(bus_->address().empty()) << "the private bus did not start";
        loop_ = std::make_unique<BusLoop>();
        // MESSAGE_BUS_CONNECTION makes GDBus say Hello to the bus, without which the client would
        // have no name and could not address the item. Errors are not collected, so a null result
        // is the only sign of failure.
        client_ = g_dbus_connection_new_for_address_sync(
            bus_->address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_NE(client_, nullptr);
        shell_->add_window("main");
    }
    // The order matters: the item and watcher go first, on the loop that built them, then the loop
    // itself, then the client, and last the bus they were all connected to.
    void TearDown() override {
        if (loop_)
            loop_->run([this] {
                item_.reset();
                watcher_.reset();
            });
        loop_.reset();
        if (client_ != nullptr) g_object_unref(client_);
        bus_.reset();
    }

    // Kept apart from start_item() so a test can choose which side appears first, or have no host
    // at all.
    void start_watcher() {
        loop_->run([this] { watcher_ = std::make_unique<FakeWatcher>(bus_->address()); });
    }

    // The item, built as the shell builds it: the tray's own menu and handlers.
    void start_item() {
        platform::StatusNotifierOptions options;
        options.id = "com.core.Tavrel";
        options.title = "Tavrel";
        options.tooltip = "Tavrel";
        // A 2 by 1 image at four bytes a pixel needs 2 * 1 * 4 = 8 bytes, the size the
        // registration test reads back.
        options.icon = {platform::IconPixmap{2, 1, {255, 1, 2, 3, 255, 4, 5, 6}}};
        options.menu = tray_menu(TrayState{});
        // The item keeps these handlers, so they hold the shell weakly: they do not extend its
        // life, and a click after it is gone does nothing.
        std::weak_ptr<HeadlessShell> weak = shell_;
        // The last argument runs whatever function it is given at once, in place, so work the
        // handler passes on is also finished by the time settle() returns.
        options.on_menu = [weak, record = record_](std::string_view id) {
            if (auto s = weak.lock()) handle_tray_menu_event(*s, record, id, [](std::function<void()> f) { f(); });
        };
        options.on_icon = [weak](const shell::TrayIconEvent& e) {
            if (auto s = weak.lock()) handle_tray_icon_event(*s, e);
        };
        options.bus_address = bus_->address();
        loop_->run([&] {
            auto item = platform::StatusNotifierItem::create(std::move(options), clock_);
            ASSERT_TRUE(item.ok()) << item.error();
            item_ = std::move(item).value();
        });
    }

    std::string item_name() {
        std::string name;
        loop_->run([&] { name = item_->bus_name(); });
        return name;
    }

    // Blocks for up to 5000 ms. A floating `params` is consumed by the call; the reply belongs to
    // the caller, who must unref it, and is null on an error, which includes a reply that does not
    // match `reply_type`. It uses EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    GVariant* call(const char* path, const char* interface, const char* method, GVariant* params,
                   const char* reply_type = nullptr) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(client_, item_name().c_str(), path, interface, method, params,
                                                      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        EXPECT_EQ(error, nullptr) << method << ": " << (error ? error->message : "");
        if (error != nullptr) g_error_free(error);
        return reply;
    }
    void call_void(const char* path, const char* interface, const char* method, GVariant* params) {
        if (GVariant* r = call(path, interface, method, params)) g_variant_unref(r);
    }
    // Get answers with the value boxed in a variant, "(v)". The box is opened and released here,
    // and the caller owns the value inside, or gets null when the call failed.
    GVariant* property(const char* name) {
        GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
        if (reply == nullptr) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }
    void activate() {
        call_void("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10));
    }
    // The arguments are the entry's id, the event name, a data variant and a timestamp; the last
    // two are filler zeros. Ids are those of the menu's entries, which count from 1.
    void click_menu(int id) {
        call_void("/MenuBar", "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    }
    // Calls are answered before their handler runs; a round trip after them has seen it done.
    void settle() {
        loop_->run([] {});
    }
    // For what crosses the bus more than once (a host's name appearing, then the registration).
    template <class P>
    bool eventually(P done) {
        // At most 400 rounds of 5 ms, about two seconds of sleep plus the round trips, then one
        // last check after the final sleep.
        for (int i = 0; i < 400; ++i) {
            settle();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    // Expects every emitted event to carry a boolean "visible"; at() throws on one that does not,
    // which fails the test. Comparing the whole list therefore also shows that nothing else was
    // emitted.
    std::vector<bool> visibility() {
        std::vector<bool> out;
        for (const auto& e : shell_->emitted()) out.push_back(e.payload.at("visible").get<bool>());
        return out;
    }

    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<BusLoop> loop_;
    GDBusConnection* client_ = nullptr;
    std::unique_ptr<FakeWatcher> watcher_;
    std::unique_ptr<platform::StatusNotifierItem> item_;
    // The item is given this clock, so the time between clicks passes only when a test advances
    // it, however slow the machine is.
    utils::ManualClock clock_;
    std::shared_ptr<HeadlessShell> shell_ = std::make_shared<HeadlessShell>();
    // Shared with the menu handler, so a test can read the state that a menu click changed.
    TrayRecord record_ = std::make_shared<state::Locked<TrayState>>();
};

TEST_F(TrayOnTheBus, RegistersWithTheHostAndShowsItsTooltipAndIcon) {
    start_watcher();
    start_item();
    EXPECT_TRUE(eventually([&] { return !watcher_->registered().empty(); }));
    EXPECT_EQ(watcher_->registered(), (std::vector<std::string>{item_name()}));
    // The host's list and the item's own flag are two ends of one exchange, so each is waited for
    // separately.
    EXPECT_TRUE(eventually([&] { return item_->registered(); }));

    GVariant* tooltip = property("ToolTip");
    ASSERT_NE(tooltip, nullptr);
    const char* title = nullptr;
    // Child 2 is the title, after the icon name and the pixmaps. "&s" borrows the text from
    // `tooltip`, so it must be compared before the unref.
    g_variant_get_child(tooltip, 2, "&s", &title);
    EXPECT_STREQ(title, "Tavrel");
    g_variant_unref(tooltip);

    GVariant* is_menu = property("ItemIsMenu");
    EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "left clicks must arrive as Activate";
    g_variant_unref(is_menu);

    GVariant* menu = property("Menu");
    EXPECT_STREQ(g_variant_get_string(menu, nullptr), "/MenuBar");
    g_variant_unref(menu);

    GVariant* pixmaps = property("IconPixmap");
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    // "@ay" hands out the byte array as a GVariant with a reference of its own, which is why it is
    // released separately from `pixmaps`.
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(g_variant_n_children(bytes), 8u);
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);
}

TEST_F(TrayOnTheBus, AHostThatStartsLaterStillGetsTheIcon) {
    start_item();
    settle();
    // With no watcher on the bus the item still starts, merely unregistered; this check shows that
    // the later registration is caused by the host appearing.
    EXPECT_FALSE(item_->registered());
    start_watcher();
    EXPECT_TRUE(eventually([&] { return !watcher_->registered().empty(); }));
    EXPECT_EQ(watcher_->registered(), (std::vector<std::string>{item_name()}));
}

TEST_F(TrayOnTheBus, ClicksOnTheIconShowAndHideTheMainWindow) {
    start_item();
    activate();  // a click: visible -> hidden
    settle();
    EXPECT_FALSE(shell_->window("main")->visible);
    clock_.advance(1s);
    activate();  // another click: shown again
    settle();
    EXPECT_TRUE(shell_->window("main")->visible);
    // A full second keeps the next click from pairing with the one before it; if it counted as a
    // double click, it would show the window instead of hiding it.
    clock_.advance(1s);
    activate();  // the first half of a double click hides...
    clock_.advance(100ms);
    activate();  // ...and the double click shows
    settle();
    EXPECT_TRUE(shell_->window("main")->visible);
    EXPECT_TRUE(shell_->window("main")->focused);

    call_void("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 1, 1));
    call_void("/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 1, 1));
    call_void("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Scroll", g_variant_new("(is)", 1, "vertical"));
    settle();
    // One value for each of the four activations: hide, show, hide, show. The context menu, middle
    // click and scroll calls are answered but add nothing.
    EXPECT_EQ(visibility(), (std::vector<bool>{false, true, false, true}));
}

TEST_F(TrayOnTheBus, TheMenuAsTheHostReadsItAndClicksOnIt) {
    start_item();
    // Parent 0 is the root, depth -1 asks for all levels, and the empty name list asks for all
    // properties. The reply holds a revision and then the root as id, properties and children.
    GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    ASSERT_NE(reply, nullptr);
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    std::vector<std::string> seen;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Children travel as an array of variants, so each must be unboxed before its own id,
        // properties and children can be reached.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        GVariant* props = g_variant_get_child_value(child, 1);
        const char* label = nullptr;
        const char* type = nullptr;
        // A property may be left out of the reply, and a failed lookup leaves the variable alone,
        // so an entry without "enabled" counts as enabled.
        gboolean enabled = TRUE;
        gint32 toggle = -1;
        std::string entry;
        if (g_variant_lookup(props, "type", "&s", &type)) entry = type;
        // The label replaces the type, so a separator, which has no label, is listed by its type.
        // Both strings are borrowed from `props` and copied into `entry` before it is released.
        if (g_variant_lookup(props, "label", "&s", &label)) entry = label;
        if (g_variant_lookup(props, "enabled", "b", &enabled) && !enabled) entry += " (disabled)";
        if (g_variant_lookup(props, "toggle-state", "i", &toggle)) entry += toggle ? " [x]" : " [ ]";
        seen.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    EXPECT_EQ(seen, (std::vector<std::string>{"显示窗口", "separator", "连接", "未选择节点 (disabled)", "separator",
                                              "系统代理 [ ]", "TUN 模式 [ ]", "separator", "退出"}));

    click_menu(6);  // system proxy: the mark toggles and the tray's record follows
    click_menu(4);  // the disabled node line does nothing
    settle();
    EXPECT_TRUE(record_->get().system_proxy);
    std::vector<shell::TrayMenuEntry> menu;
    loop_->run([&] { menu = item_->menu(); });
    // Ids start at 1 and the vector at 0, so the entry clicked as 6 is menu[5].
    EXPECT_TRUE(menu[5].checked);

    // An empty id list asks for every entry, the root included.
    GVariant* props = call("/MenuBar", "com.canonical.dbusmenu", "GetGroupProperties",
                           g_variant_new("(@ai@as)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                         g_variant_new_strv(nullptr, 0)),
                           "(a(ia{sv}))");
    ASSERT_NE(props, nullptr);
    GVariant* list = g_variant_get_child_value(props, 0);
    EXPECT_EQ(g_variant_n_children(list), 10u) << "the root and its nine entries";
    g_variant_unref(list);
    g_variant_unref(props);

    click_menu(1);  // show window
    settle();
    // The window was already visible, yet showing it emits an event. That single event also shows
    // that the proxy click and the disabled line emitted none.
    EXPECT_EQ(visibility(), (std::vector<bool>{true}));
    EXPECT_FALSE(shell_->exit_code().has_value());
    click_menu(9);  // quit
    settle();
    EXPECT_EQ(shell_->exit_code(), 0);
}

}  // namespace
}  // namespace tavrel
