#pragma once
// The platform services the commands reach, held by the application context: the system's own by
// default, replaceable by tests and the harness on their own context (set them before the first
// command that uses them runs).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/api.hpp"
#include "paths.hpp"
#include "platform/folder_opener.hpp"
#include "platform/launch_entry.hpp"
#include "platform/system_proxy.hpp"
#include "platform/url_opener.hpp"
#include "system/ip_lookup.hpp"
#include "system/tun.hpp"
#include "utils/clock.hpp"
#include "utils/result.hpp"
#include "utils/runtime.hpp"

namespace tavrel::system {

class SystemProxyService;

using ExePathResolver = std::function<Result<std::filesystem::path, std::string>()>;

class Services {
public:
    struct Wiring {
        // The running core's controller client (the system proxy points at its mixed port).
        std::function<core::CoreApiClient()> core_client;
        // Told after every successful change of the system proxy (the exit cleanup listens).
        std::function<void(bool on)> on_proxy_switched;
        // The application's folders as they are now (the system proxy's marker and file store
        // live in the data folder); none: both unknown.
        FoldersSource folders;
        // Whether a core of ours runs: the system proxy is switched on only then. None: not asked.
        std::function<bool()> core_running;
    };

    explicit Services(Wiring wiring);
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    std::shared_ptr<platform::LaunchEntry> launch_entry() const;
    void set_launch_entry(std::shared_ptr<platform::LaunchEntry> entry);

    std::shared_ptr<platform::UrlOpener> url_opener() const;
    void set_url_opener(std::shared_ptr<platform::UrlOpener> opener);

    std::shared_ptr<platform::FolderOpener> folder_opener() const;
    void set_folder_opener(std::shared_ptr<platform::FolderOpener> opener);

    Result<std::filesystem::path, std::string> executable_path() const;
    void set_executable_path_resolver(ExePathResolver resolver);

    // The clock the IP lookups wait on between passes.
    utils::Clock& lookup_clock() const;
    void set_lookup_clock(utils::Clock* clock);
    // Set when the application quits: an IP lookup under way gives up at once (in a pause between
    // passes or in a request) instead of holding the exit. One-shot.
    const utils::StopSignal& lookups_stop() const { return lookups_stop_; }
    void stop_lookups() { lookups_stop_.set(); }

    IpLookupConfig ip_lookup_config() const;
    void set_ip_lookup_config(IpLookupConfig config);

    // The folder searched in place of our own executable's for the core (the harness's
    // --core-dir); none by default.
    std::optional<std::filesystem::path> core_dir() const;
    void set_core_dir(std::filesystem::path dir);

    // The TUN record, on the system's elevation until another is set.
    TunState& tun() { return tun_; }
    void set_tun_elevation(std::shared_ptr<platform::Elevation> elevation) { tun_.set_elevation(std::move(elevation)); }

    // The system proxy switch, made on first use on the store chosen then (logged): the one set
    // below when there is one, else GSettings when GNOME's schema is installed, else the file
    // store in the data directory.
    SystemProxyService& system_proxy();
    // The store to use instead; only before the first use of the switch (later calls are ignored
    // and logged, so a switch that has turned the proxy on is never forgotten).
    void set_system_proxy_switcher(std::shared_ptr<platform::SystemProxySwitcher> switcher);

private:
    std::optional<std::filesystem::path> tun_core_file() const;

    Wiring wiring_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::LaunchEntry> entry_;
    std::shared_ptr<platform::UrlOpener> opener_;
    std::shared_ptr<platform::FolderOpener> folder_opener_;
    ExePathResolver exe_;
    utils::Clock* clock_ = nullptr;
    utils::StopSignal lookups_stop_;
    IpLookupConfig ip_lookup_;
    std::optional<std::filesystem::path> core_dir_;
    TunState tun_;
    std::shared_ptr<platform::SystemProxySwitcher> switcher_;
    std::unique_ptr<SystemProxyService> proxy_;
};

// The folder under which the diagnostic folder is made (the system's temporary directory).
std::filesystem::path temp_root();

}  // namespace tavrel::system
