// The Linux system proxy stores: GNOME's settings through GSettings, KDE's kioslaverc through
// kwriteconfig, a refusal for other desktops, and a file of our own for tests.
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/system_proxy.hpp"
#include "utils/fs.hpp"

namespace tavrel::platform {
namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";

// Owns one GObject reference and drops it at the end of the scope, early returns included. It
// takes over the reference it is given without adding one, and copying is disabled because two
// owners would release it twice.
template <class T>
struct GObjectPtr {
    T* p = nullptr;
    explicit GObjectPtr(T* ptr) : p(ptr) {}
    ~GObjectPtr() {
        if (p != nullptr) g_object_unref(p);
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
};

// Cuts a list at the separator, trims spaces around each part and drops empty parts: " a ; ;b;"
// cut at ';' gives "a" and "b".
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(sep, start);
        // The last part has no separator after it and runs to the end. start then becomes size +
        // 1, which ends the loop.
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty()) out.emplace_back(part);
        start = end + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// The leading whole octets of "a.b.*" ("a", "b"), when the entry is of that form.
std::optional<std::vector<int>> octet_wildcard(std::string_view entry) {
    // At least one character must stand before ".*". Anything that is not a wildcard of whole
    // octets, such as "*.example.com", gives nullopt, and the caller passes it on unchanged.
    if (entry.size() < 3 || entry.substr(entry.size() - 2) != ".*") return std::nullopt;
    std::vector<int> octets;
    for (const auto& part : split(entry.substr(0, entry.size() - 2), '.')) {
        int v = -1;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        // The whole part must have been consumed, so "1a" is refused although it begins with a
        // number.
        if (ec != std::errc() || end != part.data() + part.size() || v < 0 || v > 255) return std::nullopt;
        octets.push_back(v);
    }
    // One to three octets fit, because the star stands for at least the last one: "192.168.*"
    // gives {192, 168}.
    if (octets.empty() || octets.size() > 3) return std::nullopt;
    return octets;
}

// "a.b.0.0/16" for {a, b}.
std::string cidr_of(const std::vector<int>& octets) {
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) out += '.';
        out += std::to_string(i < octets.size() ? octets[i] : 0);
    }
    return out + "/" + std::to_string(octets.size() * 8);
}

// {a, b} for "a.b.0.0/16" (whole-octet prefixes only).
std::optional<std::vector<int>> cidr_octets(std::string_view entry) {
    const auto slash = entry.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view bits_text = entry.substr(slash + 1);
    int bits = -1;
    auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
    if (ec != std::errc() || end != bits_text.data() + bits_text.size()) return std::nullopt;
    // Other prefix lengths cut through an octet or leave no room for a star, so they have no
    // wildcard form.
    if (bits != 8 && bits != 16 && bits != 24) return std::nullopt;
    const auto parts = split(entry.substr(0, slash), '.');
    if (parts.size() != 4) return std::nullopt;
    std::vector<int> octets;
    for (std::size_t i = 0; i < 4; ++i) {
        int v = -1;
        auto [e, c] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v);
        if (c != std::errc() || e != parts[i].data() + parts[i].size() || v < 0 || v > 255) return std::nullopt;
        if (static_cast<int>(i) < bits / 8)
            octets.push_back(v);
        else if (v != 0)
            return std::nullopt;
    }
    return octets;
}

// Appends unless the entry is already there, so the first occurrence fixes the order. The search
// is linear, which suits short bypass lists.
void add_unique(std::vector<std::string>& out, std::string entry) {
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
}

}  // namespace

