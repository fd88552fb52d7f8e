#pragma once
// Calling a command through a dispatcher and waiting for its one answer, as benchmarks drive the
// native half in-process.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"

namespace tavrel::testing {

// The answer's JSON text, "!" in front when rejected ("!not handled" for a name nothing handles).
inline std::string call_and_wait(commands::Dispatcher& d, const std::string& name,
                                 const std::shared_ptr<state::AppState>& st,
                                 nlohmann::json args = nlohmann::json::object()) {
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    std::string answer;
    commands::Call c{name, std::move(args),
                     [&](bool ok, std::string text) {
                         std::lock_guard lock(m);
                         answer = (ok ? "" : "!") + text;
                         answered = true;
                         cv.notify_one();
                     },
                     st};
    if (!d.invoke_handler(c)) return "!not handled";
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return answered; });
    return answer;
}

}  // namespace tavrel::testing
