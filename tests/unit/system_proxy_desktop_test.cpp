// The system proxy on real desktop stores, each kept in a temporary XDG_CONFIG_HOME: GNOME's
// settings in GSettings' key-file backend (checked with GLib's own proxy resolver) and KDE's
// kioslaverc through kwriteconfig. Each test runs in a process of its own, so the GSettings
// backend each one picks is its own.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/system_proxy.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "system/proxy.hpp"

namespace {

namespace fs = std::filesystem;
using tavrel::platform::ProxySetting;
using tavrel::system::SystemProxyService;
using tavrel::testing::read_text;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;

const std::string kBypass =
    "localhost;127.*;192.168.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
    "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;<local>";

// A switch on `store` with its marker in `dir`, as the application makes it.
std::unique_ptr<SystemProxyService> service_on(std::shared_ptr<tavrel::platform::SystemProxySwitcher> store,
                                               const fs::path& dir, std::uint16_t port = 7890) {
    // `core_running` and `on_switched` stay unset, so switching on does not depend on a running
    // core here. The callbacks capture `dir` and `port` by value because they are called after
    // this function has returned.
    SystemProxyService::Options o;
    o.switcher = std::move(store);
    o.marker_dir = [dir] { return std::optional<fs::path>(dir); };
    o.mixed_port = [port] { return port; };
    return std::make_unique<SystemProxyService>(std::move(o));
}

// The user's own GNOME proxy, set as GNOME's settings panel sets it.
void set_users_gnome_proxy() {
    // `g_settings_new` aborts the process when the schema is not installed, so the caller has to
    // check for it first.
    GSettings* root = g_settings_new("org.gnome.system.proxy");
    for (const char* child : {"http", "https"}) {
        // The child comes back as a new reference, hence the unref at the end of each pass.
        GSettings* c = g_settings_get_child(root, child);
        g_settings_set_string(c, "host", "10.1.2.3");
        g_settings_set_int(c, "port", 3128);
        g_object_unref(c);
    }
    // GSettings takes a null-terminated array; without the last element it would read past the
    // end.
    const char* hosts[] = {"corp.local", "localhost", nullptr};
    g_settings_set_strv(root, "ignore-hosts", hosts);
    g_settings_set_string(root, "mode", "manual");
    // Waits until pending writes have reached the backend, so that the key file read next holds
    // these values.
    g_settings_sync();
    g_object_unref(root);
}

// The members depend on their order: `home` must exist before `config` takes its path, and the
// variables are put back before the folder object goes. Build this before the first GSettings
// object, because GLib picks its backend once per process.
struct GnomeHome {
    TempDir home{"tavrel-gnome"};
    ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
    ScopedEnv backend{"GSETTINGS_BACKEND", std::string("keyfile")};
    fs::path keyfile() const { return home.path() / "config" / "glib-2.0" / "settings" / "keyfile"; }
};

// Compares the whole file instead of single values, so a key left behind or written in another
// form fails the test as well.
TEST(SystemProxyDesktop, TheUsersGnomeSettingSurvivesConnectDisconnectAndACrashByteForByte) {
    GnomeHome g;
    auto store = tavrel::platform::gsettings_proxy_switcher();
    // This has to come before `set_users_gnome_proxy()`, which would abort the process without the
    // schema.
    if (!store) GTEST_SKIP() << "org.gnome.system.proxy is not installed";
    set_users_gnome_proxy();
    const std::string before = read_text(g.keyfile());
    // Proves that the key-file backend is really in use. If the writes had gone elsewhere, the
    // comparisons with `before` would say nothing.
    ASSERT_NE(before.find("10.1.2.3"), std::string::npos) << before;

    fs::create_directories(g.home.path() / "data");
    auto service = service_on(store, g.home.path() / "data");
    ASSERT_TRUE(service->enable().ok());
    // `current()` turns GNOME's host list back into the application's form, which is why it can be
    // compared with `kBypass`.
    EXPECT_EQ(*store->current(), (ProxySetting{true, "127.0.0.1", 7890, kBypass}));
    ASSERT_TRUE(service->disable().ok());
    EXPECT_EQ(read_text(g.keyfile()), before) << "disconnect";

    // kill -9 after connecting, then the next start.
    ASSERT_TRUE(service->enable().ok());
    // Without a visible change here, the comparison after the repair would pass even if the repair
    // did nothing.
    ASSERT_NE(read_text(g.keyfile()), before);
    // The new service knows nothing of the `enable()` above except what the marker in the same
    // folder tells it. The first service has not been disabled, just as after a kill.
    service_on(store, g.home.path() / "data")->repair_after_crash();
    EXPECT_EQ(read_text(g.keyfile()), before) << "repair after a crash";
    EXPECT_FALSE(fs::exists(g.home.path() / "data" / tavrel::system::kProxyMarkerFile));
}

TEST(SystemProxyDesktop, GLibsResolverSendsLanAndLoopbackDirectAndPublicNamesThroughTheProxy) {
    GnomeHome g;
    // Both variables must be set before the default resolver is first asked for, since GIO keeps
    // its choice for the rest of the process.
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::string("GNOME"));
    ScopedEnv resolver_choice("GIO_USE_PROXY_RESOLVER", std::string("gnome"));
    auto store = tavrel::platform::gsettings_proxy_switcher();
    if (!store) GTEST_SKIP() << "org.gnome.system.proxy is not installed";
    ASSERT_TRUE(store->set(true, "127.0.0.1", 7890, kBypass).ok());

