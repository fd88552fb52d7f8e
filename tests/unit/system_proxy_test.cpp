// The system proxy switch against the recording switcher, the file store and GNOME's settings in
// GSettings' memory backend (never the desktop's own).
#include <gtest/gtest.h>

#include "platform/system_proxy.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "system/proxy.hpp"

namespace {

namespace fs = std::filesystem;
using tavrel::platform::ProxySetting;
using tavrel::platform::RecordingProxySwitcher;
using tavrel::system::SystemProxyService;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;

// The exact text `enable()` hands to the switcher. Changing the application's list, even just its
// order, means changing this one.
const std::string kBypass =
    "localhost;127.*;192.168.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
    "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;<local>";

// A service on a recording switcher, with its marker in a temporary folder. The callbacks capture
// `this`, so a fixture must stay where it was built. `service` is declared last and therefore
// destroyed first, while the members its callbacks use still exist.
struct Fixture {
    TempDir dir{"tavrel-proxy"};
    // Shared, so a test can look at the writes and also put a second service on the same store to
    // play the next start.
    std::shared_ptr<RecordingProxySwitcher> switcher;
    // Gets one element per `on_switched` call, which lets a test check both the order and the
    // number of notifications.
    std::vector<bool> notes;
    // Read through the callback when the service asks for it, so a test can change it after
    // construction.
    std::uint16_t port = 7890;
    std::unique_ptr<SystemProxyService> service;

    // `entries` are the named connections written after the LAN setting; with none, the LAN is the
    // only target.
    explicit Fixture(std::vector<std::string> entries = {})
        : switcher(std::make_shared<RecordingProxySwitcher>(std::move(entries))) {
        SystemProxyService::Options o;
        o.switcher = switcher;
        o.marker_dir = [this] { return std::optional<fs::path>(dir.path()); };
        o.mixed_port = [this] { return port; };
        o.on_switched = [this](bool on) { notes.push_back(on); };
        service = std::make_unique<SystemProxyService>(std::move(o));
    }
    fs::path marker() const { return dir.path() / tavrel::system::kProxyMarkerFile; }
};

TEST(SystemProxy, EnableWritesTheLanThenEveryEntryWithTheCoresPortAndTheBypassList) {
    Fixture f({"VPN one", "Dial-up"});
    f.port = 7891;
    ASSERT_TRUE(f.service->enable().ok());
    const auto writes = f.switcher->writes();
    // One write for the LAN, whose connection name is empty, plus one for each of the two entries.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].connection, "");
    EXPECT_EQ(writes[1].connection, "VPN one");
    EXPECT_EQ(writes[2].connection, "Dial-up");
    for (const auto& w : writes) {
        EXPECT_TRUE(w.enabled);
        EXPECT_EQ(w.host, "127.0.0.1");
        EXPECT_EQ(w.port, 7891);
        EXPECT_EQ(w.bypass, kBypass);
    }
    EXPECT_TRUE(f.service->enabled());
    EXPECT_TRUE(fs::exists(f.marker()));
    // Three writes still make a single notification.
    EXPECT_EQ(f.notes, std::vector<bool>{true});
}

TEST(SystemProxy, DisableLeavesAProxyThisRunNeverSwitchedOnAndClearsTheState) {
    Fixture f;
    // A disconnect before any connect must not wipe the user's own proxy.
    f.switcher->set_by_user(ProxySetting{true, "10.1.2.3", 3128, "corp.local;localhost"});
    // Succeeds without writing: with no switch of its own to undo, the service leaves the store as
    // it is.
    ASSERT_TRUE(f.service->disable().ok());
    EXPECT_TRUE(f.switcher->writes().empty());
    EXPECT_EQ(*f.switcher->current(), (ProxySetting{true, "10.1.2.3", 3128, "corp.local;localhost"}));
    // Clears the user's proxy before the snapshot is taken, so that restoring it ends with the
    // proxy off, as checked below.
    f.switcher->set_by_user(ProxySetting{});

    ASSERT_TRUE(f.service->enable().ok());
    ASSERT_TRUE(f.service->disable().ok());
    EXPECT_FALSE(f.service->enabled());
    EXPECT_FALSE(fs::exists(f.marker()));
    EXPECT_FALSE(f.switcher->current()->enabled);
    // The early `disable()` added nothing; the two notes come from the later pair of calls.
    EXPECT_EQ(f.notes, (std::vector<bool>{true, false}));
}

TEST(SystemProxy, ARefusedWriteFailsWithTheSwitchersTextAndLeavesTheStateOff) {
    Fixture f({"VPN"});
    // The index counts from 0: write 0 is the LAN and succeeds, write 1 is "VPN" and is refused.
    f.switcher->fail_write(1, 5);
    auto r = f.service->enable();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "E3003");
    EXPECT_EQ(r.error().text(), "Failed to set system proxy: system call failed");
    EXPECT_FALSE(f.service->enabled());
    // A failed switch does not roll back the writes before it, though the service reports itself
    // as off and sends no notification.
    EXPECT_EQ(f.switcher->writes().size(), 1u) << "the LAN write before the failing one stays";
    EXPECT_TRUE(f.notes.empty());
}

