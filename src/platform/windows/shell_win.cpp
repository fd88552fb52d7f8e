// The executable's own path, the shell's open operation for web addresses and the file manager for
// folders.
#include "platform/windows/win_common.hpp"

#include <shellapi.h>

#include <cstdint>

#include "platform/child_process.hpp"
#include "platform/folder_opener.hpp"
#include "platform/url_opener.hpp"
#include "platform/win_command_line.hpp"
#include "platform/windows/platform_win.hpp"

namespace tavrel::platform {

// Asks with a growing buffer, since the system call cuts a long path short instead of telling the
// length it needs.
Result<std::filesystem::path, std::string> current_exe() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return fail(win::system_error_text(GetLastError()));
        // The returned length leaves out the terminator, so a value below the buffer size proves
        // the path fitted; a truncated one returns the full buffer size.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        // Doubling from 260 runs 520, 1040 and on to 33280; that last size is still tried, and
        // only then does the loop give up.
        if (buffer.size() >= 32768) return fail(std::string("executable path too long"));
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

class ShellOpener final : public UrlOpener {
public:
    Status<std::string> open(std::string_view url) override {
        auto r = open_numbered(url);
        if (!r.ok()) return fail("ShellExecute error code " + std::to_string(r.error()));
        return Unit{};
    }

    // Hands the address to the shell's "open" verb, which picks the program registered for it;
    // open wraps this method and turns the number into text.
    Result<Unit, long> open_numbered(std::string_view url) override {
        const std::wstring target = win::widen(url);
        HINSTANCE h = ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        // The returned handle is really a status number: above 32 means success, and lower values
        // are error codes, so 2 becomes "ShellExecute error code 2".
        const auto code = reinterpret_cast<std::intptr_t>(h);
        if (code > 32) return Unit{};
        return fail(static_cast<long>(code));
    }
};

// The file manager is not waited for: it may stay open for as long as the user keeps the folder.
class ProgramFolderOpener final : public FolderOpener {
public:
    explicit ProgramFolderOpener(std::wstring program) : program_(std::move(program)) {}

    Status<std::string> open(const std::filesystem::path& folder) override {
        return win::start_program(program_, {folder.wstring()});
    }

private:
    std::wstring program_;
};

}  // namespace

std::shared_ptr<FolderOpener> win::program_folder_opener(std::wstring program) {
    return std::make_shared<ProgramFolderOpener>(std::move(program));
}

std::shared_ptr<FolderOpener> system_folder_opener() {
    // The static is initialized once, even with concurrent first callers, so the file manager's
    // path is looked up a single time.
    static std::shared_ptr<FolderOpener> opener = win::program_folder_opener(win::explorer_path());
    return opener;
}

std::shared_ptr<UrlOpener> system_url_opener() {
    static std::shared_ptr<UrlOpener> opener = std::make_shared<ShellOpener>();
    return opener;
}

}  // namespace tavrel::platform