    // Made after the write, so it starts from the settings as they are now.
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    // GIO falls back to another resolver when the one named is missing, so the type is checked
    // before its answers are judged. The default resolver is borrowed and must not be
    // unreferenced.
    if (std::string(G_OBJECT_TYPE_NAME(resolver)) != "GProxyResolverGnome")
        GTEST_SKIP() << "GNOME's proxy resolver (glib-networking) is not installed: " << G_OBJECT_TYPE_NAME(resolver);
    struct Case {
        const char* uri;
        const char* expected;
    };
    for (const Case& c : {Case{"http://localhost/", "direct://"}, Case{"http://127.0.0.1:8080/", "direct://"},
                          Case{"http://[::1]:8080/", "direct://"}, Case{"http://10.0.0.5/", "direct://"},
                          Case{"http://172.16.0.9/", "direct://"}, Case{"http://172.31.255.1/", "direct://"},
                          Case{"http://192.168.1.1/", "direct://"}, Case{"http://printer.local/", "direct://"},
                          Case{"http://example.com/", "http://127.0.0.1:7890"},
                          Case{"https://www.example.org/", "http://127.0.0.1:7890"},
                          Case{"http://172.32.0.1/", "http://127.0.0.1:7890"}}) {
        GError* error = nullptr;
        // The lookup returns a newly allocated list, or null with `error` set, so null is ruled
        // out before the first element is read.
        gchar** proxies = g_proxy_resolver_lookup(resolver, c.uri, nullptr, &error);
        ASSERT_NE(proxies, nullptr) << c.uri << ": " << (error != nullptr ? error->message : "");
        EXPECT_STREQ(proxies[0], c.expected) << c.uri;
        g_strfreev(proxies);
    }
}

// ---- KDE -------------------------------------------------------------------------------------

struct KdeHome {
    // Declared first because `config` and `kioslaverc()` build on its path.
    TempDir home{"tavrel-kde"};
    ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
    ScopedEnv desktop{"XDG_CURRENT_DESKTOP", std::string("KDE")};
    // No session bus: the reparse signal has nobody to reach.
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    fs::path kioslaverc() const { return home.path() / "config" / "kioslaverc"; }
};

