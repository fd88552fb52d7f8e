#pragma once
// What the machine and the build are: the system record and the platform record.
#include <string>

#include <nlohmann/json.hpp>

namespace tavrel::system {

struct SystemInfo {
    std::string os;
    std::string os_version;
    std::string arch;
    std::string hostname;
};

// The build target's processor architecture name ("x86_64", "aarch64", ...).
std::string_view build_arch();

// Fresh on every call: COMPUTERNAME when set (as on Windows), else the host name; "unknown" when
// neither is known or the value is not UTF-8.
SystemInfo collect_system_info();

nlohmann::ordered_json system_info_json(const SystemInfo& info);
nlohmann::ordered_json platform_info_json();

}  // namespace tavrel::system
