/*
 * Finds the user's base directories from the environment, and from the account database when the
 * environment gives no usable home. Both public lookups go through base_from_env, which leaves the
 * choice between XDG value and home directory to resolve_base_dir. Nothing is cached or created: a
 * call reads the environment afresh, and the returned path need not exist.
 */
#include "platform/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tavrel::platform {
namespace {

// The view points into the environment's own storage, so use it before the variable can change. A
// variable set to nothing gives an empty view, not nullopt.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

std::optional<std::filesystem::path> base_from_env(const char* xdg_name, std::string_view suffix) {
    if (auto found = resolve_base_dir(env(xdg_name), env("HOME"), suffix)) return found;
    // No usable HOME: the account database still knows the home directory.
    auto home = home_dir();
    if (!home) return std::nullopt;
    // The XDG value is left out because the first attempt has already rejected it.
    return resolve_base_dir(std::nullopt, home->native(), suffix);
}

}  // namespace

std::optional<std::filesystem::path> resolve_base_dir(std::optional<std::string_view> xdg_value,
                                                      std::optional<std::string_view> home,
                                                      std::string_view home_suffix) {
    if (xdg_value && !xdg_value->empty()) {
        std::filesystem::path p(*xdg_value);
        if (p.is_absolute()) return p;
    }
    if (home && !home->empty()) {
        std::filesystem::path p(*home);
        // The suffix must stay relative: joining an absolute one would discard the home directory.
        if (p.is_absolute()) return p / home_suffix;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> home_dir() {
    if (auto h = env("HOME"); h && !h->empty() && std::filesystem::path(*h).is_absolute()) {
        return std::filesystem::path(*h);
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system states no size, hence the fallback.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    // A user without an entry is reported as 0 with a null result, so both are tested. The strings
    // in pw lie in buf, which must outlive their use.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return std::nullopt;
    if (pw.pw_dir == nullptr || pw.pw_dir[0] != '/') return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
}

std::optional<std::filesystem::path> user_data_home() { return base_from_env("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> user_config_home() { return base_from_env("XDG_CONFIG_HOME", ".config"); }

}  // namespace tavrel::platform
