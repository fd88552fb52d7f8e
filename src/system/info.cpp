#include "system/info.hpp"

#include <sys/utsname.h>

#include <cstdlib>

#include "platform/os.hpp"
#include "utils/text.hpp"

namespace tavrel::system {

std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

namespace {

std::string os_version() {
    if (platform::kOsName == "windows") return "Windows";
    if (platform::kOsName == "macos") return "macOS";
    return "Linux";
}

std::string hostname() {
    if (const char* name = std::getenv("COMPUTERNAME"); name != nullptr) {
        return utils::is_valid_utf8(name) ? std::string(name) : std::string("unknown");
    }
    utsname u{};
    if (::uname(&u) == 0 && u.nodename[0] != '\0' && utils::is_valid_utf8(u.nodename)) return u.nodename;
    return "unknown";
}

}  // namespace

SystemInfo collect_system_info() {
    return SystemInfo{std::string(platform::kOsName), os_version(), std::string(build_arch()), hostname()};
}

nlohmann::ordered_json system_info_json(const SystemInfo& info) {
    nlohmann::ordered_json j;
    j["os"] = info.os;
    j["osVersion"] = info.os_version;
    j["arch"] = info.arch;
    j["hostname"] = info.hostname;
    return j;
}

nlohmann::ordered_json platform_info_json() {
    nlohmann::ordered_json j;
    j["platform"] = "desktop";
    j["os"] = std::string(platform::kOsName);
    j["arch"] = std::string(build_arch());
    j["version"] = os_version();
    j["isMobile"] = false;
    j["isTv"] = false;
    j["isDesktop"] = true;
    return j;
}

}  // namespace tavrel::system