TEST(SystemProxy, AddressesAreSplitAtTheirOneColonWithAStrictPort) {
    struct Case {
        std::string address;
        std::optional<std::uint16_t> port;
    };
    // One leading plus is accepted, but a second sign, a minus or a space is not. 65535 is the
    // largest port that fits and 70000 is refused rather than wrapped around. "::1:7890" fails
    // because it has more than one colon.
    for (const Case& c : std::vector<Case>{{"127.0.0.1:7890", 7890},
                                           {"127.0.0.1:+7890", 7890},
                                           {"h:0", 0},
                                           {"h:65535", 65535},
                                           {"h:70000", std::nullopt},
                                           {"h:-1", std::nullopt},
                                           {"h:++1", std::nullopt},
                                           {"h: 1", std::nullopt},
                                           {"::1:7890", std::nullopt},
                                           {"h", std::nullopt},
                                           {"h:", std::nullopt}}) {
        auto r = tavrel::system::parse_proxy_address(c.address);
        // Tests whether a port is expected, not whether it is non-zero: "h:0" is valid and gives
        // port 0.
        if (c.port) {
            ASSERT_TRUE(r.ok()) << c.address;
            EXPECT_EQ(r->second, *c.port) << c.address;
        } else {
            ASSERT_FALSE(r.ok()) << c.address;
            EXPECT_EQ(r.error().text(), "Invalid proxy address: " + c.address);
        }
    }
    RecordingProxySwitcher s;
    tavrel::system::SystemProxyConfig none;
    // Enabled but without an address. This must fail before the switcher is called, which the
    // count of 0 below confirms.
    none.enabled = true;
    auto r = tavrel::system::set_system_proxy(s, none);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "No proxy address specified");
    EXPECT_EQ(s.set_calls(), 0u);
}

// Two runs of the same crash. In the first the store still holds the address from the marker and
// is switched off; in the second the user has changed it since, so it stays.
TEST(SystemProxy, AProxyLeftOnByACrashedRunIsClearedAtTheNextStartOnlyWhileItIsStillOurs) {
    {
        Fixture f;
        ASSERT_TRUE(f.service->enable().ok());
        // The run "crashes": a new service on the same store and folder starts.
        SystemProxyService::Options o;
        // No `mixed_port` is given, so the repair has to work from the marker and the store alone.
        o.switcher = f.switcher;
        o.marker_dir = [&] { return std::optional<fs::path>(f.dir.path()); };
        SystemProxyService next(std::move(o));
        next.repair_after_crash();
        EXPECT_FALSE(f.switcher->current()->enabled);
        EXPECT_FALSE(fs::exists(f.marker()));
    }
    {
        Fixture f;
        ASSERT_TRUE(f.service->enable().ok());
        f.switcher->set_by_user(ProxySetting{true, "10.0.0.2", 3128, "corp"});
        // Counting the writes also catches a repair that would overwrite the setting and then put
        // the same values back.
        const auto writes_before = f.switcher->writes().size();
        SystemProxyService::Options o;
        o.switcher = f.switcher;
        o.marker_dir = [&] { return std::optional<fs::path>(f.dir.path()); };
        SystemProxyService next(std::move(o));
        next.repair_after_crash();
        EXPECT_EQ(f.switcher->writes().size(), writes_before) << "the user's own proxy is not touched";
        EXPECT_EQ(*f.switcher->current(), (ProxySetting{true, "10.0.0.2", 3128, "corp"}));
        // The marker goes even though nothing was restored; otherwise a later start would judge
        // the store by an outdated address.
        EXPECT_FALSE(fs::exists(f.marker()));
    }
}

