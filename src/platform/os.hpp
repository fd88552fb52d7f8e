#pragma once
// The operating system's name as the page and the log lines spell it.
#include <string_view>

namespace tavrel::platform {

#if defined(_WIN32)
inline constexpr std::string_view kOsName = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kOsName = "macos";
#else
inline constexpr std::string_view kOsName = "linux";
#endif

}  // namespace tavrel::platform
