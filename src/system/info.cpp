/*
 * Describes the machine and the build as two records and turns them into JSON. The system and
 * architecture names are fixed when the program is built; only the host name is looked up at run
 * time. Each record type lists its JSON keys once in json_record(), and the two *_json functions
 * hand their record to the shared converter.
 */
#include "system/info.hpp"

#include <sys/utsname.h>

#include <cstdlib>

#include "platform/os.hpp"
#include "utils/text.hpp"

namespace tavrel::system {

// Chosen by the preprocessor, so it names the target of the build and not the processor found at
// run time: an x86_64 build running under emulation still answers "x86_64".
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

// Yields a display name without a version number; any system other than the two tested reads as
// "Linux".
std::string os_version() {
    if (platform::kOsName == "windows") return "Windows";
    if (platform::kOsName == "macos") return "macOS";
    return "Linux";
}

// A COMPUTERNAME that is set settles the matter: if it is not UTF-8 the answer is "unknown" and
// uname is not tried.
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
    // The values go by position in the order os, os_version, arch, hostname. All four are strings,
    // so a swap would still compile.
    return SystemInfo{std::string(platform::kOsName), os_version(), std::string(build_arch()), hostname()};
}

const utils::json::Record<SystemInfo>& SystemInfo::json_record() {
    namespace json = utils::json;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The quoted names are the keys callers see; renaming a member leaves them unchanged.
    static const json::Record<SystemInfo> r{"SystemInfo",
                                            {
                                                json::field("os", &SystemInfo::os),
                                                json::field("osVersion", &SystemInfo::os_version),
                                                json::field("arch", &SystemInfo::arch),
                                                json::field("hostname", &SystemInfo::hostname),
                                            }};
    return r;
}

const utils::json::Record<PlatformInfo>& PlatformInfo::json_record() {
    namespace json = utils::json;
    static const json::Record<PlatformInfo> r{"PlatformInfo",
                                              {
                                                  json::field("platform", &PlatformInfo::platform),
                                                  json::field("os", &PlatformInfo::os),
                                                  json::field("arch", &PlatformInfo::arch),
                                                  json::field("version", &PlatformInfo::version),
                                                  json::field("isMobile", &PlatformInfo::is_mobile),
                                                  json::field("isTv", &PlatformInfo::is_tv),
                                                  json::field("isDesktop", &PlatformInfo::is_desktop),
                                              }};
    return r;
}

nlohmann::ordered_json system_info_json(const SystemInfo& info) { return utils::json::to_ordered_json(info); }

nlohmann::ordered_json platform_info_json() {
    // The form-factor fields keep the defaults of PlatformInfo; only the three build-dependent
    // ones are filled in.
    PlatformInfo info;
    info.os = std::string(platform::kOsName);
    info.arch = std::string(build_arch());
    info.version = os_version();
    return utils::json::to_ordered_json(info);
}

}  // namespace tavrel::system
