/*
 * Points the desktop's proxy at the local core and later puts the user's own setting back, even
 * after a run that ended early. SystemProxyService does this through the platform switcher:
 * enable() takes a snapshot, writes the marker, switches and reads the setting back, while
 * disable() restores the snapshot and then removes the marker. repair_after_crash() reads a marker
 * left on disk and undoes the switch if the desktop still shows it. One mutex covers each of these
 * operations from start to end, and a second guards just the on/off flag. The remaining functions
 * build and parse addresses and marker text, and choose the switcher for a Linux desktop.
 */
#include "system/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_info.hpp"
#include "platform/dirs.hpp"
#include "system/blocking.hpp"
#include "system/core_query.hpp"
#include "utils/fs.hpp"
#include "utils/logger.hpp"

namespace tavrel::system {

namespace fs = std::filesystem;

std::vector<std::string> system_proxy_bypass() {
    std::vector<std::string> list = {"localhost", "127.*", "192.168.*", "10.*"};
    for (int octet = 16; octet <= 31; ++octet) list.push_back(fmt::format("172.{}.*", octet));
    list.emplace_back("<local>");
    return list;
}

SystemProxyConfig proxy_config_for_port(std::uint16_t p) {
    SystemProxyConfig c;
    c.bypass = system_proxy_bypass();
    c.http_proxy = fmt::format("127.0.0.1:{}", p);
    c.https_proxy = c.http_proxy;
    c.socks_proxy = fmt::format("127.0.0.1:{}", static_cast<unsigned>(p) + 1);
    c.enabled = true;
    return c;
}

AppResult<std::pair<std::string, std::uint16_t>> parse_proxy_address(std::string_view address) {
    auto invalid = [&] { return fail(AppError::runtime("Invalid proxy address: " + std::string(address))); };
    const auto colon = address.find(':');
    if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) return invalid();
    std::string_view digits = address.substr(colon + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Checking each character first rules out a second sign, spaces and trailing text, so
    // from_chars can then fail only on a number too large for its type.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return invalid();
    }
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return invalid();
    return std::make_pair(std::string(address.substr(0, colon)), static_cast<std::uint16_t>(value));
}

// The HTTP address wins and the HTTPS one is used only when it is absent. With `enabled` false no
// address is needed or parsed, and the switcher gets an empty host and port 0. The bypass entries
// are joined with ";" in either case.
AppResult<Unit> set_system_proxy(platform::SystemProxySwitcher& switcher, const SystemProxyConfig& config) {
    TLOG_INFO(kProxyLogTarget, fmt::format("Setting system proxy, enabled: {}", config.enabled));
    std::string bypass;
    for (std::size_t i = 0; i < config.bypass.size(); ++i) {
        if (i > 0) bypass += ';';
        bypass += config.bypass[i];
    }
    std::string host;
    std::uint16_t port = 0;
    if (config.enabled) {
        const std::optional<std::string>& address = config.http_proxy ? config.http_proxy : config.https_proxy;
        if (!address) return fail(AppError::runtime("No proxy address specified"));
        auto parsed = parse_proxy_address(*address);
        if (!parsed.ok()) return fail(std::move(parsed).error());
        host = parsed->first;
        port = parsed->second;
    }
    if (auto set = switcher.set(config.enabled, host, port, bypass); !set.ok()) {
        return fail(AppError::runtime("Failed to set system proxy: " + set.error().text));
    }
    TLOG_INFO(kProxyLogTarget, fmt::format("System proxy configured successfully: {}:{}", host, port));
    return Unit{};
}

// Turns the proxy off without regard to what was set before. The service uses it only for a marker
// that carries no user setting; otherwise it restores a snapshot.
AppResult<Unit> clear_system_proxy(platform::SystemProxySwitcher& switcher) {
    TLOG_INFO(kProxyLogTarget, "Clearing system proxy");
    if (auto set = switcher.set(false, "", 0, ""); !set.ok()) {
        return fail(AppError::runtime("Failed to clear system proxy: " + set.error().text));
    }
    TLOG_INFO(kProxyLogTarget, "System proxy cleared");
    return Unit{};
}

SystemProxyService::SystemProxyService(Options options) : options_(std::move(options)) {}

