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
#include "tray.hpp"
#include "utils/clock.hpp"

extern char** environ;

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using shell::headless::HeadlessShell;

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// A session bus of our own: dbus-daemon in the foreground, its address read from its output.
class PrivateBus {
public:
    PrivateBus() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        char a0[] = "dbus-daemon", a1[] = "--session", a2[] = "--nofork", a3[] = "--print-address";
        char* argv[] = {a0, a1, a2, a3, nullptr};
        const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            pid_ = -1;
            return;
        }
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        address_ = line;
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// A GLib main loop on a thread of its own; everything bus-side is created and run there.
class BusLoop {
public:
    BusLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~BusLoop() {
        run([this] { g_main_loop_quit(loop_); });
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // Runs `f` on the loop's thread and waits for it.
    void run(std::function<void()> f) {
        auto* job = new std::pair<std::function<void()>, std::promise<void>>(std::move(f), std::promise<void>());
        auto done = job->second.get_future();
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* j = static_cast<std::pair<std::function<void()>, std::promise<void>>*>(data);
                j->first();
                j->second.set_value();
                return G_SOURCE_REMOVE;
            },
            job,
            [](gpointer data) { delete static_cast<std::pair<std::function<void()>, std::promise<void>>*>(data); });
        done.wait();
    }

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

constexpr const char* kWatcherXml = R"XML(
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
</interface></node>)XML";

// The tray host's side: owns org.kde.StatusNotifierWatcher and notes who registers.
class FakeWatcher {
public:
    explicit FakeWatcher(const std::string& address) {
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant* params,
               GDBusMethodInvocation* inv, gpointer data) {
                const char* service = nullptr;
                g_variant_get(params, "(&s)", &service);
                auto* self = static_cast<FakeWatcher*>(data);
                {
                    std::lock_guard lock(self->mutex_);
                    self->registered_.push_back(service);
                    self->senders_.push_back(sender);
                }
                g_dbus_method_invocation_return_value(inv, nullptr);
            },
            nullptr,
            nullptr,
            {nullptr}};
        registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0],
                                                          &vtable, this, nullptr, nullptr);
        GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r != nullptr) g_variant_unref(r);
    }
    ~FakeWatcher() {
        g_dbus_connection_unregister_object(connection_, registration_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_dbus_node_info_unref(node_);
    }
    std::vector<std::string> registered() {
        std::lock_guard lock(mutex_);
        return registered_;
    }

private:
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
    std::mutex mutex_;
    std::vector<std::string> registered_;
    std::vector<std::string> senders_;
};

class TrayOnTheBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup installs dbus)";
        bus_ = std::make_unique<PrivateBus>();
        ASSERT_FALSE(bus_->address().empty()) << "the private bus did not start";
        loop_ = std::make_unique<BusLoop>();
        client_ = g_dbus_connection_new_for_address_sync(
            bus_->address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_NE(client_, nullptr);
        shell_->add_window("main");
    }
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

    void start_watcher() {
        loop_->run([this] { watcher_ = std::make_unique<FakeWatcher>(bus_->address()); });
    }

    // The item, built as the shell builds it: the tray's own menu and handlers.
    void start_item() {
        platform::StatusNotifierOptions options;
        options.id = "com.core.Tavrel";
        options.title = "Tavrel";
        options.tooltip = "Tavrel";
        options.icon = {platform::IconPixmap{2, 1, {255, 1, 2, 3, 255, 4, 5, 6}}};
        options.menu = tray_menu(TrayState{});
        std::weak_ptr<HeadlessShell> weak = shell_;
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
        for (int i = 0; i < 400; ++i) {
            settle();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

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
    utils::ManualClock clock_;
    std::shared_ptr<HeadlessShell> shell_ = std::make_shared<HeadlessShell>();
    TrayRecord record_ = std::make_shared<state::Locked<TrayState>>();
};

TEST_F(TrayOnTheBus, RegistersWithTheHostAndShowsItsTooltipAndIcon) {
    start_watcher();
    start_item();
    EXPECT_TRUE(eventually([&] { return !watcher_->registered().empty(); }));
    EXPECT_EQ(watcher_->registered(), (std::vector<std::string>{item_name()}));
    EXPECT_TRUE(eventually([&] { return item_->registered(); }));

    GVariant* tooltip = property("ToolTip");
    ASSERT_NE(tooltip, nullptr);
    const char* title = nullptr;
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
    EXPECT_EQ(visibility(), (std::vector<bool>{false, true, false, true}));
}

TEST_F(TrayOnTheBus, TheMenuAsTheHostReadsItAndClicksOnIt) {
    start_item();
    GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    ASSERT_NE(reply, nullptr);
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    std::vector<std::string> seen;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        GVariant* props = g_variant_get_child_value(child, 1);
        const char* label = nullptr;
        const char* type = nullptr;
        gboolean enabled = TRUE;
        gint32 toggle = -1;
        std::string entry;
        if (g_variant_lookup(props, "type", "&s", &type)) entry = type;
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
    EXPECT_TRUE(menu[5].checked);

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
    EXPECT_EQ(visibility(), (std::vector<bool>{true}));
    EXPECT_FALSE(shell_->exit_code().has_value());
    click_menu(9);  // quit
    settle();
    EXPECT_EQ(shell_->exit_code(), 0);
}

}  // namespace
}  // namespace tavrel
