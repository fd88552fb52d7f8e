// The Linux system proxy stores: GNOME's settings through GSettings, or a file of our own.
#include <gio/gio.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/system_proxy.hpp"
#include "utils/fs.hpp"

namespace tavrel::platform {
namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";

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

std::vector<std::string> split_bypass(std::string_view bypass) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= bypass.size() && !bypass.empty()) {
        const std::size_t end = bypass.find(';', start);
        const std::string_view part =
            bypass.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!part.empty()) out.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

class GSettingsSwitcher final : public SystemProxySwitcher {
public:
    explicit GSettingsSwitcher(GSettingsSchema* schema) : schema_(schema) {}
    ~GSettingsSwitcher() override { g_settings_schema_unref(schema_); }

    std::string describe() const override { return std::string("GSettings ") + kProxySchema; }

    Status<ProxySwitchError> set(bool enabled, std::string_view host, std::uint16_t port,
                                 std::string_view bypass) override {
        std::lock_guard lock(mutex_);
        GObjectPtr<GSettings> root(g_settings_new_full(schema_, nullptr, nullptr));
        bool ok = true;
        if (enabled) {
            const std::string h(host);
            for (const char* child : {"http", "https"}) {
                GObjectPtr<GSettings> c(g_settings_get_child(root.p, child));
                ok = ok && g_settings_set_string(c.p, "host", h.c_str());
                ok = ok && g_settings_set_int(c.p, "port", port);
            }
            const std::vector<std::string> hosts = split_bypass(bypass);
            std::vector<const char*> list;
            for (const auto& s : hosts) list.push_back(s.c_str());
            list.push_back(nullptr);
            ok = ok && g_settings_set_strv(root.p, "ignore-hosts", list.data());
            ok = ok && g_settings_set_string(root.p, "mode", "manual");
        } else {
            ok = g_settings_set_string(root.p, "mode", "none");
        }
        g_settings_sync();
        if (!ok) return fail(ProxySwitchError{std::nullopt, "system call failed"});
        return Unit{};
    }

    Result<ProxySetting, ProxySwitchError> current() override {
        std::lock_guard lock(mutex_);
        GObjectPtr<GSettings> root(g_settings_new_full(schema_, nullptr, nullptr));
        GObjectPtr<GSettings> http(g_settings_get_child(root.p, "http"));
        ProxySetting s;
        gchar* mode = g_settings_get_string(root.p, "mode");
        s.enabled = mode != nullptr && std::string_view(mode) == "manual";
        g_free(mode);
        gchar* h = g_settings_get_string(http.p, "host");
        s.host = h != nullptr ? h : "";
        g_free(h);
        const int p = g_settings_get_int(http.p, "port");
        s.port = p >= 0 && p <= 65535 ? static_cast<std::uint16_t>(p) : 0;
        gchar** hosts = g_settings_get_strv(root.p, "ignore-hosts");
        for (gchar** it = hosts; it != nullptr && *it != nullptr; ++it) {
            if (!s.bypass.empty()) s.bypass += ';';
            s.bypass += *it;
        }
        g_strfreev(hosts);
        return s;
    }

private:
    std::mutex mutex_;
    GSettingsSchema* schema_;
};

class FileSwitcher final : public SystemProxySwitcher {
public:
    explicit FileSwitcher(std::filesystem::path file) : file_(std::move(file)) {}

    std::string describe() const override { return "file " + file_.string(); }

    Status<ProxySwitchError> set(bool enabled, std::string_view host, std::uint16_t port,
                                 std::string_view bypass) override {
        std::lock_guard lock(mutex_);
        ProxySetting s = read_locked();
        s.enabled = enabled;
        if (enabled) {
            s.host = std::string(host);
            s.port = port;
            s.bypass = std::string(bypass);
        }
        nlohmann::ordered_json j;
        j["enabled"] = s.enabled;
        j["host"] = s.host;
        j["port"] = s.port;
        j["bypass"] = s.bypass;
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
        const auto j = nlohmann::json::parse(**text, nullptr, false);
        if (!j.is_object()) return s;
        if (auto it = j.find("enabled"); it != j.end() && it->is_boolean()) s.enabled = it->get<bool>();
        if (auto it = j.find("host"); it != j.end() && it->is_string()) s.host = it->get<std::string>();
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

std::shared_ptr<SystemProxySwitcher> gsettings_proxy_switcher() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kProxySchema, TRUE);
    if (schema == nullptr) return nullptr;
    return std::make_shared<GSettingsSwitcher>(schema);
}

std::shared_ptr<SystemProxySwitcher> file_proxy_switcher(std::filesystem::path file) {
    return std::make_shared<FileSwitcher>(std::move(file));
}

}  // namespace tavrel::platform