// Empty when no marker_dir callback is set or it knows no folder. Callers then skip the marker and
// carry on.
std::optional<fs::path> SystemProxyService::marker_path() const {
    if (!options_.marker_dir) return std::nullopt;
    auto dir = options_.marker_dir();
    if (!dir) return std::nullopt;
    return *dir / kProxyMarkerFile;
}

// A failed removal is ignored on purpose: the next repair compares a leftover marker with the
// desktop's current setting before it changes anything.
void SystemProxyService::remove_marker() const {
    if (auto marker = marker_path()) {
        std::error_code ec;
        fs::remove(*marker, ec);
    }
}

// Takes the flag's own mutex rather than operation_, so a status query does not wait for a slow
// enable or disable to finish.
bool SystemProxyService::enabled() const {
    std::lock_guard lock(flag_mutex_);
    return enabled_;
}

// The user's keys become an array of [key, value] pairs, which keeps their order. A key without a
// value is written as null, so parse_proxy_marker can tell it from one holding an empty text.
std::string proxy_marker_text(const std::string& host, std::uint16_t port, const platform::ProxySnapshot& user) {
    nlohmann::ordered_json j;
    j["host"] = host;
    j["port"] = port;
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const auto& [key, value] : user.keys) {
        keys.push_back(nlohmann::ordered_json::array({key, value ? nlohmann::ordered_json(*value) : nullptr}));
    }
    j["user"] = std::move(keys);
    return j.dump();
}

ProxyMarker parse_proxy_marker(std::string_view text) {
    ProxyMarker m;
    // With exceptions turned off, broken JSON yields a discarded value that is not an object, so a
    // damaged marker comes back with no fields set instead of throwing.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return m;
    if (auto h = j.find("host"); h != j.end() && h->is_string()) m.host = h->get<std::string>();
    // The range test comes before the narrowing cast: 70000 would otherwise wrap to 4464 and pass
    // for a real port. A negative or fractional number leaves the port empty too.
    if (auto p = j.find("port"); p != j.end() && p->is_number_unsigned() && p->get<std::uint64_t>() <= 65535) {
        m.port = static_cast<std::uint16_t>(p->get<std::uint64_t>());
    }
    if (auto u = j.find("user"); u != j.end() && u->is_array()) {
        platform::ProxySnapshot snap;
        for (const auto& pair : *u) {
            // A damaged entry spoils the whole snapshot: half the user's setting is not theirs.
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
                !(pair[1].is_string() || pair[1].is_null())) {
                // Host and port read so far are kept and only `user` stays empty, so the repair
                // can still recognise the proxy and turns it off instead of restoring.
                return m;
            }
            snap.keys.emplace_back(pair[0].get<std::string>(),
                                   pair[1].is_null() ? std::nullopt : std::optional(pair[1].get<std::string>()));
        }
        m.user = std::move(snap);
    }
    return m;
}

