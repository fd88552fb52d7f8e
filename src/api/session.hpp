#pragma once
// The session-expiry steps, run when the panel rejects the saved sign-in (E4005: a 401, or the
// real panel's 403 "未登录或登陆已过期"): log "[Auth] Token expired, clearing cache and stopping
// refresh task", empty the response cache (which also keeps running refreshes from refilling it),
// stop the periodic account refresh, and emit "session_expired" {"reason": "token_expired"} when
// the application handle in `app` (the context's cell) is set. The credentials file and the panel address are left alone.
#include <string>
#include <string_view>

#include "error.hpp"
#include "shell/shell.hpp"
#include "utils/log_targets.hpp"
#include "utils/result.hpp"

namespace tavrel::api {

inline constexpr std::string_view kAuthCommandsTarget = utils::log_target::kCommandsAuth;

void expire_session(const shell::SharedAppHandle& app);

// The value unchanged, or the CommandError JSON text of the error, after the expiry steps when the
// error is E4005.
template <class T>
Result<T, std::string> handle_token_expired(const shell::SharedAppHandle& app, AppResult<T> result) {
    if (result.ok()) return std::move(result).value();
    if (result.error().kind() == AppError::Kind::SessionExpired) expire_session(app);
    return fail(serialize_command_error(std::move(result).error()));
}

}  // namespace tavrel::api
