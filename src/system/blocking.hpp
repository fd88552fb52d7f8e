#pragma once
// Runs a blocking step of the system integration on the shared blocking pool and awaits it; a
// step that dies with an exception (or is dropped at shutdown) becomes the runtime error
// "Task join error: <what>".
#include <exception>
#include <future>
#include <string>

#include "error.hpp"
#include "utils/runtime.hpp"

namespace tavrel::system {

template <class F>
auto await_blocking(F&& f) -> decltype(f()) {
    try {
        return utils::run_blocking(std::forward<F>(f));
    } catch (const std::exception& e) {
        return fail(AppError::runtime(std::string("Task join error: ") + e.what()));
    } catch (...) {
        return fail(AppError::runtime("Task join error: unknown failure"));
    }
}

}  // namespace tavrel::system
