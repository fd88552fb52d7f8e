#include "system/services.hpp"

#include <mutex>

#include "platform/child_process.hpp"

namespace tavrel::system {
namespace {

std::mutex g_mutex;
std::shared_ptr<platform::LaunchEntry> g_entry;
std::shared_ptr<platform::UrlOpener> g_opener;
ExePathResolver g_exe;
utils::Clock* g_clock = nullptr;

}  // namespace

std::shared_ptr<platform::LaunchEntry> launch_entry() {
    std::lock_guard lock(g_mutex);
    return g_entry ? g_entry : platform::system_launch_entry();
}

void set_launch_entry(std::shared_ptr<platform::LaunchEntry> entry) {
    std::lock_guard lock(g_mutex);
    g_entry = std::move(entry);
}

std::shared_ptr<platform::UrlOpener> external_url_opener() {
    std::lock_guard lock(g_mutex);
    return g_opener ? g_opener : platform::system_url_opener();
}

void set_external_url_opener(std::shared_ptr<platform::UrlOpener> opener) {
    std::lock_guard lock(g_mutex);
    g_opener = std::move(opener);
}

Result<std::filesystem::path, std::string> executable_path() {
    ExePathResolver resolver;
    {
        std::lock_guard lock(g_mutex);
        resolver = g_exe;
    }
    return resolver ? resolver() : platform::current_exe();
}

void set_executable_path_resolver(ExePathResolver resolver) {
    std::lock_guard lock(g_mutex);
    g_exe = std::move(resolver);
}

utils::Clock& lookup_clock() {
    std::lock_guard lock(g_mutex);
    return g_clock != nullptr ? *g_clock : utils::real_clock();
}

void set_lookup_clock(utils::Clock* clock) {
    std::lock_guard lock(g_mutex);
    g_clock = clock;
}

std::filesystem::path temp_root() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : p;
}

}  // namespace tavrel::system
