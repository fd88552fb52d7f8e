/*
 * Keeps the per-user start-at-logon entry by running reg.exe for each operation, holding no state
 * of its own. A program that could not be started is reported as CannotStart, while a nonzero exit
 * from add or remove is Refused.
 */
#include "platform/win_command_line.hpp"
#include "platform/windows/platform_win.hpp"

namespace tavrel::platform::win {
namespace {

class RunKeyEntry final : public LaunchEntry {
public:
    Result<bool, LaunchEntryError> exists() override {
        auto ran = run_system_program(L"reg.exe", reg_query_args());
        if (!ran.ok()) return fail(LaunchEntryError{LaunchEntryError::Kind::CannotStart, ran.error()});
        // Any nonzero exit reads as "no entry", whether the value is absent or reg failed
        // otherwise.
        return ran.value() == 0;
    }

    Status<LaunchEntryError> add(const std::filesystem::path& executable, std::string_view args) override {
        // The quotes placed around the path here belong to the stored value; command_line escapes
        // them later so that reg receives them intact.
        const std::wstring data = run_value_data(executable.wstring(), widen(args));
        auto ran = run_system_program(L"reg.exe", reg_add_args(data));
        if (!ran.ok()) return fail(LaunchEntryError{LaunchEntryError::Kind::CannotStart, ran.error()});
        if (ran.value() != 0) return fail(LaunchEntryError{LaunchEntryError::Kind::Refused, "reg add failed"});
        return Unit{};
    }

    Status<LaunchEntryError> remove() override {
        auto ran = run_system_program(L"reg.exe", reg_delete_args());
        if (!ran.ok()) return fail(LaunchEntryError{LaunchEntryError::Kind::CannotStart, ran.error()});
        // reg also fails when the value does not exist, so removing an absent entry gives Refused.
        if (ran.value() != 0) return fail(LaunchEntryError{LaunchEntryError::Kind::Refused, "reg delete failed"});
        return Unit{};
    }
};

}  // namespace

std::shared_ptr<LaunchEntry> windows_launch_entry() {
    static std::shared_ptr<LaunchEntry> entry = std::make_shared<RunKeyEntry>();
    return entry;
}

}  // namespace tavrel::platform::win
