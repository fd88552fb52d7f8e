#pragma once
// Every log target of the native half, in one place. The texts are stored in the log files and
// named in TAVREL_LOG filters ("info,brimvale_lib::core=debug"), so they never change; a new area
// adds its row here. A target names the area that logs, which is not always the folder the code
// sits in (the account commands all log as commands::auth).
#include <string_view>

namespace tavrel::utils::log_target {

inline constexpr std::string_view kRoot = "brimvale_lib";
inline constexpr std::string_view kApiCache = "brimvale_lib::api::cache";
inline constexpr std::string_view kApiOss = "brimvale_lib::api::oss";
inline constexpr std::string_view kApiV2board = "brimvale_lib::api::v2board";
inline constexpr std::string_view kAuthCredentials = "brimvale_lib::auth::credentials";
inline constexpr std::string_view kAuthEncryptedStorage = "brimvale_lib::auth::encrypted_storage";
inline constexpr std::string_view kBrowserSession = "brimvale_lib::browser::session";
inline constexpr std::string_view kBrowserWindow = "brimvale_lib::browser::window";
inline constexpr std::string_view kCommandsAuth = "brimvale_lib::commands::auth";
inline constexpr std::string_view kCommandsBrowser = "brimvale_lib::commands::browser";
inline constexpr std::string_view kCommandsConfig = "brimvale_lib::commands::config";
inline constexpr std::string_view kCommandsConnection = "brimvale_lib::commands::connection";
inline constexpr std::string_view kCommandsCore = "brimvale_lib::commands::core";
inline constexpr std::string_view kCommandsMobile = "brimvale_lib::commands::mobile";
inline constexpr std::string_view kCommandsProxy = "brimvale_lib::commands::proxy";
inline constexpr std::string_view kCommandsSystem = "brimvale_lib::commands::system";
inline constexpr std::string_view kConfigMihomo = "brimvale_lib::config::mihomo";
inline constexpr std::string_view kConfigSettings = "brimvale_lib::config::settings";
inline constexpr std::string_view kCoreApi = "brimvale_lib::core::api";
inline constexpr std::string_view kCoreManager = "brimvale_lib::core::manager";
inline constexpr std::string_view kEvents = "brimvale_lib::events";
inline constexpr std::string_view kEventsNotification = "brimvale_lib::events::notification";
inline constexpr std::string_view kEventsStatus = "brimvale_lib::events::status";
inline constexpr std::string_view kEventsTraffic = "brimvale_lib::events::traffic";
inline constexpr std::string_view kShell = "brimvale_lib::shell";
inline constexpr std::string_view kShellAssets = "brimvale_lib::shell::assets";
inline constexpr std::string_view kShellBridge = "brimvale_lib::shell::bridge";
inline constexpr std::string_view kStateFile = "brimvale_lib::state::file";
inline constexpr std::string_view kSystemAutostart = "brimvale_lib::system::autostart";
inline constexpr std::string_view kSystemProxy = "brimvale_lib::system::proxy";
inline constexpr std::string_view kSystemTun = "brimvale_lib::system::tun";
inline constexpr std::string_view kTray = "brimvale_lib::tray";
inline constexpr std::string_view kUtilsLogger = "brimvale_lib::utils::logger";
inline constexpr std::string_view kUtilsRuntime = "brimvale_lib::utils::runtime";
// Outside the application's own tree: the core's output lines and the VPN plug-in.
inline constexpr std::string_view kMihomo = "mihomo";
inline constexpr std::string_view kVpnPlugin = "pexil_plugin_vpn";

}  // namespace tavrel::utils::log_target
