#include "state/app_state.hpp"

#include "browser/session.hpp"

namespace tavrel::state {

std::shared_ptr<AppState> make_app_state() {
    auto state = std::make_shared<AppState>();
    state->browser_sessions.set(std::make_shared<browser::BrowserSessionManager>());
    return state;
}

}  // namespace tavrel::state
