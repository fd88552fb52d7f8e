// Stands in, in the Windows test program, for the programs the platform layer starts (the consent
// prompt, the file manager, the browser): writes the arguments the C runtime gave it, each ended
// by a zero character, to the file TAVREL_ARG_RECORD names (whole: written aside, then renamed)
// and exits with TAVREL_ARG_RECORD_EXIT, 0 when unset.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring environment(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    return n > 0 && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring target = environment(L"TAVREL_ARG_RECORD");
    if (target.empty()) return 120;
    std::wstring data;
    for (int i = 1; i < argc; ++i) {
        data += argv[i];
        data.push_back(L'\0');
    }
    const std::wstring aside = target + L".part";
    HANDLE file = CreateFileW(aside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 121;
    DWORD written = 0;
    const DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    const BOOL ok = WriteFile(file, data.data(), bytes, &written, nullptr);
    CloseHandle(file);
    if (!ok || written != bytes) return 122;
    if (!MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return 123;
    const std::wstring exit_code = environment(L"TAVREL_ARG_RECORD_EXIT");
    return exit_code.empty() ? 0 : static_cast<int>(std::wcstol(exit_code.c_str(), nullptr, 10));
}
