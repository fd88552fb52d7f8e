#include "api/session.hpp"

#include <nlohmann/json.hpp>

#include "api/panel_state.hpp"
#include "shell/shell.hpp"
#include "utils/logger.hpp"

namespace tavrel::api {

void expire_session(PanelState& panel) {
    TLOG_WARN(kAuthCommandsTarget, "[Auth] Token expired, clearing cache and stopping refresh task");
    panel.cache().clear();
    panel.user_refresh().stop();
    if (auto handle = panel.app_handle()) {
        (void)handle->emit("session_expired", nlohmann::ordered_json{{"reason", "token_expired"}});
    }
}

}  // namespace tavrel::api
