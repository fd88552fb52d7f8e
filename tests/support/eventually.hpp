#pragma once
// Waiting on something another process does (a child's reply, a file, an event on the stream):
// polls every 10 ms until the condition holds or the limit passes. Only for real processes; code
// in this process is driven by an injected clock instead.
#include <chrono>
#include <thread>

namespace tavrel::testing {

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace tavrel::testing
