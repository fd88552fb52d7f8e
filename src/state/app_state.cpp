#include "state/app_state.hpp"

namespace tavrel::state {

std::shared_ptr<AppState> make_app_state() { return std::make_shared<AppState>(); }

}  // namespace tavrel::state
