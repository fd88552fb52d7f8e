#include "shell/shell.hpp"

#include <fmt/format.h>

#include "platform/dirs.hpp"
#include "utils/text.hpp"

namespace tavrel::shell {

constinit AppHandleCell APP_HANDLE;

bool AppHandleCell::set(AppHandle handle) {
    // The handle is deliberately never freed: it lives as long as the process, so readers on pool
    // threads stay safe while static objects are torn down at exit.
    auto* fresh = new AppHandle(std::move(handle));
    const AppHandle* expected = nullptr;
    if (cell_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        platform::note_app_handle_set(true);
        return true;
    }
    delete fresh;
    return false;
}

std::optional<AppHandle> AppHandleCell::get() const {
    const AppHandle* h = cell_.load(std::memory_order_acquire);
    if (h == nullptr) return std::nullopt;
    return *h;
}

void AppHandleCell::reset_for_testing() {
    // Leaked on purpose: a reader may still be copying the old handle.
    cell_.store(nullptr, std::memory_order_release);
    platform::note_app_handle_set(false);
}

std::string command_not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", utils::clip_text(name));
}

}  // namespace tavrel::shell
