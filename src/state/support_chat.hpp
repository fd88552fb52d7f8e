#pragma once
// The support chat the remote configuration names, as the page's chat frame is answered from it
// (src/shell/chat_frame.hpp).
#include <optional>
#include <string>

namespace tavrel::config {
class StateFile;
}

namespace tavrel::state {

// The `crispId` of the remote configuration this run loaded (state.json's saved copy), if any.
std::optional<std::string> saved_chat_id(const config::StateFile& state);

}  // namespace tavrel::state