// Runs the same steps twice, ending once with `disable()` and once with a new service that
// repairs. Both ways must lead back to the same setting.
TEST(SystemProxy, TheUsersOwnSettingComesBackAfterDisableAndAfterACrash) {
    const ProxySetting users{true, "10.1.2.3", 3128, "corp.local;localhost"};
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "crash, then the next start" : "disable");
        Fixture f;
        f.switcher->set_by_user(users);
        ASSERT_TRUE(f.service->enable().ok());
        ASSERT_TRUE(f.service->enable().ok()) << "a second switch keeps the first snapshot";
        EXPECT_EQ(f.switcher->current()->host, "127.0.0.1");
        if (crash) {
            SystemProxyService::Options o;
            o.switcher = f.switcher;
            o.marker_dir = [&] { return std::optional<fs::path>(f.dir.path()); };
            SystemProxyService next(std::move(o));
            next.repair_after_crash();
        } else {
            ASSERT_TRUE(f.service->disable().ok());
        }
        EXPECT_EQ(*f.switcher->current(), users);
        EXPECT_FALSE(fs::exists(f.marker()));
    }
}

TEST(SystemProxy, SwitchingOnIsRefusedWhileNoCoreOfOursRuns) {
    TempDir dir("tavrel-proxy-nocore");
    auto switcher = std::make_shared<RecordingProxySwitcher>();
    bool running = false;
    SystemProxyService::Options o;
    o.switcher = switcher;
    o.marker_dir = [&] { return std::optional<fs::path>(dir.path()); };
    // Captures `running` by reference, so the same service sees the change made further down.
    o.core_running = [&] { return running; };
    SystemProxyService service(std::move(o));
    auto r = service.enable();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), tavrel::system::kNoCoreForProxy);
    // The refusal has to come before the first write and before the marker, or the next start
    // would find something to repair.
    EXPECT_TRUE(switcher->writes().empty());
    EXPECT_FALSE(fs::exists(dir.path() / tavrel::system::kProxyMarkerFile));
    // The core is asked about again on the next call; the earlier refusal is not remembered.
    running = true;
    EXPECT_TRUE(service.enable().ok());
}

TEST(SystemProxy, AMarkerKeepsTheUsersSettingKeyByKeyAndADamagedOneKeepsNone) {
    // A value of `nullopt` means the user had not set that key. It must survive the marker as
    // such, because restoring it means resetting the key, not writing an empty text.
    const tavrel::platform::ProxySnapshot user{{{"mode", "'manual'"}, {"http/host", std::nullopt}}};
    const auto m = tavrel::system::parse_proxy_marker(tavrel::system::proxy_marker_text("127.0.0.1", 7890, user));
    EXPECT_EQ(m.host, "127.0.0.1");
    EXPECT_EQ(m.port, 7890);
    EXPECT_EQ(m.user, user);
    // A marker without a `user` part still gives its address, so the proxy can be recognised as
    // ours even with nothing to restore.
    const auto old = tavrel::system::parse_proxy_marker(R"({"host":"127.0.0.1","port":7890})");
    EXPECT_EQ(old.port, 7890);
    EXPECT_FALSE(old.user.has_value());
    // The 3 is a number where a text is expected. One bad value drops the whole snapshot, so no
    // half of a setting is put back.
    EXPECT_FALSE(tavrel::system::parse_proxy_marker(R"({"port":7890,"user":[["mode",3]]})").user.has_value());
}

TEST(SystemProxy, TheBypassListTakesGnomesFormsAndComesBack) {
    using tavrel::platform::bypass_from_gnome;
    using tavrel::platform::gnome_ignore_hosts;
    // "::1" has no entry of its own in `kBypass`, and the way back adds none. The sixteen 172.*
    // entries fold into one /12 block and unfold again in the same order.
    const std::vector<std::string> ours = {"localhost",  "127.0.0.0/8",   "::1",    "192.168.0.0/16",
                                           "10.0.0.0/8", "172.16.0.0/12", "*.local"};
    EXPECT_EQ(gnome_ignore_hosts(kBypass), ours);
    EXPECT_EQ(bypass_from_gnome(ours), kBypass);
    struct Case {
        std::string bypass;
        std::vector<std::string> gnome;
    };
    // The number of given octets sets the prefix: "10.1.*" has two and becomes /16, "10.1.2.*" has
    // three and becomes /24. Names and ready-made blocks pass through unchanged, while empty parts
    // and repeats are dropped, so "a;;a" leaves one "a".
    for (const Case& c : std::vector<Case>{
             {"*.example.com;intranet", {"*.example.com", "intranet"}},
             {"172.20.*;10.1.*;10.1.2.*", {"172.20.0.0/16", "10.1.0.0/16", "10.1.2.0/24"}},
             {"192.168.5.0/24;fe80::/10", {"192.168.5.0/24", "fe80::/10"}},
             {"", {}},
             {"a;;a", {"a"}},
         }) {
        EXPECT_EQ(gnome_ignore_hosts(c.bypass), c.gnome) << c.bypass;
    }
    // A /24 ends on an octet and can be written with a star. A /9 does not, so it stays in block
    // form instead of being widened to "10.*".
    EXPECT_EQ(bypass_from_gnome({"10.1.2.0/24", "corp.local", "10.0.0.0/9"}), "10.1.2.*;corp.local;10.0.0.0/9");
}

