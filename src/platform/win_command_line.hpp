#pragma once
// The pure parts of the Windows platform layer, kept here so they build and are tested on every
// platform: the command line CreateProcessW is given, and the option sets of the per-connection
// proxy writes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::platform::win {

// One argument quoted so that the Microsoft C runtime's parser (CommandLineToArgvW) gives it back
// unchanged: left bare when it has no blank, tab, newline or double quote and is not empty;
// otherwise in double quotes, each quote escaped with a backslash and the backslashes before a
// quote (or before the closing quote) doubled.
std::wstring quote_argument(std::wstring_view arg);

// The program (always quoted, it may hold blanks) followed by each argument, separated by blanks.
std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args);

// UTF-8 to UTF-16 and back, invalid sequences replaced with U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The per-connection option numbers and flag bits of WinINet, as values.
inline constexpr std::uint32_t kPerConnFlags = 1;        // INTERNET_PER_CONN_FLAGS
inline constexpr std::uint32_t kPerConnProxyServer = 2;  // INTERNET_PER_CONN_PROXY_SERVER
inline constexpr std::uint32_t kPerConnProxyBypass = 3;  // INTERNET_PER_CONN_PROXY_BYPASS
inline constexpr std::uint32_t kProxyTypeDirect = 0x1;   // PROXY_TYPE_DIRECT
inline constexpr std::uint32_t kProxyTypeProxy = 0x2;    // PROXY_TYPE_PROXY

struct PerConnOption {
    std::uint32_t option = 0;
    std::uint32_t flags = 0;  // kPerConnFlags only
    std::wstring text;        // the server and bypass options only

    bool operator==(const PerConnOption&) const = default;
};

// What one connection's write sets. On: the flags direct|proxy, the server host:port and the
// bypass text. Off: only the flags, direct; the stored server and bypass stay.
std::vector<PerConnOption> proxy_options(bool enabled, std::string_view host, std::uint16_t port,
                                         std::string_view bypass);

// The argument vectors of the programs the Windows layer runs.
std::vector<std::wstring> reg_query_args();
std::vector<std::wstring> reg_add_args(std::wstring_view value_data);
std::vector<std::wstring> reg_delete_args();
std::vector<std::wstring> elevation_prompt_args();
// "\"<executable>\" --minimized"-like value data: the path in double quotes, then the arguments.
std::wstring run_value_data(std::wstring_view executable, std::wstring_view args);

}  // namespace tavrel::platform::win
