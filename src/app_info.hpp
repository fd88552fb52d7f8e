#pragma once
// The application's identity: the product name shown to people, the version the page reads through
// `get_version`, and the identifier that names the data and configuration folders.
#include <string_view>

namespace tavrel {

inline constexpr std::string_view kProductName = "Tavrel";
// The project version of the build (CMakeLists.txt), set in app_info.cpp.
extern const std::string_view kAppVersion;
inline constexpr std::string_view kAppIdentifier = "com.core.Tavrel";

}  // namespace tavrel