std::vector<std::string> gnome_ignore_hosts(std::string_view bypass) {
    const auto entries = split(bypass, ';');
    // The sixteen "172.N.*" of the private range are one block in GNOME's form.
    bool whole_172 = true;
    // All sixteen must be present. If one is missing, the /12 block would also exempt the missing
    // range, so each entry then gets its own /16.
    for (int n = 16; n <= 31; ++n)
        whole_172 = whole_172 && std::find(entries.begin(), entries.end(), fmt::format("172.{}.*", n)) != entries.end();
    std::vector<std::string> out;
    for (const auto& e : entries) {
        if (e == "<local>") {
            add_unique(out, "*.local");
        } else if (auto octets = octet_wildcard(e)) {
            // The first of the sixteen entries puts the block in its place, and add_unique()
            // swallows the same block from the other fifteen.
            if (whole_172 && octets->size() == 2 && (*octets)[0] == 172 && (*octets)[1] >= 16 && (*octets)[1] <= 31) {
                add_unique(out, "172.16.0.0/12");
            } else {
                add_unique(out, cidr_of(*octets));
                // "127.*" covers IPv4 loopback only, so the IPv6 loopback address is added beside
                // it.
                if (octets->size() == 1 && (*octets)[0] == 127) add_unique(out, "::1");
            }
        } else {
            add_unique(out, e);
        }
    }
    return out;
}

// Translates back into the semicolon form, so that a list written by gnome_ignore_hosts() reads as
// the wildcards it came from. Hosts without a special form are kept as they are.
std::string bypass_from_gnome(const std::vector<std::string>& hosts) {
    std::vector<std::string> out;
    for (const auto& h : hosts) {
        if (h == "*.local") {
            out.emplace_back("<local>");
        } else if (h == "::1") {
            // Stands beside "127.0.0.0/8", which comes back as "127.*".
        } else if (h == "172.16.0.0/12") {
            // Undoes the merging of the private range: one block becomes "172.16.*" up to
            // "172.31.*".
            for (int n = 16; n <= 31; ++n) out.push_back(fmt::format("172.{}.*", n));
        } else if (auto octets = cidr_octets(h)) {
            std::string w;
            // Each octet brings its own dot, and the star closes the entry: {192, 168} gives
            // "192.168." and then "192.168.*".
            for (int o : *octets) w += std::to_string(o) + ".";
            out.push_back(w + "*");
        } else {
            out.push_back(h);
        }
    }
    return join(out, ";");
}

namespace {

// Every key of GNOME's proxy settings that says where programs go: "child/key" for the keys of
// the http, https, ftp and socks children. The credentials are left out: we never change them, and
// they have no place in our marker file.
constexpr std::array<const char*, 12> kGnomeKeys = {
    "mode",       "ignore-hosts", "autoconfig-url", "use-same-proxy", "http/host",  "http/port",
    "https/host", "https/port",   "ftp/host",       "ftp/port",       "socks/host", "socks/port",
};

// Reads and writes GNOME's proxy settings. It keeps just the schema and opens fresh settings
// objects in each operation; the mutex keeps operations on this object from interleaving.
class GSettingsSwitcher final : public SystemProxySwitcher {
public:
    // Takes over the caller's schema reference, which the destructor releases.
    explicit GSettingsSwitcher(GSettingsSchema* schema) : schema_(schema) {}
    ~GSettingsSwitcher() override { g_settings_schema_unref(schema_); }

    std::string describe() const override { return std::string("GSettings ") + kProxySchema; }

    Status<ProxySwitchError> set(bool enabled, std::string_view host, std::uint16_t port,
                                 std::string_view bypass) override {
        std::lock_guard lock(mutex_);
        GObjectPtr<GSettings> root(g_settings_new_full(schema_, nullptr, nullptr));
        bool ok = true;
        if (enabled) {
            // GSettings needs a null-terminated string, which a string_view does not promise.
            const std::string h(host);
            for (const char* child : {"http", "https"}) {
                GObjectPtr<GSettings> c(g_settings_get_child(root.p, child));
                // Once a write has failed, the && skips those that follow, so the mode is not
                // switched to manual with an incomplete address.
                ok = ok && g_settings_set_string(c.p, "host", h.c_str());
                ok = ok && g_settings_set_int(c.p, "port", port);
            }
            const std::vector<std::string> hosts = gnome_ignore_hosts(bypass);
            // The array borrows its pointers from hosts, which must therefore live until the write
            // is done. The null entry marks the end of the list.
            std::vector<const char*> list;
            for (const auto& s : hosts) list.push_back(s.c_str());
            list.push_back(nullptr);
            ok = ok && g_settings_set_strv(root.p, "ignore-hosts", list.data());
            // Written last, so programs that react to the mode find the address and the exceptions
            // already in place.
            ok = ok && g_settings_set_string(root.p, "mode", "manual");
        } else {
            // Switching off changes the mode alone; the host, port and exceptions stay as they
            // were.
            ok = g_settings_set_string(root.p, "mode", "none");
        }
        // GSettings writes are queued, so this waits until they have been handed to the backend.
        // Without it a process that exits soon afterwards could lose them.
        g_settings_sync();
        if (!ok) return fail(ProxySwitchError{std::nullopt, "system call failed"});
        return Unit{};
    }

