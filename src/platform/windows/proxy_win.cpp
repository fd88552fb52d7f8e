/*
 * Reads and writes the Windows system proxy through WinINet's per-connection options. A write
 * builds one option list, applies it to the LAN connection and then to every dial-up or VPN entry
 * found in the RAS phone book, because each of those connections holds proxy settings of its own.
 * Reading asks about the LAN connection alone and splits its server text into host and port.
 * Failures come back as an error code with a short text.
 */
#include "platform/windows/win_common.hpp"

#include <ras.h>
#include <raserror.h>
#include <wininet.h>

#include <charconv>

#include "platform/win_command_line.hpp"
#include "platform/windows/platform_win.hpp"

namespace tavrel::platform::win {
namespace {

// One connection's write, then the two notifications that make running programs re-read it.
Status<ProxySwitchError> write_connection(const std::wstring* name, const std::vector<PerConnOption>& options) {
    // The options are const while pszValue wants a writable pointer, so each text is copied here
    // and must live until the call returns.
    std::vector<std::wstring> texts;
    // Reserving up front keeps the strings from moving: a reallocation in the loop would leave the
    // pszValue pointers already stored in the list dangling.
    texts.reserve(options.size());
    std::vector<INTERNET_PER_CONN_OPTIONW> list(options.size());
    for (std::size_t i = 0; i < options.size(); ++i) {
        list[i].dwOption = options[i].option;
        // Value is a union: the flags option uses its number, the others its string pointer.
        if (options[i].option == kPerConnFlags) {
            list[i].Value.dwValue = options[i].flags;
        } else {
            texts.push_back(options[i].text);
            list[i].Value.pszValue = texts.back().data();
        }
    }
    std::wstring connection = name != nullptr ? *name : std::wstring();
    INTERNET_PER_CONN_OPTION_LISTW request{};
    request.dwSize = sizeof request;
    // A null connection name means the default, or LAN, connection; a phone-book entry is
    // addressed by its name.
    request.pszConnection = name != nullptr ? connection.data() : nullptr;
    request.dwOptionCount = static_cast<DWORD>(list.size());
    request.dwOptionError = 0;
    request.pOptions = list.data();
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &request, sizeof request)) {
        return fail(ProxySwitchError{static_cast<long>(GetLastError()), "system call failed"});
    }
    // Reached only after the write succeeded, so a failure here is reported although the new
    // values are already stored.
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PROXY_SETTINGS_CHANGED, nullptr, 0) ||
        !InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0)) {
        return fail(ProxySwitchError{static_cast<long>(GetLastError()), "system call failed"});
    }
    return Unit{};
}

// The names of the phone book's dial-up and VPN entries.
Result<std::vector<std::wstring>, ProxySwitchError> ras_entries() {
    DWORD bytes = 0;
    DWORD count = 0;
    DWORD rc = RasEnumEntriesW(nullptr, nullptr, nullptr, &bytes, &count);
    if (rc == ERROR_SUCCESS || count == 0) return std::vector<std::wstring>{};
    if (rc != ERROR_BUFFER_TOO_SMALL)
        return fail(ProxySwitchError{static_cast<long>(rc), "cannot list dial-up entries"});
    // Rounds the byte count up to whole records, so the buffer is never smaller than the size that
    // was asked for.
    std::vector<RASENTRYNAMEW> entries((bytes + sizeof(RASENTRYNAMEW) - 1) / sizeof(RASENTRYNAMEW));
    // RAS reads the structure size from the first record to learn which layout the caller uses;
    // without it the second call fails.
    entries[0].dwSize = sizeof(RASENTRYNAMEW);
    rc = RasEnumEntriesW(nullptr, nullptr, entries.data(), &bytes, &count);
    if (rc != ERROR_SUCCESS) return fail(ProxySwitchError{static_cast<long>(rc), "cannot list dial-up entries"});
    std::vector<std::wstring> names;
    // Bounded by both numbers, so a count larger than the buffer cannot read past its end.
    for (DWORD i = 0; i < count && i < entries.size(); ++i) names.emplace_back(entries[i].szEntryName);
    return names;
}

class WinInetSwitcher final : public SystemProxySwitcher {
public:
    std::string describe() const override { return "WinINet per-connection settings"; }

    Status<ProxySwitchError> set(bool enabled, std::string_view host, std::uint16_t port,
                                 std::string_view bypass) override {
        const std::vector<PerConnOption> options = proxy_options(enabled, host, port, bypass);
        // The LAN goes first and the first failure ends the call; connections written before it
        // keep the new setting, as nothing is rolled back.
        if (auto lan = write_connection(nullptr, options); !lan.ok()) return lan;
        auto names = ras_entries();
        if (!names.ok()) return fail(std::move(names).error());
        for (const std::wstring& name : names.value()) {
            if (auto written = write_connection(&name, options); !written.ok()) return written;
        }
        return Unit{};
    }

    Result<ProxySetting, ProxySwitchError> current() override {
        INTERNET_PER_CONN_OPTIONW options[3] = {};
        options[0].dwOption = INTERNET_PER_CONN_FLAGS;
        options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
        options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
        INTERNET_PER_CONN_OPTION_LISTW request{};
        request.dwSize = sizeof request;
        request.pszConnection = nullptr;
        request.dwOptionCount = 3;
        request.pOptions = options;
        DWORD size = sizeof request;
        if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &request, &size)) {
            return fail(ProxySwitchError{static_cast<long>(GetLastError()), "system call failed"});
        }
        ProxySetting s;
        // The flags are a bit mask in which a direct connection can be set beside the proxy, so
        // the bit is tested rather than the whole value compared.
        s.enabled = (options[0].Value.dwValue & PROXY_TYPE_PROXY) != 0;
        std::string server;
        if (options[1].Value.pszValue != nullptr) {
            server = narrow(options[1].Value.pszValue);
            // WinINet allocates the returned strings and leaves them to the caller, hence the copy
            // first and the release after it.
            GlobalFree(options[1].Value.pszValue);
        }
        if (options[2].Value.pszValue != nullptr) {
            s.bypass = narrow(options[2].Value.pszValue);
            GlobalFree(options[2].Value.pszValue);
        }
        // Splitting at the last colon keeps a bracketed IPv6 host whole: "[::1]:7890" gives host
        // "[::1]" and port 7890.
        const auto colon = server.rfind(':');
        if (colon != std::string::npos) {
            s.host = server.substr(0, colon);
            unsigned port = 0;
            const char* begin = server.data() + colon + 1;
            const char* end = server.data() + server.size();
            auto [ptr, ec] = std::from_chars(begin, end, port);
            // The port is taken only when everything after the colon is a number up to 65535; for
            // "host:70000" or "host:80x" the field keeps its initial value.
            if (ec == std::errc() && ptr == end && port <= 65535) s.port = static_cast<std::uint16_t>(port);
        } else {
            s.host = server;
        }
        return s;
    }
};

}  // namespace

std::shared_ptr<SystemProxySwitcher> windows_proxy_switcher() {
    static std::shared_ptr<SystemProxySwitcher> switcher = std::make_shared<WinInetSwitcher>();
    return switcher;
}

}  // namespace tavrel::platform::win
