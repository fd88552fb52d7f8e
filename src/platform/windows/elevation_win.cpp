/*
 * Answers whether the process is elevated, and asks for consent, by running system programs and
 * reading their exit status.
 */
#include "platform/win_command_line.hpp"
#include "platform/windows/platform_win.hpp"

namespace tavrel::platform::win {
namespace {

class WindowsElevation final : public Elevation {
public:
    bool is_elevated() override {
        auto ran = run_system_program(L"net.exe", {L"session"});
        // "net session" succeeds only with administrator rights; failing to start it also counts
        // as not elevated.
        return ran.ok() && ran.value() == 0;
    }

    Result<int, std::string> request() override {
        auto ran = run_system_program(L"WindowsPowerShell\\v1.0\\powershell.exe", elevation_prompt_args());
        if (!ran.ok()) return fail(std::move(ran).error());
        // A nonzero status is still a successful Result, so callers must look at the number.
        return static_cast<int>(ran.value());
    }
};

}  // namespace

std::shared_ptr<Elevation> windows_elevation() {
    static std::shared_ptr<Elevation> elevation = std::make_shared<WindowsElevation>();
    return elevation;
}

}  // namespace tavrel::platform::win