// Looks for the key at the start of a line, so a longer key with the same ending does not match; a
// key on the very first line needs a newline put before the text. The added 2 skips that newline
// and the "=": for `ProxyType` the value starts 11 characters after the match. A last line without
// a newline is taken to its end. "(absent)" tells a missing key from an empty value.
std::string kde_value(const std::string& text, const std::string& key) {
    const auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "(absent)";
    const auto start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

TEST(SystemProxyDesktop, KdesKeysAreWrittenAndTheUsersOwnComeBackOnDisableExitAndAfterACrash) {
    KdeHome k;
    auto store = tavrel::system::choose_linux_proxy_store(tavrel::Folders{});
    // The desktop variable alone does not give a KDE store; the tool has to be there too, so the
    // description is checked before its last word is used as the command.
    if (store->describe().rfind("KDE", 0) != 0) GTEST_SKIP() << "kwriteconfig5/6 is not installed";
    fs::create_directories(k.home.path() / "config");
    // The user's own proxy, as KDE's settings module writes it.
    const std::string kwrite = store->describe().substr(store->describe().rfind(' ') + 1);
    // `kwrite` is the last word of the store's description, so the user's values are written by
    // the same tool the store uses, and its file layout cannot cause a difference later.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"ProxyType", "1"},
                                                          {"httpProxy", "http://10.1.2.3 3128"},
                                                          {"httpsProxy", "http://10.1.2.3 3128"},
                                                          {"NoProxyFor", "corp.local,localhost"}}) {
        // The quotes keep the group name and the proxy values, which contain spaces, as single
        // shell arguments.
        const std::string cmd =
            kwrite + " --file kioslaverc --group 'Proxy Settings' --key '" + key + "' '" + value + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    const std::string before = read_text(k.kioslaverc());

    fs::create_directories(k.home.path() / "data");
    // A port other than the default 7890 shows that the number comes from the `mixed_port`
    // callback.
    auto service = service_on(store, k.home.path() / "data", 7893);
    ASSERT_TRUE(service->enable().ok());
    const std::string on = read_text(k.kioslaverc());
    EXPECT_EQ(kde_value(on, "ProxyType"), "1");
    // KDE's form puts a space, not a colon, between host and port.
    EXPECT_EQ(kde_value(on, "httpProxy"), "http://127.0.0.1 7893");
    EXPECT_EQ(kde_value(on, "httpsProxy"), "http://127.0.0.1 7893");
    EXPECT_EQ(kde_value(on, "NoProxyFor"), "localhost,127.0.0.0/8,::1,192.168.0.0/16,10.0.0.0/8,172.16.0.0/12,*.local");
    EXPECT_EQ(*store->current(), (ProxySetting{true, "127.0.0.1", 7893, kBypass}));

    // Disconnect, and the exit cleanup (which switches off the same way).
    ASSERT_TRUE(service->disable().ok());
    EXPECT_EQ(read_text(k.kioslaverc()), before);

    // kill -9 after connecting, then the next start.
    ASSERT_TRUE(service->enable().ok());
    // This service would report port 7890 while the store holds 7893. The repair must still
    // happen, so the address in the marker decides, not the new run's port.
    service_on(store, k.home.path() / "data")->repair_after_crash();
    EXPECT_EQ(read_text(k.kioslaverc()), before);
}

// Starts without a kioslaverc, so the snapshot has to record the keys as missing. Writing them
// back as empty values would fail here.
TEST(SystemProxyDesktop, KdeKeysTheUserNeverSetAreRemovedAgain) {
    KdeHome k;
    auto store = tavrel::platform::kde_proxy_switcher();
    if (!store) GTEST_SKIP() << "kwriteconfig5/6 is not installed";
    fs::create_directories(k.home.path() / "data");
    auto service = service_on(store, k.home.path() / "data");
    ASSERT_TRUE(service->enable().ok());
    EXPECT_EQ(kde_value(read_text(k.kioslaverc()), "ProxyType"), "1");
    ASSERT_TRUE(service->disable().ok());
    // A removed file and one without these keys are both accepted.
    const std::string after = fs::exists(k.kioslaverc()) ? read_text(k.kioslaverc()) : "";
    for (const char* key : {"ProxyType", "httpProxy", "httpsProxy", "NoProxyFor", "ReversedException"})
        EXPECT_EQ(kde_value("\n" + after, key), "(absent)") << key << " in\n" << after;
}

}  // namespace
