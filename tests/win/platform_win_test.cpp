// The Windows platform layer run for real, under Wine in a throwaway prefix (scripts/test-win):
// the command lines its children get, the Run value written through reg, the WinINet proxy switch
// read back, the consent prompt's arguments and exit status, and the folder and web-address
// openers. The programs it starts that would need a desktop or a person (PowerShell's prompt,
// explorer, the browser) are replaced by arg_recorder.exe, which writes down what it was given.
//
// It rewrites the prefix it runs in (System32, the registry, the proxy settings), so it refuses to
// run anywhere but under Wine.
#include "platform/windows/win_common.hpp"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <filesystem>
#include <optional>

#include "platform/child_process.hpp"
#include "platform/url_opener.hpp"
#include "platform/win_command_line.hpp"
#include "platform/windows/platform_win.hpp"
#include "win_command_line_cases.hpp"

namespace {

using namespace tavrel::platform;
using namespace tavrel::platform::win;
namespace cases = tavrel::platform::win::cases;

const wchar_t* const kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* const kRecorderName = L"tavrel_arg_recorder.exe";
const wchar_t* const kPromptProgram = L"WindowsPowerShell\\v1.0\\powershell.exe";

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring system32() {
    wchar_t buffer[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    return std::wstring(buffer, n);
}

std::wstring recorder_in_system32() { return system32() + L"\\" + kRecorderName; }

bool file_exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Where arg_recorder.exe writes what its next run was given, and the exit status it answers.
class ArgRecord {
public:
    ArgRecord() {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        path_ = std::wstring(temp) + L"tavrel-arg-record-" + std::to_wstring(GetCurrentProcessId());
        SetEnvironmentVariableW(L"TAVREL_ARG_RECORD", path_.c_str());
        exit_with(0);
        DeleteFileW(path_.c_str());
    }
    ~ArgRecord() {
        DeleteFileW(path_.c_str());
        SetEnvironmentVariableW(L"TAVREL_ARG_RECORD", nullptr);
        SetEnvironmentVariableW(L"TAVREL_ARG_RECORD_EXIT", nullptr);
    }
    ArgRecord(const ArgRecord&) = delete;
    ArgRecord& operator=(const ArgRecord&) = delete;

    void exit_with(int code) { SetEnvironmentVariableW(L"TAVREL_ARG_RECORD_EXIT", std::to_wstring(code).c_str()); }

    // The arguments of the recorder's run, waiting for it when it was started without being
    // waited for (the openers); nothing when it did not run within the time. The record is used up.
    std::optional<std::vector<std::wstring>> take(DWORD within_ms = 30000) {
        const ULONGLONG deadline = GetTickCount64() + within_ms;
        while (!file_exists(path_)) {
            if (GetTickCount64() > deadline) return std::nullopt;
            Sleep(20);
        }
        HANDLE file = CreateFileW(path_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return std::nullopt;
        std::wstring data(GetFileSize(file, nullptr) / sizeof(wchar_t), L'\0');
        DWORD read = 0;
        ReadFile(file, data.data(), static_cast<DWORD>(data.size() * sizeof(wchar_t)), &read, nullptr);
        CloseHandle(file);
        DeleteFileW(path_.c_str());
        std::vector<std::wstring> args;
        std::size_t start = 0;
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (data[i] != L'\0') continue;
            args.push_back(data.substr(start, i - start));
            start = i + 1;
        }
        return args;
    }

private:
    std::wstring path_;
};

// ---- command lines ---------------------------------------------------------------------------

TEST(WindowsCommandLine, TheSystemParserGivesEveryArgumentBack) {
    const std::wstring program = L"C:\\Program Files\\Tavrel\\tavrel.exe";
    for (const std::wstring& arg : cases::kQuotedArguments) {
        const std::wstring line = command_line(program, {arg, L"next"});
        int argc = 0;
        wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
        ASSERT_NE(argv, nullptr);
        const std::vector<std::wstring> back(argv, argv + argc);
        LocalFree(argv);
        EXPECT_EQ(back, (std::vector<std::wstring>{program, arg, L"next"})) << narrow(line);
    }
}

TEST(WindowsCommandLine, AChildProgramGetsEveryArgumentBack) {
    ArgRecord record;
    auto ran = run_system_program(kRecorderName, cases::kQuotedArguments);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran.value(), 0u);
    EXPECT_EQ(record.take(), cases::kQuotedArguments);

    record.exit_with(3);
    ran = run_system_program(kRecorderName, reg_add_args(cases::kRunValueData));
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran.value(), 3u);
    EXPECT_EQ(record.take(), reg_add_args(cases::kRunValueData));
}

