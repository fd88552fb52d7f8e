// The pure parts of the Windows platform layer: command-line quoting, the option sets of the
// per-connection proxy writes and the argument vectors of the programs it runs.
#include <gtest/gtest.h>

#include "platform/win_command_line.hpp"
#include "win_command_line_cases.hpp"

namespace {

using namespace tavrel::platform::win;

// The Microsoft C runtime's splitting rules (CommandLineToArgvW for arguments after the program),
// to check that quoting gives every argument back unchanged.
std::vector<std::wstring> split_like_crt(std::wstring_view line) {
    std::vector<std::wstring> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
        // Blanks at the end of the line must not produce an extra empty argument. A real empty
        // argument is written as two quotes, which are not blanks, so it gets past this check and
        // is pushed as an empty string.
        if (i >= line.size()) break;
        std::wstring arg;
        bool quoted = false;
        // A blank ends the argument only outside quotes.
        while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
            // Backslashes are counted before anything is written, because their meaning depends on
            // whether a quote follows the run.
            std::size_t slashes = 0;
            while (i < line.size() && line[i] == L'\\') {
                ++slashes;
                ++i;
            }
            if (i < line.size() && line[i] == L'"') {
                // Before a quote, each pair of backslashes stands for one. Three backslashes and a
                // quote give one backslash and a literal quote; two and a quote give one
                // backslash, and the quote then opens or closes a quoted part.
                arg.append(slashes / 2, L'\\');
                if (slashes % 2 == 1) {
                    arg.push_back(L'"');
                } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                    // Inside quotes, two quotes in a row stand for one literal quote and the
                    // quoted part goes on. The extra step skips the first of the pair, the shared
                    // one below the second.
                    arg.push_back(L'"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                // Without a quote after them, backslashes are ordinary characters, as in C:\dir.
                arg.append(slashes, L'\\');
                // The run may have ended at the end of the line or at a blank outside quotes.
                // Neither belongs to the argument, so the test is repeated before a character is
                // taken.
                if (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) arg.push_back(line[i++]);
            }
        }
        out.push_back(arg);
    }
    return out;
}

TEST(WindowsCommandLine, EveryArgumentComesBackUnchanged) {
    for (const auto& a : cases::kQuotedArguments) {
        const std::wstring line = quote_argument(a);
        const auto back = split_like_crt(line);
        // The count is fatal because back[0] is read next. It also catches an argument that
        // quoting let fall apart at a blank, or an empty one that vanished.
        ASSERT_EQ(back.size(), 1u) << narrow(a);
        EXPECT_EQ(back[0], a) << narrow(line);
    }
    const std::wstring whole = command_line(L"C:\\Windows\\System32\\reg.exe", reg_add_args(cases::kRunValueData));
    EXPECT_TRUE(whole.starts_with(L"\"C:\\Windows\\System32\\reg.exe\" add "));
    // The splitter follows the rules for arguments after the program, so the quoted program path
    // is cut off first. Adding 1 skips the blank in front of "add".
    auto parts = split_like_crt(whole.substr(whole.find(L" add ") + 1));
    EXPECT_EQ(parts, reg_add_args(cases::kRunValueData));
}

// The /f switch keeps reg.exe from asking before it overwrites or deletes a value. The query
// changes nothing and has no such switch.
TEST(WindowsCommandLine, ProgramArgumentsAreThoseOfTheRunKeyAndThePrompt) {
    const std::wstring key = L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    EXPECT_EQ(reg_query_args(), (std::vector<std::wstring>{L"query", key, L"/v", L"Tavrel"}));
    EXPECT_EQ(reg_delete_args(), (std::vector<std::wstring>{L"delete", key, L"/v", L"Tavrel", L"/f"}));
    EXPECT_EQ(reg_add_args(L"d"),
              (std::vector<std::wstring>{L"add", key, L"/v", L"Tavrel", L"/t", L"REG_SZ", L"/d", L"d", L"/f"}));
    EXPECT_EQ(elevation_prompt_args().size(), 4u);
    EXPECT_EQ(run_value_data(cases::kInstalledExecutable, L"--minimized"), cases::kRunValueData);
}

TEST(WindowsCommandLine, ProxyOptionSetsDifferForOnAndOff) {
    // Switching on keeps the direct flag next to the proxy flag and passes server and bypass list
    // as separate options. Switching off sends the flags alone, with the direct bit and no server.
    const auto on = proxy_options(true, "127.0.0.1", 7890, "localhost;<local>");
    ASSERT_EQ(on.size(), 3u);
    EXPECT_EQ(on[0], (PerConnOption{kPerConnFlags, kProxyTypeDirect | kProxyTypeProxy, {}}));
    EXPECT_EQ(on[1], (PerConnOption{kPerConnProxyServer, 0, L"127.0.0.1:7890"}));
    EXPECT_EQ(on[2], (PerConnOption{kPerConnProxyBypass, 0, L"localhost;<local>"}));
    EXPECT_EQ(proxy_options(false, "", 0, ""), (std::vector<PerConnOption>{{kPerConnFlags, kProxyTypeDirect, {}}}));
}

TEST(WindowsCommandLine, TextConvertsBetweenUtf8AndUtf16) {
    // The rocket, U+1F680, lies outside the basic plane: four bytes in UTF-8 and a surrogate pair
    // in UTF-16. The empty string has to survive the trip as well.
    for (std::string s : {std::string("plain"), std::string("代理 \xF0\x9F\x9A\x80"), std::string()}) {
        EXPECT_EQ(narrow(widen(s)), s);
    }
    // 0xFF cannot occur in UTF-8, so it becomes one U+FFFD while its neighbours are kept. The
    // literals are split because a hex escape would otherwise swallow the "b" as another digit.
    EXPECT_EQ(widen("a\xFF"
                    "b"),
              std::wstring(L"a\xFFFD"
                           L"b"));
}

}  // namespace

#include "platform/launch_entry.hpp"

namespace {

TEST(AutostartEntry, ExecQuotesThePathAsTheDesktopEntryRulesAsk) {
    EXPECT_EQ(tavrel::platform::autostart_desktop_file("/opt/My Apps/tavrel", "--minimized"),
              "[Desktop Entry]\nType=Application\nName=Tavrel\nExec=\"/opt/My Apps/tavrel\" --minimized\n"
              "X-GNOME-Autostart-enabled=true\n");
    // Two layers of escaping apply. Quoting puts a backslash before the quote, the dollar sign and
    // the backslash, then the file's string rules double each backslash. So a quote ends up behind
    // two backslashes, and one backslash becomes four. With no option, the line ends right after
    // the closing quote.
    const std::string odd = tavrel::platform::autostart_desktop_file("/a\"b$c\\d", "");
    EXPECT_NE(odd.find("Exec=\"/a\\\\\"b\\\\$c\\\\\\\\d\"\n"), std::string::npos) << odd;
}

}  // namespace
