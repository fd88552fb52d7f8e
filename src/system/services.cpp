/*
 * Hands the commands their platform services: a getter such as launch_entry() returns the
 * replacement that was set, or the system's own when there is none. One mutex guards the members
 * that the setters here replace; executable_path() lets go of it before running its resolver,
 * while system_proxy() holds it through the whole first build. The proxy service is built once and
 * then kept, so its store has to be set beforehand. The TUN record finds its core file through
 * tun_core_file(), which reads the folders and core_dir() anew at each lookup.
 */
#include "system/services.hpp"

#include "core/lookup.hpp"
#include "platform/child_process.hpp"
#include "platform/elevation.hpp"
#include "platform/linux/core_capabilities.hpp"
#include "system/core_query.hpp"
#include "system/proxy.hpp"
#include "utils/logger.hpp"

namespace tavrel::system {

// The callback keeps `this`, which holds because the class cannot be copied. wiring_, mutex_ and
// core_dir_ are declared before tun_, so they already exist when the callback is handed over; keep
// that order in the header.
Services::Services(Wiring wiring)
    : wiring_(std::move(wiring)), tun_(platform::core_capability_elevation([this] { return tun_core_file(); })) {}

// The core a start would run: the same lookup as the start commands', so the rights go to the
// file that will make the TUN device.
std::optional<std::filesystem::path> Services::tun_core_file() const {
    // Calling an empty std::function throws, so a missing folder source becomes default Folders.
    const Folders folders = wiring_.folders ? wiring_.folders() : Folders{};
    auto found = core::locate_core_binary(core::process_core_lookup(folders, core_dir()));
    if (!found.ok()) return std::nullopt;
    return std::move(found).value();
}

// Defined here because the header only forward-declares SystemProxyService, and the unique_ptr
// needs the complete type to delete it.
Services::~Services() = default;

// The caller gets its own shared_ptr, so an entry replaced meanwhile lives on until that caller is
// done. Setting null brings the system's entry back.
std::shared_ptr<platform::LaunchEntry> Services::launch_entry() const {
    std::lock_guard lock(mutex_);
    return entry_ ? entry_ : platform::system_launch_entry();
}

void Services::set_launch_entry(std::shared_ptr<platform::LaunchEntry> entry) {
    std::lock_guard lock(mutex_);
    entry_ = std::move(entry);
}

std::shared_ptr<platform::UrlOpener> Services::url_opener() const {
    std::lock_guard lock(mutex_);
    return opener_ ? opener_ : platform::system_url_opener();
}

void Services::set_url_opener(std::shared_ptr<platform::UrlOpener> opener) {
    std::lock_guard lock(mutex_);
    opener_ = std::move(opener);
}

std::shared_ptr<platform::FolderOpener> Services::folder_opener() const {
    std::lock_guard lock(mutex_);
    return folder_opener_ ? folder_opener_ : platform::system_folder_opener();
}

void Services::set_folder_opener(std::shared_ptr<platform::FolderOpener> opener) {
    std::lock_guard lock(mutex_);
    folder_opener_ = std::move(opener);
}

Result<std::filesystem::path, std::string> Services::executable_path() const {
    ExePathResolver resolver;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called after it is released: the mutex is not recursive, so a
        // resolver that used another getter here would otherwise lock up.
        resolver = exe_;
    }
    return resolver ? resolver() : platform::current_exe();
}

void Services::set_executable_path_resolver(ExePathResolver resolver) {
    std::lock_guard lock(mutex_);
    exe_ = std::move(resolver);
}

utils::Clock& Services::lookup_clock() const {
    std::lock_guard lock(mutex_);
    return clock_ != nullptr ? *clock_ : utils::real_clock();
}

// The clock is not owned: it must outlive its use here, and null returns to the real one.
void Services::set_lookup_clock(utils::Clock* clock) {
    std::lock_guard lock(mutex_);
    clock_ = clock;
}

IpLookupConfig Services::ip_lookup_config() const {
    std::lock_guard lock(mutex_);
    return ip_lookup_;
}

void Services::set_ip_lookup_config(IpLookupConfig config) {
    std::lock_guard lock(mutex_);
    ip_lookup_ = std::move(config);
}

std::optional<std::filesystem::path> Services::core_dir() const {
    std::lock_guard lock(mutex_);
    return core_dir_;
}

void Services::set_core_dir(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    core_dir_ = std::move(dir);
}

// The lock covers the check and the build, so two first callers get the same service. The folder
// source runs under that lock here and must not call back into a locking method of this class. The
// reference stays good as long as this object, since proxy_ is not replaced once made.
SystemProxyService& Services::system_proxy() {
    std::lock_guard lock(mutex_);
    if (!proxy_) {
        const FoldersSource folders = wiring_.folders;
        auto now = [folders] { return folders ? folders() : Folders{}; };
        auto switcher = switcher_ ? switcher_ : choose_linux_proxy_store(now());
        // Logged before the switcher is moved into the options below; after the move the pointer
        // is null.
        TLOG_INFO(kProxyLogTarget, "System proxy store: " + switcher->describe());
        SystemProxyService::Options options;
        options.switcher = std::move(switcher);
        options.marker_dir = [now] { return proxy_marker_dir(now()); };
        // Asks for a client at each call, so the port comes from the core reachable then and not
        // from the one at build time.
        options.mixed_port = [source = wiring_.core_client] {
            return running_mixed_port(source ? source()
                                             : core::CoreApiClient::create(core::kDefaultControllerUrl, std::nullopt));
        };
        options.on_switched = wiring_.on_proxy_switched;
        options.core_running = wiring_.core_running;
        proxy_ = std::make_unique<SystemProxyService>(std::move(options));
    }
    return *proxy_;
}

void Services::set_system_proxy_switcher(std::shared_ptr<platform::SystemProxySwitcher> switcher) {
    std::lock_guard lock(mutex_);
    if (proxy_) {
        TLOG_WARN(kProxyLogTarget, "The system proxy store is already in use; the new one is ignored");
        return;
    }
    switcher_ = std::move(switcher);
}

std::filesystem::path temp_root() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    // The error_code overload reports a failure without throwing, and /tmp then stands in.
    return ec ? std::filesystem::path("/tmp") : p;
}

}  // namespace tavrel::system
