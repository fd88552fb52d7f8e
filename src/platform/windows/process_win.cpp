/*
 * Starts child processes and turns system error numbers into text. run_system_program blocks until
 * the child ends and returns its exit status, whereas start_program lets go of the child at once.
 * Both build their command line with command_line and also pass the program's path separately, so
 * Windows does not have to search for it.
 */
#include "platform/windows/win_common.hpp"

#include "platform/win_command_line.hpp"
#include "platform/windows/platform_win.hpp"

namespace tavrel::platform::win {
namespace {

struct Handle {
    HANDLE h = nullptr;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        // Both values mean "no handle": CreateFileW fails with INVALID_HANDLE_VALUE, while other
        // calls use null.
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

std::wstring system_folder() {
    wchar_t buf[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    // On success the count leaves out the terminating NUL; a buffer that is too small yields the
    // size needed instead, hence the test against MAX_PATH.
    if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32";
    return std::wstring(buf, n);
}

std::wstring windows_folder() {
    wchar_t buf[MAX_PATH];
    const UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return L"C:\\Windows";
    return std::wstring(buf, n);
}

}  // namespace

std::string system_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, which
    // is why a pointer to the pointer is cast; LocalFree must release it. IGNORE_INSERTS leaves
    // placeholders such as %1 unexpanded, as no arguments are supplied.
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "system error " + std::to_string(code);
    return text + " (os error " + std::to_string(code) + ")";
}

Result<unsigned long, std::string> run_system_program(const std::wstring& program,
                                                      const std::vector<std::wstring>& args) {
    const std::wstring path = system_folder() + L"\\" + program;
    // Not const, because CreateProcessW may write into the command line buffer.
    std::wstring line = command_line(path, args);

    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    // The child can use NUL for its standard streams only if this handle is inheritable and
    // CreateProcessW is told to inherit handles.
    inherit.bInheritHandle = TRUE;
    Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));
    if (nul.h == INVALID_HANDLE_VALUE) return fail(system_error_text(GetLastError()));

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul.h;
    si.hStdOutput = nul.h;
    si.hStdError = nul.h;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi)) {
        return fail(system_error_text(GetLastError()));
    }
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    // There is no time limit, so the calling thread is held for as long as the program runs,
    // including while a consent prompt is open.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    if (!GetExitCodeProcess(pi.hProcess, &code)) return fail(system_error_text(GetLastError()));
    return static_cast<unsigned long>(code);
}

Status<std::string> start_program(const std::wstring& program, const std::vector<std::wstring>& args) {
    std::wstring line = command_line(program, args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return fail(system_error_text(GetLastError()));
    }
    // Closing these handles does not end the child; it only gives up this process's references to
    // it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return Unit{};
}

std::wstring explorer_path() { return windows_folder() + L"\\explorer.exe"; }

}  // namespace tavrel::platform::win