    Result<ProxySetting, ProxySwitchError> current() override {
        std::lock_guard lock(mutex_);
        GObjectPtr<GSettings> root(g_settings_new_full(schema_, nullptr, nullptr));
        // The http child stands for the whole setting, since set() gives http and https the same
        // address.
        GObjectPtr<GSettings> http(g_settings_get_child(root.p, "http"));
        ProxySetting s;
        gchar* mode = g_settings_get_string(root.p, "mode");
        // Just a manual proxy counts as enabled; "none" and an automatic configuration both read
        // as off.
        s.enabled = mode != nullptr && std::string_view(mode) == "manual";
        g_free(mode);
        gchar* h = g_settings_get_string(http.p, "host");
        s.host = h != nullptr ? h : "";
        g_free(h);
        const int p = g_settings_get_int(http.p, "port");
        // The key is a signed integer, so it is checked before narrowing: 70000 would otherwise
        // wrap to 4464. Out-of-range values read as 0.
        s.port = p >= 0 && p <= 65535 ? static_cast<std::uint16_t>(p) : 0;
        gchar** hosts = g_settings_get_strv(root.p, "ignore-hosts");
        std::vector<std::string> list;
        for (gchar** it = hosts; it != nullptr && *it != nullptr; ++it) list.emplace_back(*it);
        g_strfreev(hosts);
        s.bypass = bypass_from_gnome(list);
        return s;
    }

    // Each key's user value in GVariant text form; a key the user never set has none.
    Result<ProxySnapshot, ProxySwitchError> snapshot() override {
        std::lock_guard lock(mutex_);
        GObjectPtr<GSettings> root(g_settings_new_full(schema_, nullptr, nullptr));
        ProxySnapshot out;
        for (const char* name : kGnomeKeys) {
            auto [settings, key] = open_key(root.p, name);
            // A key this schema does not have is left out of the snapshot, so restore() has
            // nothing to do for it.
            if (settings == nullptr) continue;
            // Asks for the user's own value, not the effective one. Saving the default as if it
            // had been chosen would pin it on restore.
            GVariant* value = g_settings_get_user_value(settings, key.c_str());
            std::optional<std::string> text;
            if (value != nullptr) {
                // Printed without type annotations, so the string manual is stored as 'manual'
                // with its quotes. restore() therefore has to supply the type when it parses the
                // text.
                gchar* printed = g_variant_print(value, FALSE);
                text = printed;
                g_free(printed);
                g_variant_unref(value);
            }
            out.keys.emplace_back(name, std::move(text));
            g_object_unref(settings);
        }
        return out;
    }

    // Only keys that differ are written, so a setting we never touched is not rewritten.
    Status<ProxySwitchError> restore(const ProxySnapshot& saved) override {
        std::lock_guard lock(mutex_);
        GObjectPtr<GSettings> root(g_settings_new_full(schema_, nullptr, nullptr));
        bool ok = true;
        for (const auto& [name, text] : saved.keys) {
            auto [settings, key] = open_key(root.p, name);
            if (settings == nullptr) continue;
            GVariant* now = g_settings_get_user_value(settings, key.c_str());
            // No saved text means the key was unset, so it is reset to the default instead of
            // being written.
            if (!text) {
                if (now != nullptr) g_settings_reset(settings, key.c_str());
            } else {
                GSettingsSchemaKey* schema_key = g_settings_schema_get_key(schema_of(settings), key.c_str());
                // The type comes from the schema, because the text alone can be ambiguous: an
                // empty list does not say what it is a list of.
                GVariant* value = g_variant_parse(g_settings_schema_key_get_value_type(schema_key), text->c_str(),
                                                  nullptr, nullptr, nullptr);
                g_settings_schema_key_unref(schema_key);
                if (value == nullptr) {
                    ok = false;
                } else {
                    g_variant_ref_sink(value);
                    // The write stands before "&& ok", so an earlier failure does not skip it and
                    // is still remembered.
                    if (now == nullptr || !g_variant_equal(now, value))
                        ok = g_settings_set_value(settings, key.c_str(), value) && ok;
                    g_variant_unref(value);
                }
            }
            if (now != nullptr) g_variant_unref(now);
            g_object_unref(settings);
        }
        g_settings_sync();
        if (!ok) return fail(ProxySwitchError{std::nullopt, "system call failed"});
        return Unit{};
    }

private:
    // Returns a borrowed pointer, valid as long as the settings object lives. Callers must not
    // release it.
    static GSettingsSchema* schema_of(GSettings* settings) {
        GSettingsSchema* schema = nullptr;
        g_object_get(settings, "settings-schema", &schema, nullptr);
        // g_object_get gave us a reference; the settings object keeps its own.
        g_settings_schema_unref(schema);
        return schema;
    }