TEST(WindowsCommandLine, AProgramThatIsNotThereIsTheSystemsError) {
    auto ran = run_system_program(L"tavrel_no_such_program.exe", {L"x"});
    ASSERT_FALSE(ran.ok());
    EXPECT_NE(ran.error().find("(os error 2)"), std::string::npos) << ran.error();
}

// ---- launch at sign-in -----------------------------------------------------------------------

std::optional<std::wstring> run_value() {
    wchar_t data[2048];
    DWORD bytes = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"Tavrel", RRF_RT_REG_SZ, nullptr, data, &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(data);
}

TEST(RunKeyEntry, RegWritesTheQuotedPathWithTheSwitchAndRemovesIt) {
    auto entry = windows_launch_entry();
    (void)entry->remove();
    auto exists = entry->exists();
    ASSERT_TRUE(exists.ok()) << exists.error().text;
    EXPECT_FALSE(exists.value());

    struct Case {
        std::wstring executable;
        std::wstring value;
    };
    const std::vector<Case> table = {
        {cases::kInstalledExecutable, cases::kRunValueData},
        {L"C:\\Users\\Zo\u00eb & Co\\\u4ee3\u7406\\tavrel.exe",
         L"\"C:\\Users\\Zo\u00eb & Co\\\u4ee3\u7406\\tavrel.exe\" --minimized"},
    };
    for (const Case& c : table) {
        auto added = entry->add(std::filesystem::path(c.executable), "--minimized");
        ASSERT_TRUE(added.ok()) << added.error().text;
        EXPECT_EQ(run_value(), c.value);
        exists = entry->exists();
        ASSERT_TRUE(exists.ok()) << exists.error().text;
        EXPECT_TRUE(exists.value());
    }

    auto removed = entry->remove();
    ASSERT_TRUE(removed.ok()) << removed.error().text;
    EXPECT_EQ(run_value(), std::nullopt);
    exists = entry->exists();
    ASSERT_TRUE(exists.ok()) << exists.error().text;
    EXPECT_FALSE(exists.value());

    // reg's own failure, not a start failure: the value is already gone.
    removed = entry->remove();
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().kind, LaunchEntryError::Kind::Refused);
}

// ---- system proxy ----------------------------------------------------------------------------

// Wine 8's WinINet takes the per-connection write but refuses the two notifications that follow
// it (INTERNET_OPTION_PROXY_SETTINGS_CHANGED and INTERNET_OPTION_REFRESH answer
// ERROR_INTERNET_INVALID_OPTION), so under Wine the switch is tested up to that call: the refusal
// must come back as the system's error, and the write before it is read back. The dial-up entries,
// written after the notifications, are not reached there.
void expect_switched(const tavrel::Status<ProxySwitchError>& switched) {
    if (!under_wine()) {
        EXPECT_TRUE(switched.ok()) << switched.error().text;
        return;
    }
    ASSERT_FALSE(switched.ok());
    EXPECT_EQ(switched.error().system_code, 12009L);  // ERROR_INTERNET_INVALID_OPTION
    EXPECT_EQ(switched.error().text, "system call failed");
}

TEST(WinInetProxySwitch, TheLanSettingIsWrittenReadBackTurnedOffAndRestored) {
    auto switcher = windows_proxy_switcher();

    expect_switched(switcher->set(true, "127.0.0.1", 7890, "localhost;127.*;<local>"));
    auto now = switcher->current();
    ASSERT_TRUE(now.ok()) << now.error().text;
    EXPECT_TRUE(now.value().enabled);
    EXPECT_EQ(now.value().host, "127.0.0.1");
    EXPECT_EQ(now.value().port, 7890);
    // Wine keeps no per-connection bypass text: it is read back only on Windows.
    if (!under_wine()) {
        EXPECT_EQ(now.value().bypass, "localhost;127.*;<local>");
    }

    // Off: direct, with the address left as it was.
    expect_switched(switcher->set(false, "", 0, ""));
    now = switcher->current();
    ASSERT_TRUE(now.ok()) << now.error().text;
    EXPECT_FALSE(now.value().enabled);
    EXPECT_EQ(now.value().host, "127.0.0.1");
    EXPECT_EQ(now.value().port, 7890);

    // The user's own proxy, as the exit cleanup puts it back.
    expect_switched(switcher->set(true, "proxy.corp.example", 3128, "*.corp.example;<local>"));
    now = switcher->current();
    ASSERT_TRUE(now.ok()) << now.error().text;
    EXPECT_TRUE(now.value().enabled);
    EXPECT_EQ(now.value().host, "proxy.corp.example");
    EXPECT_EQ(now.value().port, 3128);
    expect_switched(switcher->set(false, "", 0, ""));
}