// Every step must succeed before the next one starts, and the flag is set last. Calling it again
// while on is allowed and re-points the proxy, for example after the core's port has changed.
AppResult<Unit> SystemProxyService::enable() {
    std::lock_guard op(operation_);
    TLOG_INFO(kProxyLogTarget, "Enabling system proxy...");
    if (options_.core_running && !options_.core_running()) {
        TLOG_WARN(kProxyLogTarget, "No core of ours is running; the system proxy is left as it is");
        return fail(AppError::runtime(std::string(kNoCoreForProxy)));
    }
    const std::uint16_t port = options_.mixed_port ? options_.mixed_port() : kFallbackMixedPort;
    const SystemProxyConfig config = proxy_config_for_port(port);
    // Taken only once. On a second enable the desktop already shows our own proxy, and a new
    // snapshot would replace the user's setting with it.
    if (!saved_) {
        auto user = await_blocking([&]() -> AppResult<platform::ProxySnapshot> {
            auto snap = options_.switcher->snapshot();
            if (!snap.ok()) return fail(AppError::runtime("Failed to read the system proxy: " + snap.error().text));
            return std::move(snap).value();
        });
        // Without the user's setting in hand nothing is switched: it could never be put back.
        if (!user.ok()) return fail(std::move(user).error());
        saved_ = std::move(user).value();
    }
    // The marker goes first: a run that dies half-way through the writes is repaired too.
    if (auto marker = marker_path()) {
        // saved_ is set by now, either just above or by an earlier enable. The port is the one
        // about to be switched to, because the repair later compares it with the desktop's.
        const std::string text = proxy_marker_text("127.0.0.1", port, *saved_);
        auto written = await_blocking([&]() -> AppResult<Unit> {
            if (auto made = utils::ensure_dir(marker->parent_path()); !made.ok()) {
                return fail(AppError::runtime("Cannot write the system proxy marker: " + made.error()));
            }
            if (auto w = utils::write_file_atomic(*marker, text); !w.ok()) {
                return fail(AppError::runtime("Cannot write the system proxy marker: " + w.error()));
            }
            return Unit{};
        });
        // Switching on without it would leave the user's setting lost to a crash.
        if (!written.ok()) {
            TLOG_WARN(kProxyLogTarget, written.error().display());
            return written;
        }
    }
    auto set = await_blocking([&] { return set_system_proxy(*options_.switcher, config); });
    // saved_ and the marker stay after a failure, since some of the writes may have gone through;
    // disable() or the next start's repair can still undo them.
    if (!set.ok()) return set;
    // Never report a switch the desktop did not take.
    auto now = await_blocking([&]() -> AppResult<platform::ProxySetting> {
        auto c = options_.switcher->current();
        if (!c.ok()) return fail(AppError::runtime("Failed to read the system proxy: " + c.error().text));
        return std::move(c).value();
    });
    // The setting is read back and must match in all three parts: on, same host, same port. A
    // failed read counts as a mismatch.
    if (!now.ok() || !now->enabled || now->host != "127.0.0.1" || now->port != port) {
        // The result of this restore is dropped because the call ends in an error anyway. saved_
        // is kept, so a later disable() can try again.
        TLOG_WARN(kProxyLogTarget, "The system proxy did not take the new setting; putting the user's back");
        (void)await_blocking([&]() -> AppResult<Unit> {
            (void)options_.switcher->restore(*saved_);
            return Unit{};
        });
        return fail(AppError::runtime("Failed to set system proxy: the desktop did not take the setting"));
    }
    {
        std::lock_guard lock(flag_mutex_);
        enabled_ = true;
    }
    // Called with operation_ still held but the flag's mutex released: the callback may ask
    // enabled(), but calling enable() or disable() from it on the same thread would deadlock.
    if (options_.on_switched) options_.on_switched(true);
    TLOG_INFO(kProxyLogTarget, "System proxy enabled: " + *config.http_proxy);
    return Unit{};
}

AppResult<Unit> SystemProxyService::disable() {
    std::lock_guard op(operation_);
    // The test is on saved_, not on enabled_, so an enable that failed after taking its snapshot
    // is undone here as well.
    if (!saved_) {
        // This run never touched the desktop's setting: whatever is there is the user's.
        TLOG_INFO(kProxyLogTarget, "The system proxy was not switched on by this run; left as it is");
        return Unit{};
    }
    auto restored = await_blocking([&]() -> AppResult<Unit> {
        TLOG_INFO(kProxyLogTarget, "Putting the user's own system proxy setting back");
        if (auto r = options_.switcher->restore(*saved_); !r.ok()) {
            return fail(AppError::runtime("Failed to clear system proxy: " + r.error().text));
        }
        TLOG_INFO(kProxyLogTarget, "System proxy cleared");
        return Unit{};
    });
    // On failure the snapshot, the flag and the marker all stay, so the call can be repeated.
    if (!restored.ok()) return restored;
    // Dropping the snapshot makes the next enable read the user's setting afresh, including
    // changes made in between.
    saved_.reset();
    {
        std::lock_guard lock(flag_mutex_);
        enabled_ = false;
    }
    // The marker goes only after the restore has succeeded. If the run dies between the two, the
    // next start finds a proxy that no longer matches and simply deletes the marker.
    remove_marker();
    if (options_.on_switched) options_.on_switched(false);
    return Unit{};
}