    // The settings object (a new reference) and key name for "key" or "child/key"; null when
    // this schema has no such key.
    static std::pair<GSettings*, std::string> open_key(GSettings* root, std::string_view name) {
        const auto slash = name.find('/');
        GSettings* settings = nullptr;
        std::string key(name);
        if (slash == std::string_view::npos) {
            // Adds a reference even for the root itself, so callers can release the result in the
            // same way for both forms of name.
            settings = G_SETTINGS(g_object_ref(root));
        } else {
            const std::string child(name.substr(0, slash));
            key = std::string(name.substr(slash + 1));
            GSettingsSchema* root_schema = schema_of(root);
            gchar** children = g_settings_schema_list_children(root_schema);
            // GIO treats asking for an unknown child as a programming error and aborts, so the
            // child is looked up in the schema first.
            const bool has = children != nullptr && g_strv_contains(children, child.c_str());
            g_strfreev(children);
            if (!has) return {nullptr, key};
            settings = g_settings_get_child(root, child.c_str());
        }
        // The same holds for unknown keys: reading one would end the process. The reference just
        // taken is dropped before reporting that there is no such key.
        if (!g_settings_schema_has_key(schema_of(settings), key.c_str())) {
            g_object_unref(settings);
            return {nullptr, key};
        }
        return {settings, key};
    }

    std::mutex mutex_;
    GSettingsSchema* schema_;
};

// ---- KDE -------------------------------------------------------------------------------------

constexpr const char* kKdeFile = "kioslaverc";
constexpr const char* kKdeGroup = "Proxy Settings";
// The keys that snapshot() saves. The list is wider than what set() writes: the ftp, socks and
// script entries are saved too, so restore() can put back the whole proxy choice.
constexpr std::array<const char*, 8> kKdeKeys = {"ProxyType",         "httpProxy",          "httpsProxy",
                                                 "ftpProxy",          "socksProxy",         "NoProxyFor",
                                                 "ReversedException", "Proxy Config Script"};
// Asked for as the default of a read, so a key that is not there can be told from an empty one.
constexpr const char* kAbsent = "__tavrel_absent__";

// The outcome of one tool run. When the tool could not be started, err holds the reason; otherwise
// it holds what the tool printed as errors.
struct Run {
    bool ok = false;
    std::string out;
    std::string err;
};

// Runs a program and waits for it to end, collecting both of its outputs. No shell is involved, so
// an argument with a space, such as the group name, needs no quoting. argv must not be empty, as
// its first element is the program.
Run run_tool(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers are borrowed from argv, which outlives the call. The cast is there because the
    // GLib function takes non-const strings.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    Run r;
    const gboolean spawned =
        g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error);
    if (!spawned) {
        r.err = error != nullptr ? error->message : "cannot run " + argv.front();
        if (error != nullptr) g_error_free(error);
        return r;
    }
    r.out = out != nullptr ? out : "";
    r.err = err != nullptr ? err : "";
    g_free(out);
    g_free(err);
    // True for exit code 0; another code or death by a signal makes the run a failure even though
    // the tool started.
    r.ok = g_spawn_check_wait_status(status, nullptr);
    return r;
}

