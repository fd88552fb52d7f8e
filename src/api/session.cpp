#include "api/session.hpp"

#include <nlohmann/json.hpp>

#include "api/cache.hpp"
#include "shell/shell.hpp"
#include "utils/logger.hpp"

namespace tavrel::api {

void expire_session() {
    TLOG_WARN(kAuthCommandsTarget, "[Auth] Token expired, clearing cache and stopping refresh task");
    cache_clear();
    stop_user_refresh();
    if (auto handle = shell::APP_HANDLE.get()) {
        (void)handle->emit("session_expired", nlohmann::ordered_json{{"reason", "token_expired"}});
    }
}

}  // namespace tavrel::api
