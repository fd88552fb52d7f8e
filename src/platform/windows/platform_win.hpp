#pragma once
// The Windows implementations of the platform services, built only by the Windows cross build
// (platform_win). Every program is started from the System32 folder, never looked up in PATH.
#include <memory>
#include <string>
#include <vector>

#include "platform/elevation.hpp"
#include "platform/folder_opener.hpp"
#include "platform/launch_entry.hpp"
#include "platform/system_proxy.hpp"
#include "utils/result.hpp"

namespace tavrel::platform::win {

// WinINet per-connection options for the LAN, then every RAS phone-book entry.
std::shared_ptr<SystemProxySwitcher> windows_proxy_switcher();
// "net session" as the check, the PowerShell consent prompt for an elevated "cmd /c echo".
std::shared_ptr<Elevation> windows_elevation();
// The Run value through "reg".
std::shared_ptr<LaunchEntry> windows_launch_entry();

// Runs <System32>\<program> with `args`, without a console window, output discarded, and waits.
// The exit status, or the system's text when it could not be started.
Result<unsigned long, std::string> run_system_program(const std::wstring& program,
                                                      const std::vector<std::wstring>& args);

// Starts `program` (a full path) with `args` as a plain child: the default standard streams, no
// creation flags, not waited for. The system's text when it could not be started.
Status<std::string> start_program(const std::wstring& program, const std::vector<std::wstring>& args);

// <Windows folder>\explorer.exe, the file manager the folder opener starts.
std::wstring explorer_path();

// Opens a folder by starting `program` with the folder's path as its one argument; the system's
// opener is this with explorer_path().
std::shared_ptr<FolderOpener> program_folder_opener(std::wstring program);

// FormatMessageW's text for a system error number, as UTF-8 without the trailing line break.
std::string system_error_text(unsigned long code);

}  // namespace tavrel::platform::win
