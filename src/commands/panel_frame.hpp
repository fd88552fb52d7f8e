#pragma once
// What every account, shop and subscription command shares: the saved sign-in and a panel client
// read afresh per call, exceptions turned into the command's failure text, detached tasks that
// never let an exception out, and the answer helpers.
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/panel_state.hpp"
#include "api/v2board.hpp"
#include "auth/credentials.hpp"
#include "commands/registry.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace tavrel::commands {

// The saved sign-in and a client for one account request.
struct AccountCall {
    auth::AuthCredentials creds;
    api::PanelClient client;
};

// "未登录" without a saved sign-in (or with one whose auth_data cannot be sent as a header), the
// credentials error's display text, or "E_API_NOT_INIT" (no address on `panel`). No request is made.
Result<AccountCall, std::string> account_call(const api::PanelState& panel,
                                              std::chrono::seconds timeout = std::chrono::seconds(15));

// Runs `body`, turning an escaping exception into the failure text (a Result<_, std::string>).
template <class F>
auto guarded_call(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    } catch (...) {
        return fail(std::string("unknown error"));
    }
}

// The same for a handler that builds its answer itself.
template <class F>
Answer guarded_answer(F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return fail(Rejection::own_text(e.what()));
    } catch (...) {
        return fail(Rejection::own_text("unknown error"));
    }
}

// Starts `task` on the runtime's network pool without waiting; an exception is logged under `what`, never
// passed on.
void spawn_detached(std::string_view what, std::function<void()> task);

// A record (or list) as the page's JSON answer. The account commands' failures are texts made
// where they happen (or the CommandError JSON text of a panel request): they go to the page as
// they stand, whatever form the command declares.
template <class T>
Answer answer_record(Result<T, std::string> r) {
    if (!r.ok()) return fail(Rejection::own_text(std::move(r).error()));
    return utils::json::to_ordered_json(r.value());
}

inline Answer answer_unit(Result<Unit, std::string> r) {
    if (!r.ok()) return fail(Rejection::own_text(std::move(r).error()));
    return nlohmann::ordered_json(nullptr);
}

// A log line's view of a reply body: compact JSON cut to a few hundred bytes.
std::string clipped_body(const nlohmann::ordered_json& body);

}  // namespace tavrel::commands