TEST(SystemProxy, TheDesktopDecidesTheStoreAndAnUnknownOneIsRefusedWithTheAddress) {
    using tavrel::system::linux_desktop;
    using tavrel::system::LinuxDesktop;
    // The variable may be a colon-separated list, and "ubuntu:GNOME" is recognised by its second
    // part. Cinnamon shares GNOME's store; names not known here, and an empty one, give `Other`.
    EXPECT_EQ(linux_desktop("KDE"), LinuxDesktop::Kde);
    EXPECT_EQ(linux_desktop("ubuntu:GNOME"), LinuxDesktop::Gnome);
    EXPECT_EQ(linux_desktop("X-Cinnamon"), LinuxDesktop::Gnome);
    EXPECT_EQ(linux_desktop("XFCE"), LinuxDesktop::Other);
    EXPECT_EQ(linux_desktop(""), LinuxDesktop::Other);
    EXPECT_EQ(linux_desktop("sway"), LinuxDesktop::Other);

    ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::string("XFCE"));
    TempDir dir("tavrel-proxy-xfce");
    SystemProxyService::Options o;
    // An unknown desktop still gets a store rather than null. Its refusal arrives as an ordinary
    // error from `enable()`.
    o.switcher = tavrel::system::choose_linux_proxy_store(tavrel::Folders{});
    o.marker_dir = [&] { return std::optional<fs::path>(dir.path()); };
    o.mixed_port = [] { return std::uint16_t{7899}; };
    SystemProxyService service(std::move(o));
    auto r = service.enable();
    ASSERT_FALSE(r.ok());
    // The text has to name the address, the other way to connect and the desktop, because the user
    // must now act by hand. Port 7899 shows that the address is the current one.
    EXPECT_NE(r.error().text().find("127.0.0.1:7899"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("TUN mode"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("XFCE"), std::string::npos) << r.error().text();
    EXPECT_FALSE(service.enabled());
    // After a failed `enable()` there is nothing to undo, and that must not count as an error.
    EXPECT_TRUE(service.disable().ok());
}

// Switching off passes an empty host, port 0 and an empty list. The store must take these as
// "leave as they are" and change just the enabled flag.
TEST(SystemProxy, TheFileStoreKeepsTheAddressWhenSwitchedOff) {
    TempDir dir("tavrel-proxy-file");
    auto store = tavrel::platform::file_proxy_switcher(dir.path() / "system_proxy.json");
    ASSERT_TRUE(store->set(true, "127.0.0.1", 7890, "localhost;<local>").ok());
    EXPECT_EQ(*store->current(), (ProxySetting{true, "127.0.0.1", 7890, "localhost;<local>"}));
    ASSERT_TRUE(store->set(false, "", 0, "").ok());
    EXPECT_EQ(*store->current(), (ProxySetting{false, "127.0.0.1", 7890, "localhost;<local>"}));
}

TEST(SystemProxy, GnomeSettingsGetTheManualModeTheAddressAndTheIgnoredHosts) {
    // The memory backend: this process's GSettings never reach the desktop's database.
    ScopedEnv backend("GSETTINGS_BACKEND", std::string("memory"));
    auto store = tavrel::platform::gsettings_proxy_switcher();
    if (!store) GTEST_SKIP() << "org.gnome.system.proxy is not installed";
    ASSERT_TRUE(store->set(true, "127.0.0.1", 7890, "localhost;127.*;<local>").ok());
    // Written in GNOME's forms, read back in ours.
    EXPECT_EQ(*store->current(), (ProxySetting{true, "127.0.0.1", 7890, "localhost;127.*;<local>"}));
    // As with the file store, the empty arguments must not overwrite the address: the port is
    // still 7890 afterwards.
    ASSERT_TRUE(store->set(false, "", 0, "").ok());
    EXPECT_FALSE(store->current()->enabled);
    EXPECT_EQ(store->current()->port, 7890);
}

}  // namespace
