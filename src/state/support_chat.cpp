/*
 * Takes the chat id from the saved remote configuration, giving nothing when that text is absent,
 * empty or fails to parse.
 */
#include "state/support_chat.hpp"

#include "api/oss.hpp"
#include "config/state_file.hpp"

namespace tavrel::state {

std::optional<std::string> saved_chat_id(const config::StateFile& state) {
    auto text = state.get_metadata("oss_config");
    if (!text || text->empty()) return std::nullopt;
    auto config = api::read_oss_config(*text);
    if (!config.ok()) return std::nullopt;
    return config.value().crisp_id;
}

}  // namespace tavrel::state
