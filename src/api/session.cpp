/*
 * Ends a rejected session in a fixed order: cached replies and the refresh go first, then
 * listeners are told; without a handle only the event is skipped.
 */
#include "api/session.hpp"

#include <nlohmann/json.hpp>

#include "api/cache.hpp"
#include "shell/shell.hpp"
#include "utils/logger.hpp"

namespace tavrel::api {

void expire_session(const shell::SharedAppHandle& app) {
    TLOG_WARN(kAuthCommandsTarget, "[Auth] Token expired, clearing cache and stopping refresh task");
    cache_clear();
    stop_user_refresh();
    if (auto handle = app ? app->get() : std::nullopt) {
        (void)handle->emit("session_expired", nlohmann::ordered_json{{"reason", "token_expired"}});
    }
}

}  // namespace tavrel::api
