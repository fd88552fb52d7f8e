/*
 * Builds the strings and option lists that the Windows code passes on, without calling the system
 * itself. Arguments stay separate, unquoted strings until command_line joins them, which is the
 * one place quote_argument is applied; quoting earlier would escape them twice. Text crosses
 * between UTF-8 and UTF-16 through widen and narrow, which replace bad input instead of failing.
 * The reg argument lists share one key and value name, so query, add and delete act on the same
 * entry.
 */
#include "platform/win_command_line.hpp"

#include "utils/utf8.hpp"

namespace tavrel::platform::win {

std::wstring quote_argument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
    std::wstring out = L"\"";
    // Backslashes are held back until the next character shows whether they need doubling, since
    // they are literal unless a quote follows.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Doubled for the run itself, plus one to escape the quote: a\"b has a run of 1, so 3
            // backslashes are written before the quote.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
    // The program part is read up to the next quote, without escapes: a quote inside it cannot be
    // expressed, and a path never holds one.
    std::wstring out = L"\"";
    out += program;
    out += L"\"";
    for (const auto& a : args) {
        out += L' ';
        out += quote_argument(a);
    }
    return out;
}

std::wstring widen(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char c = byte(i);
        // Stays U+FFFD with a length of 1 when no branch matches, so a broken sequence costs one
        // byte and decoding resumes at the next: E2 82 41 gives two U+FFFD and then "A".
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
            cp = ((c & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
            cp = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
            // Overlong forms and encoded surrogates have the right shape but no valid value; all
            // three bytes become a single U+FFFD.
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            cp = ((c & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
                 (byte(i + 3) & 0x3Fu);
            if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
            len = 4;
        }
        i += len;
        if (cp >= 0x10000) {
            // UTF-16 needs a surrogate pair here: U+1F600 leaves 0xF600, which splits into 0xD83D
            // and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
    }
    return out;
}

std::string narrow(std::wstring_view w) {
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        // Keeps 16 bits so that units are treated alike where wchar_t is 32 bits wide.
        std::uint32_t cp = static_cast<std::uint32_t>(w[i]) & 0xFFFFu;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size()) {
            const std::uint32_t lo = static_cast<std::uint32_t>(w[i + 1]) & 0xFFFFu;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            } else {
                // Only the high surrogate is replaced; `i` is not advanced, so the following unit
                // is decoded by itself.
                cp = 0xFFFD;
            }
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        utils::append_utf8(out, cp);
    }
    return out;
}

std::vector<PerConnOption> proxy_options(bool enabled, std::string_view host, std::uint16_t port,
                                         std::string_view bypass) {
    if (!enabled) return {PerConnOption{kPerConnFlags, kProxyTypeDirect, {}}};
    std::wstring server = widen(host);
    server += L':';
    server += std::to_wstring(port);
    return {
        PerConnOption{kPerConnFlags, kProxyTypeDirect | kProxyTypeProxy, {}},
        PerConnOption{kPerConnProxyServer, 0, std::move(server)},
        PerConnOption{kPerConnProxyBypass, 0, widen(bypass)},
    };
}

namespace {
constexpr const wchar_t* kRunKey = L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"Tavrel";
}  // namespace

std::vector<std::wstring> reg_query_args() { return {L"query", kRunKey, L"/v", kRunValue}; }

std::vector<std::wstring> reg_add_args(std::wstring_view value_data) {
    // /f overwrites an existing value without asking; the question would have nobody to answer it.
    return {L"add", kRunKey, L"/v", kRunValue, L"/t", L"REG_SZ", L"/d", std::wstring(value_data), L"/f"};
}

std::vector<std::wstring> reg_delete_args() { return {L"delete", kRunKey, L"/v", kRunValue, L"/f"}; }

std::vector<std::wstring> elevation_prompt_args() {
    // -Wait keeps PowerShell running until the elevated cmd has ended, so waiting for PowerShell
    // covers the prompt too.
    return {L"-WindowStyle", L"Hidden", L"-Command",
            L"Start-Process -Verb RunAs -FilePath 'cmd' -ArgumentList '/c echo elevated' -Wait -WindowStyle Hidden"};
}

// `args` is appended as it stands, so any quoting inside it is the caller's job.
std::wstring run_value_data(std::wstring_view executable, std::wstring_view args) {
    std::wstring out = L"\"";
    out += executable;
    out += L"\"";
    if (!args.empty()) {
        out += L' ';
        out += args;
    }
    return out;
}

}  // namespace tavrel::platform::win