// Meant to run before this run's first enable(), which would overwrite the marker. Without a
// marker, or when it cannot be read, nothing is touched.
void SystemProxyService::repair_after_crash() {
    std::lock_guard op(operation_);
    const auto marker = marker_path();
    if (!marker) return;
    auto text = utils::read_file_if_exists(*marker);
    if (!text.ok() || !text.value()) return;
    const ProxyMarker m = parse_proxy_marker(**text);
    auto now = options_.switcher->current();
    if (!now.ok()) {
        TLOG_WARN(kProxyLogTarget, "Cannot read the system proxy to repair it: " + now.error().text);
        return;  // the marker stays: the next start tries again
    }
    if (now->enabled && m.port && now->host == m.host && now->port == *m.port) {
        TLOG_INFO(kProxyLogTarget,
                  fmt::format("An earlier run left the system proxy on at {}:{}; putting the user's setting back",
                              m.host, *m.port));
        AppResult<Unit> repaired = Unit{};
        if (m.user) {
            if (auto r = options_.switcher->restore(*m.user); !r.ok())
                repaired = fail(AppError::runtime("Failed to clear system proxy: " + r.error().text));
        } else {
            repaired = clear_system_proxy(*options_.switcher);
        }
        if (!repaired.ok()) {
            TLOG_WARN(kProxyLogTarget, "Could not clear the system proxy left on: " + repaired.error().display());
            return;  // the marker stays: the next start tries again
        }
    } else {
        TLOG_INFO(kProxyLogTarget,
                  "An earlier run ended with the system proxy on, but it has changed since; left alone");
    }
    // Reached after a successful repair and also when the setting had changed; in both cases the
    // marker has nothing left to undo.
    remove_marker();
}

std::optional<fs::path> proxy_marker_dir(const Folders& folders) {
    if (folders.data) return *folders.data;
    if (auto home = platform::user_data_home()) return *home / kAppIdentifier;
    return std::nullopt;
}

namespace {

// The entries of XDG_CURRENT_DESKTOP ("ubuntu:GNOME"), upper-cased.
std::vector<std::string> desktop_names(std::string_view desktops) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : desktops) {
        if (c == ':') {
            // Empty entries are dropped, so stray colons as in ":GNOME:" still give a single name.
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            // The cast to unsigned char is needed because toupper is undefined for negative
            // values, which bytes above 0x7F have where char is signed.
            cur += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    // The last entry has no colon after it and is added here.
    if (!cur.empty()) out.push_back(cur);
    return out;
}

}  // namespace

// Names are compared whole, which is why variants such as "X-CINNAMON" have entries of their own.
// "ubuntu:GNOME" becomes UBUNTU and GNOME and gives Gnome; an empty text gives Other. KDE is
// tested first and wins if both kinds are listed.
LinuxDesktop linux_desktop(std::string_view desktops) {
    const auto names = desktop_names(desktops);
    auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    if (has("KDE")) return LinuxDesktop::Kde;
    // The desktops whose proxy setting is GNOME's, which GLib programs follow.
    for (std::string_view n : {"GNOME", "GNOME-CLASSIC", "GNOME-FLASHBACK", "UNITY", "CINNAMON", "X-CINNAMON", "BUDGIE",
                               "BUDGIE-DESKTOP", "PANTHEON", "MATE"}) {
        if (has(n)) return LinuxDesktop::Gnome;
    }
    return LinuxDesktop::Other;
}

std::shared_ptr<platform::SystemProxySwitcher> choose_linux_proxy_store(const Folders&) {
    const char* env = std::getenv("XDG_CURRENT_DESKTOP");
    // getenv returns null for an unset variable, and building a string from null is undefined, so
    // it becomes an empty text.
    const std::string desktops = env != nullptr ? env : "";
    switch (linux_desktop(desktops)) {
        case LinuxDesktop::Kde:
            // The platform call can come back empty when its tools are absent. The fallback is
            // still a switcher object, so callers get one in every case, and its text says what
            // was lacking.
            if (auto kde = platform::kde_proxy_switcher()) return kde;
            return platform::unsupported_proxy_switcher("KDE Plasma without kwriteconfig5 or kwriteconfig6");
        case LinuxDesktop::Gnome:
            if (auto gnome = platform::gsettings_proxy_switcher()) return gnome;
            return platform::unsupported_proxy_switcher(desktops + " without the org.gnome.system.proxy settings");
        case LinuxDesktop::Other: break;
    }
    return platform::unsupported_proxy_switcher(desktops.empty() ? "unknown desktop" : desktops);
}

}  // namespace tavrel::system