std::string strip_newline(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// "http://host port" (KDE's own form) or "http://host:port".
std::pair<std::string, std::uint16_t> parse_kde_proxy(std::string_view text) {
    // Drops the scheme first, so that its colon cannot be mistaken for the one before the port.
    if (auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
    std::size_t cut = text.rfind(' ');
    if (cut == std::string_view::npos) cut = text.rfind(':');
    if (cut == std::string_view::npos) return {std::string(text), 0};
    unsigned v = 0;
    const std::string_view digits = text.substr(cut + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A port that does not begin with a digit or exceeds 65535 becomes 0, while the host is kept.
    if (ec != std::errc() || v > 65535) v = 0;
    return {std::string(text.substr(0, cut)), static_cast<std::uint16_t>(v)};
}

// Keeps the proxy in KDE's configuration file by running the read and write tools, one process per
// key. The mutex makes a sequence of such runs one operation for users of this object.
class KdeSwitcher final : public SystemProxySwitcher {
public:
    KdeSwitcher(std::string write_tool, std::string read_tool)
        : write_(std::move(write_tool)), read_(std::move(read_tool)) {}

    std::string describe() const override { return "KDE kioslaverc through " + write_; }

    Status<ProxySwitchError> set(bool enabled, std::string_view host, std::uint16_t port,
                                 std::string_view bypass) override {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::string, std::string>> writes;
        if (enabled) {
            // Written in KDE's own form with a space before the port, which parse_kde_proxy()
            // reads back.
            const std::string address = fmt::format("http://{} {}", host, port);
            // ProxyType comes last because it switches the proxy on. If an earlier write fails,
            // the loop below returns before reaching it. ReversedException is set to false so that
            // the list names the hosts to bypass, not the only hosts to proxy.
            writes = {{"httpProxy", address},
                      {"httpsProxy", address},
                      {"NoProxyFor", join(gnome_ignore_hosts(bypass), ",")},
                      {"ReversedException", "false"},
                      {"ProxyType", "1"}};
        } else {
            // As with GNOME, switching off leaves the address and the exceptions in the file.
            writes = {{"ProxyType", "0"}};
        }
        for (const auto& [key, value] : writes)
            if (auto w = write_key(key, value); !w.ok()) return w;
        // Sent after the last write, so programs that read the file again see the complete
        // setting.
        tell_running_programs();
        return Unit{};
    }

    Result<ProxySetting, ProxySwitchError> current() override {
        std::lock_guard lock(mutex_);
        ProxySetting s;
        auto type = read_key("ProxyType");
        if (!type.ok()) return fail(std::move(type).error());
        // A missing key counts as off, and so do the types other than the manual one that set()
        // writes.
        s.enabled = type->value_or("") == "1";
        auto http = read_key("httpProxy");
        if (!http.ok()) return fail(std::move(http).error());
        std::tie(s.host, s.port) = parse_kde_proxy(http->value_or(""));
        auto bypass = read_key("NoProxyFor");
        if (!bypass.ok()) return fail(std::move(bypass).error());
        // KDE separates the entries with commas. split() also trims the spaces a user may have
        // typed after them.
        s.bypass = bypass_from_gnome(split(bypass->value_or(""), ','));
        return s;
    }

    Result<ProxySnapshot, ProxySwitchError> snapshot() override {
        std::lock_guard lock(mutex_);
        ProxySnapshot out;
        for (const char* key : kKdeKeys) {
            // An absent key is stored without a value, which is different from an empty string. A
            // failing tool ends the snapshot, so a partial one is not returned as complete.
            auto value = read_key(key);
            if (!value.ok()) return fail(std::move(value).error());
            out.keys.emplace_back(key, std::move(value).value());
        }
        return out;
    }

    Status<ProxySwitchError> restore(const ProxySnapshot& saved) override {
        std::lock_guard lock(mutex_);
        for (const auto& [key, value] : saved.keys) {
            auto now = read_key(key);
            if (!now.ok()) return fail(std::move(now).error());
            // Equal values are skipped, which saves a process run and leaves the entry alone. Two
            // absent values are equal as well.
            if (*now == value) continue;
            // A key that was absent is deleted again rather than written as empty, so KDE's own
            // default applies.
            auto w = value ? write_key(key, *value) : delete_key(key);
            if (!w.ok()) return w;
        }
        tell_running_programs();
        return Unit{};
    }

private:
    Result<std::optional<std::string>, ProxySwitchError> read_key(const std::string& key) const {
        // A missing key makes the tool print the marker given as default, which is the way to tell
        // it from a key with an empty value.
        Run r = run_tool({read_, "--file", kKdeFile, "--group", kKdeGroup, "--key", key, "--default", kAbsent});
        if (!r.ok) return fail(ProxySwitchError{std::nullopt, read_ + " failed: " + strip_newline(r.err)});
        // The tool ends its output with a newline, which must go before the comparison with the
        // marker.
        std::string value = strip_newline(std::move(r.out));
        if (value == kAbsent) return std::optional<std::string>();
        return std::optional<std::string>(std::move(value));
    }

    Status<ProxySwitchError> write_key(const std::string& key, const std::string& value) const {
        Run r = run_tool({write_, "--file", kKdeFile, "--group", kKdeGroup, "--key", key, value});
        if (!r.ok) return fail(ProxySwitchError{std::nullopt, write_ + " failed: " + strip_newline(r.err)});
        return Unit{};
    }

    Status<ProxySwitchError> delete_key(const std::string& key) const {
        // Here --delete stands where write_key() passes the value, and it removes the entry from
        // the group.
        Run r = run_tool({write_, "--file", kKdeFile, "--group", kKdeGroup, "--key", key, "--delete"});
        if (!r.ok) return fail(ProxySwitchError{std::nullopt, write_ + " failed: " + strip_newline(r.err)});
        return Unit{};
    }

    // KIO re-reads kioslaverc on this signal; without a session bus there is nobody to tell.
    static void tell_running_programs() {
        if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // Failing to reach the bus is not reported, because the file has already been written and
        // the signal is just a hint to programs that are running.
        if (bus == nullptr) return;
        g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                      "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
        // Emitting only queues the signal; the flush sends it before our reference to the
        // connection goes.
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }

    std::mutex mutex_;
    std::string write_;
    std::string read_;
};

// ---- other desktops --------------------------------------------------------------------------

class UnsupportedSwitcher final : public SystemProxySwitcher {
public:
    // Takes the place of a real store on desktops without one. Reading gives the default setting
    // and an empty snapshot, and the desktop name is used for messages.
    explicit UnsupportedSwitcher(std::string desktop) : desktop_(std::move(desktop)) {}

    std::string describe() const override { return "none (" + desktop_ + ")"; }

    Status<ProxySwitchError> set(bool enabled, std::string_view host, std::uint16_t port, std::string_view) override {
        // Switching off succeeds, because this class cannot have switched anything on. Callers can
        // therefore turn the proxy off on any desktop without handling an error.
        if (!enabled) return Unit{};
        return fail(ProxySwitchError{
            std::nullopt,
            fmt::format("Tavrel cannot change the system proxy on this desktop ({}). Set the HTTP and HTTPS proxy "
                        "to {}:{} by hand in your system settings, or turn on TUN mode, which covers every program",
                        desktop_, host, port)});
    }

    Result<ProxySetting, ProxySwitchError> current() override { return ProxySetting{}; }
    Result<ProxySnapshot, ProxySwitchError> snapshot() override { return ProxySnapshot{}; }
    // Succeeds without work, matching the empty snapshot above.
    Status<ProxySwitchError> restore(const ProxySnapshot&) override { return Unit{}; }

private:
    std::string desktop_;
};

// Keeps the setting in a small JSON file instead of a desktop's store. It has the same interface
// as the others, and the mutex covers the read, change and write in set().
class FileSwitcher final : public SystemProxySwitcher {
public:
    explicit FileSwitcher(std::filesystem::path file) : file_(std::move(file)) {}

    std::string describe() const override { return "file " + file_.string(); }

    Status<ProxySwitchError> set(bool enabled, std::string_view host, std::uint16_t port,
                                 std::string_view bypass) override {
        std::lock_guard lock(mutex_);
        // Starts from the stored setting, so that switching off keeps the last host, port and
        // bypass list, as the desktop stores do.
        ProxySetting s = read_locked();
        s.enabled = enabled;
        if (enabled) {
            s.host = std::string(host);
            s.port = port;
            s.bypass = std::string(bypass);
        }
        // The ordered type keeps the keys in the order they are added, so the file has a stable
        // layout.
        nlohmann::ordered_json j;
        j["enabled"] = s.enabled;
        j["host"] = s.host;
        j["port"] = s.port;
        j["bypass"] = s.bypass;
        // The directory may not exist before the first write.
        if (auto dir = utils::ensure_dir(file_.parent_path()); !dir.ok()) {
            return fail(ProxySwitchError{std::nullopt, dir.error()});
        }
        if (auto written = utils::write_file_atomic(file_, j.dump(2) + "\n"); !written.ok()) {
            return fail(ProxySwitchError{std::nullopt, written.error()});
        }
        return Unit{};
    }

    Result<ProxySetting, ProxySwitchError> current() override {
        std::lock_guard lock(mutex_);
        return read_locked();
    }

private:
    // A missing or damaged file reads as "off".
    ProxySetting read_locked() const {
        ProxySetting s;
        auto text = utils::read_file_if_exists(file_);
        if (!text.ok() || !text.value()) return s;
        // With exceptions turned off, a syntax error gives a discarded value instead of a throw.
        // That value is not an object, so the next test catches it along with valid JSON of
        // another kind.
        const auto j = nlohmann::json::parse(**text, nullptr, false);
        if (!j.is_object()) return s;
        // Each field is checked on its own: one that is missing or of the wrong type keeps its
        // default and does not affect the others.
        if (auto it = j.find("enabled"); it != j.end() && it->is_boolean()) s.enabled = it->get<bool>();
        if (auto it = j.find("host"); it != j.end() && it->is_string()) s.host = it->get<std::string>();
        // The value is compared at 64 bits before it is narrowed. Negative numbers and fractions
        // are not unsigned integers, so they are passed over as well.
        if (auto it = j.find("port"); it != j.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 65535) {
            s.port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
        }
        if (auto it = j.find("bypass"); it != j.end() && it->is_string()) s.bypass = it->get<std::string>();
        return s;
    }

    std::mutex mutex_;
    std::filesystem::path file_;
};

}  // namespace

// Gives null when the system has no such schema, so the caller can try another store. The lookup
// matters because creating settings for a schema that is not installed would abort the process.
std::shared_ptr<SystemProxySwitcher> gsettings_proxy_switcher() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return nullptr;
    // TRUE extends the search to the parent sources. The reference returned here passes to the
    // switcher, which releases it.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kProxySchema, TRUE);
    if (schema == nullptr) return nullptr;
    return std::make_shared<GSettingsSwitcher>(schema);
}

std::shared_ptr<SystemProxySwitcher> kde_proxy_switcher() {
    // Version 6 is tried before 5. Both tools must be of the same version, so a lone kwriteconfig6
    // beside a complete pair of version 5 selects the pair.
    for (const char* version : {"6", "5"}) {
        const std::string write = std::string("kwriteconfig") + version;
        const std::string read = std::string("kreadconfig") + version;
        gchar* w = g_find_program_in_path(write.c_str());
        gchar* r = g_find_program_in_path(read.c_str());
        const bool found = w != nullptr && r != nullptr;
        // The paths are copied before GLib's strings are freed. Null is replaced by an empty
        // string because a std::string cannot be built from null.
        std::string wp = w != nullptr ? w : "";
        std::string rp = r != nullptr ? r : "";
        g_free(w);
        g_free(r);
        if (found) return std::make_shared<KdeSwitcher>(wp, rp);
    }
    // Neither pair is complete, and null tells the caller that this store is not available.
    return nullptr;
}

std::shared_ptr<SystemProxySwitcher> unsupported_proxy_switcher(std::string desktop) {
    return std::make_shared<UnsupportedSwitcher>(std::move(desktop));
}

std::shared_ptr<SystemProxySwitcher> file_proxy_switcher(std::filesystem::path file) {
    return std::make_shared<FileSwitcher>(std::move(file));
}

}  // namespace tavrel::platform
