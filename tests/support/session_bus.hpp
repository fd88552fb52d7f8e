/*
 * Gives a test a private D-Bus session on which tray registrations can be observed. PrivateBus
 * starts the daemon and reads its address, FakeWatcher connects there, publishes the watcher
 * object and asks for its name, and BusLoop supplies the thread on which GLib delivers incoming
 * calls. Each registration is appended to lists guarded by a mutex, and the test reads a copy
 * through registered(). GDBus delivers calls to the context that was thread-default when the
 * object was registered, so a FakeWatcher has to be created inside BusLoop::run, and it should be
 * destroyed there too, before the loop ends.
 */
#pragma once
// A session bus of the test's own with a stand-in tray host on it: dbus-daemon in the foreground,
// a GLib loop on a thread of its own, and the StatusNotifierWatcher a desktop's panel would own,
// noting who registers. Integration and GTK tests.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>

extern char** environ;

namespace tavrel::testing {

// Tries each PATH directory in turn. With "/usr/bin:/bin" the first colon is at 8, so "/usr/bin"
// is tried and 9 characters are dropped; "/bin" then has no colon, so it is tried as the last one.
inline bool on_path(const char* program) {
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
    // Does not throw: if the pipe or the spawn fails, address() stays empty, and that is how a
    // caller can tell.
    PrivateBus() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // argv takes pointers to non-const char, so the words are local arrays rather than string
        // literals.
        char a0[] = "dbus-daemon", a1[] = "--session", a2[] = "--nofork", a3[] = "--print-address";
        char* argv[] = {a0, a1, a2, a3, nullptr};
        const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The daemon must hold the last write end, so that its early exit ends the read loop
        // below.
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling
            // some other process.
            pid_ = -1;
            return;
        }
        // Read one byte at a time up to the newline, which is left out of the address; end of file
        // also stops it.
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        address_ = line;
    }
    ~PrivateBus() {
        // Waiting after the signal leaves no zombie and means the bus is gone when the destructor
        // returns.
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
            // Makes context_ the default for this thread, so GDBus objects registered from jobs
            // passed to run() have their callbacks dispatched by this loop.
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~BusLoop() {
        // Quitting from a job means the loop is already running when it is told to stop. A quit
        // issued before g_main_loop_run had begun would be lost, and join() would then wait
        // forever.
        run([this] { g_main_loop_quit(loop_); });
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // Runs `f` on the loop's thread and waits for it.
    void run(std::function<void()> f) {
        // The job lives on the heap because GLib holds it until its destroy callback deletes it.
        // The future is taken before the hand-over, since the job may already be deleted by the
        // time this thread waits. Called from the loop's own thread, GLib runs the job at once, so
        // the wait does not deadlock.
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

// GDBus checks incoming calls against this description, so the handler sees just this one method
// with a single string argument.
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
                // "&s" borrows the string from params without copying it; push_back below makes
                // the copy that outlives the call.
                g_variant_get(params, "(&s)", &service);
                auto* self = static_cast<FakeWatcher*>(data);
                {
                    // The handler runs on the loop's thread while registered() is called from the
                    // test's, hence the lock, released before the reply is sent.
                    std::lock_guard lock(self->mutex_);
                    self->registered_.push_back(service);
                    self->senders_.push_back(sender);
                }
                // Replying after the entry is stored means a client that has its answer is already
                // in registered().
                g_dbus_method_invocation_return_value(inv, nullptr);
            },
            nullptr,
            nullptr,
            {nullptr}};
        // The object is registered before the name is requested, so a client that reacts to the
        // name appearing finds the object in place.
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

}  // namespace tavrel::testing
