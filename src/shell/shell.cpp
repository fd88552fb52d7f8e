/*
 * Holds the handle as a heap copy behind one atomic pointer, written at most once, and words the
 * rejection of unknown calls.
 */
#include "shell/shell.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"

namespace tavrel::shell {

bool AppHandleCell::set(AppHandle handle) {
    auto* fresh = new AppHandle(std::move(handle));
    const AppHandle* expected = nullptr;
    // The exchange succeeds only while the cell is null; a losing caller deletes its own copy,
    // which no reader has seen.
    if (cell_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
    delete fresh;
    return false;
}

std::optional<AppHandle> AppHandleCell::get() const {
    const AppHandle* h = cell_.load(std::memory_order_acquire);
    if (h == nullptr) return std::nullopt;
    return *h;
}

// Nobody reads a cell that is going: its readers hold it shared.
AppHandleCell::~AppHandleCell() { delete cell_.exchange(nullptr, std::memory_order_acq_rel); }

std::string command_not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", utils::clip_text(name));
}

}  // namespace tavrel::shell