// ---- elevation -------------------------------------------------------------------------------

// Wine's net.exe knows no "session" and answers 0 to any word, so is_elevated() says nothing
// about Wine and is not tested here.
TEST(ElevationPrompt, PowerShellGetsThePromptAndItsExitStatusIsTheAnswer) {
    const std::wstring prompt = system32() + L"\\" + kPromptProgram;
    ASSERT_TRUE(CopyFileW(recorder_in_system32().c_str(), prompt.c_str(), FALSE));
    ArgRecord record;
    auto answered = windows_elevation()->request();
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(answered.value(), 0);
    EXPECT_EQ(record.take(), elevation_prompt_args());

    record.exit_with(1);  // the user said no
    answered = windows_elevation()->request();
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(answered.value(), 1);

    ASSERT_TRUE(DeleteFileW(prompt.c_str()));
    answered = windows_elevation()->request();
    ASSERT_FALSE(answered.ok());
    EXPECT_NE(answered.error().find("(os error"), std::string::npos) << answered.error();
}

// ---- openers ---------------------------------------------------------------------------------

// The real explorer is not started: under Wine it needs a display and stays open. The opener is
// run with the recorder in its place, and the program it is given by default is checked to be the
// Windows folder's explorer.
TEST(FolderOpener, TheFileManagerGetsTheFolderAsItsOneArgument) {
    const std::wstring explorer = explorer_path();
    EXPECT_TRUE(explorer.ends_with(L"\\explorer.exe")) << narrow(explorer);
    EXPECT_TRUE(file_exists(explorer)) << narrow(explorer);

    ArgRecord record;
    auto opener = program_folder_opener(recorder_in_system32());
    const std::vector<std::wstring> folders = {
        L"C:\\users\\Zo\u00eb\\AppData\\Roaming\\com.tavrel.app",
        L"C:\\Program Files\\Tavrel Data\\logs\\",
        L"C:\\nowhere\\that does not exist",
    };
    for (const std::wstring& folder : folders) {
        auto opened = opener->open(std::filesystem::path(folder));
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ(record.take(), std::vector<std::wstring>{folder});
    }

    auto missing = program_folder_opener(system32() + L"\\tavrel_no_such_explorer.exe")->open(L"C:\\");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

// The shell opens a web address with the program registered for its scheme; here the recorder is
// registered for https (in the classes root: Wine's shell does not read the user's own classes).
TEST(UrlOpener, TheShellHandsTheAddressUnchangedToTheSchemesProgram) {
    const std::wstring command = L"\"" + recorder_in_system32() + L"\" \"%1\"";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, L"https\\shell\\open\\command", nullptr, REG_SZ, command.c_str(),
                              static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    ArgRecord record;
    const std::string url = "https://shop.example.com/pay?order=42&sum=9.90&note=%E4%BB%A3#done";
    auto opened = system_url_opener()->open(url);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(record.take(), std::vector<std::wstring>{widen(url)});

    // No program for the scheme: the shell's own number (31, no association, on Windows).
    auto refused = system_url_opener()->open_numbered("tavrel-no-such-scheme://x");
    ASSERT_FALSE(refused.ok());
    EXPECT_GT(refused.error(), 0);
    EXPECT_LE(refused.error(), 32);
    auto text = system_url_opener()->open("tavrel-no-such-scheme://x");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "ShellExecute error code " + std::to_string(refused.error()));
}

// ---- the program itself ----------------------------------------------------------------------

TEST(CurrentExecutable, IsThisTestProgram) {
    auto exe = current_exe();
    ASSERT_TRUE(exe.ok()) << exe.error();
    EXPECT_EQ(exe.value().filename(), L"platform_win_test.exe");
}

// Puts the recorder where run_system_program looks for its programs.
bool stage_recorder() {
    auto exe = current_exe();
    if (!exe.ok()) return false;
    const std::wstring source = (exe.value().parent_path() / L"arg_recorder.exe").wstring();
    return CopyFileW(source.c_str(), recorder_in_system32().c_str(), FALSE) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!under_wine()) {
        std::fprintf(stderr, "platform_win_test rewrites System32 and the registry: it runs only under Wine.\n");
        return 2;
    }
    if (!stage_recorder()) {
        std::fprintf(stderr, "platform_win_test: cannot copy arg_recorder.exe into System32\n");
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
