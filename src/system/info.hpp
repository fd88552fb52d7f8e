#pragma once
// What the machine and the build are: the system record and the platform record.
#include <string>

#include <nlohmann/json.hpp>

#include "utils/json.hpp"

namespace tavrel::system {

// get_system_info's answer.
struct SystemInfo {
    std::string os;
    std::string os_version;
    std::string arch;
    std::string hostname;

    bool operator==(const SystemInfo&) const = default;
    static const utils::json::Record<SystemInfo>& json_record();
};

// get_platform_info's answer: always a desktop.
struct PlatformInfo {
    std::string platform = "desktop";
    std::string os;
    std::string arch;
    std::string version;
    bool is_mobile = false;
    bool is_tv = false;
    bool is_desktop = true;

    bool operator==(const PlatformInfo&) const = default;
    static const utils::json::Record<PlatformInfo>& json_record();
};

// The build target's processor architecture name ("x86_64", "aarch64", ...).
std::string_view build_arch();

// Fresh on every call: COMPUTERNAME when set (as on Windows), else the host name; "unknown" when
// neither is known or the value is not UTF-8.
SystemInfo collect_system_info();

nlohmann::ordered_json system_info_json(const SystemInfo& info);
nlohmann::ordered_json platform_info_json();

}  // namespace tavrel::system
