/*
 * Serves the panel's lists and invite data to the page, with a shared cache in front of the
 * network. Most reads go through cache_first: a fresh entry is answered at once, a stale one is
 * answered while a detached task renews it, and a missing one is fetched while the caller waits.
 * Notices have their own path without the background renewal. Fetches made while the caller waits
 * read the cache generation first and hand it to store, so a reply that was under way when the
 * cache was emptied is not put back. Creating an invite code drops the cached invite data.
 */
#include "commands/panel_lists.hpp"

#include <functional>

#include <fmt/format.h>

#include "api/panel_state.hpp"
#include "api/session.hpp"
#include "api/v2board.hpp"
#include "commands/declare.hpp"
#include "commands/panel_frame.hpp"
#include "commands/registry.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::commands {

namespace {

using nlohmann::ordered_json;
namespace json = utils::json;
constexpr std::string_view kTarget = utils::log_target::kCommandsAuth;

// A plain function pointer, so a detached refresh can copy it and depends on nothing in the
// caller's frame.
template <class T>
using Fetch = Result<T, std::string> (*)(api::PanelState&);

// Stores a fetched value unless the cache was emptied since `generation`.
template <class T>
bool store(api::PanelState& panel, const api::CacheKey& key, const T& value, std::uint64_t generation) {
    // The value is kept as JSON text. If generation 4 was read before the request and the cache is
    // emptied during the wait, the write still carries 4 and is turned away. Callers here ignore
    // the result: the fetched value is answered even when it was not stored.
    return panel.cache().set_text(key, json::write_text(value), generation);
}

// The background refresh of one stale key: at most one per key; a failure is silent and keeps the
// stale entry; a stored result is announced to the page.
template <class T>
void start_refresh(api::PanelState& panel, const api::CacheKey& key, Fetch<T> fetch) {
    // The task outlives this call, so it holds the panel through a shared pointer and copies key
    // and fetch. A captured reference could dangle by the time the task runs.
    spawn_detached(fmt::format("Refresh of {}", key.log_form()), [panel = panel.shared_from_this(), key, fetch] {
        // Taken inside the task and before the request: several reads of one stale key may each
        // start a task, but while one holds the slot the others end here without asking the panel.
        auto slot = api::RefreshSlot::begin(key, panel->cache());
        if (!slot) return;
        auto fetched = fetch(*panel);
        if (!fetched.ok()) return;
        // A result that was not stored is not announced either, so the page is not handed data the
        // cache turned away.
        if (!slot->store(fetched.value())) return;
        // Without an application handle the refreshed entry still stays in the cache; only the
        // event is left out.
        if (auto handle = panel->app_handle()) {
            // Built as a JSON value: members in alphabetical order, the records' too.
            const nlohmann::json payload{{"data", json::to_json(fetched.value())}, {"key", key.as_str()}};
            (void)handle->emit("cache_updated", ordered_json(payload));
        }
    });
}

// The cache-first read. `tag` names the command's own log lines ("" for none).
template <class T>
Result<T, std::string> cache_first(api::PanelState& panel, const api::CacheKey& key, std::string_view tag,
                                   Fetch<T> fetch) {
    // Tests whether an entry exists, not what it holds: a cached empty list is a hit and causes no
    // fetch.
    if (auto cached = panel.cache().get_stale<T>(key)) {
        if (!cached->stale) {
            if (!tag.empty()) TLOG_DEBUG(kTarget, fmt::format("[{}] Using fresh cached data", tag));
            return std::move(cached->value);
        }
        if (!tag.empty()) TLOG_DEBUG(kTarget, fmt::format("[{}] Cache stale, background refresh", tag));
        // Returns without waiting, so the caller gets the old value now and a failed refresh
        // cannot turn this answer into an error.
        start_refresh<T>(panel, key, fetch);
        return std::move(cached->value);
    }
    // Has to be read before the fetch. Read afterwards, it would already be the number from after
    // a clear, and the old reply would pass the check in store.
    const std::uint64_t generation = panel.cache().generation();
    auto fetched = fetch(panel);
    // Failures are not cached, so the next call asks the panel again.
    if (fetched.ok()) store(panel, key, fetched.value(), generation);
    return fetched;
}

// A list fetch of the shared (or session-only) failure mapping, read strictly into T.
template <class T>
Result<std::vector<T>, std::string> fetch_list(api::PanelState& panel, const char* path, api::StatusMapping mapping,
                                               const char* fallback, const char* parse_prefix) {
    // Without a usable sign-in or panel address this ends here, before any request.
    auto call = account_call(panel);
    if (!call.ok()) return fail(std::move(call).error());
    api::PanelRequest request =
        api::PanelRequest::get(path).with_auth(call->creds.auth_data).with_mapping(mapping).with_fallback(fallback);
    // Makes a refusal by the panel an error of kind Http; the kind travels with the request
    // because the error is made inside fetch_records.
    request.refusal_kind = AppError::Kind::Http;
    // Success and failure both pass through handle_token_expired, so the lists built on this
    // helper share one treatment of an expired session.
    return api::handle_token_expired(panel, call->client.fetch_records<T>(request, parse_prefix));
}

// The upper bound is exclusive: 200 and 299 pass, 300 does not.
bool is_2xx(long status) { return status >= 200 && status < 300; }

}  // namespace

Result<std::vector<api::PaymentMethod>, std::string> fetch_payment_methods_remote(api::PanelState& panel) {
    return fetch_list<api::PaymentMethod>(panel, "/user/order/getPaymentMethod", api::StatusMapping::Shared,
                                          "获取支付方式失败", "解析支付方式失败: ");
}

// Uses the SessionOnly mapping where payment methods and plans use Shared, so the same failure
// status can give a different error here.
Result<std::vector<api::OrderDetail>, std::string> fetch_orders_remote(api::PanelState& panel) {
    return fetch_list<api::OrderDetail>(panel, "/user/order/fetch", api::StatusMapping::SessionOnly, "获取订单列表失败",
                                        "解析订单列表失败: ");
}

Result<std::vector<api::Plan>, std::string> fetch_plans_remote(api::PanelState& panel) {
    return fetch_list<api::Plan>(panel, "/user/plan/fetch", api::StatusMapping::Shared, "获取套餐列表失败",
                                 "解析套餐列表失败: ");
}

Result<std::vector<api::PaymentMethod>, std::string> get_payment_methods(api::PanelState& panel) {
    return cache_first<std::vector<api::PaymentMethod>>(panel, api::CacheKey::PaymentMethods, "PaymentMethods",
                                                        &fetch_payment_methods_remote);
}

// Goes through the cache despite its name; fetch_orders_remote is the one that skips it. The same
// holds for fetch_plans and fetch_plans_remote.
Result<std::vector<api::OrderDetail>, std::string> fetch_orders(api::PanelState& panel) {
    return cache_first<std::vector<api::OrderDetail>>(panel, api::CacheKey::Orders, "", &fetch_orders_remote);
}

Result<std::vector<api::Plan>, std::string> fetch_plans(api::PanelState& panel) {
    return cache_first<std::vector<api::Plan>>(panel, api::CacheKey::Plans, "", &fetch_plans_remote);
}

// Invite data is one record and not a list, so it does not use fetch_list. The error is turned
// into display text here, in line with its row, which does not declare structured errors.
Result<api::InviteData, std::string> fetch_invite_info_remote(api::PanelState& panel) {
    auto call = account_call(panel);
    if (!call.ok()) return fail(std::move(call).error());
    auto invites = api::fetch_invite_info(call->client, call->creds.auth_data);
    if (!invites.ok()) return fail(panel_display(invites.error()));
    return std::move(invites).value();
}

Result<api::InviteData, std::string> get_invite_info(api::PanelState& panel) {
    return cache_first<api::InviteData>(panel, api::CacheKey::InviteInfo, "InviteInfo", &fetch_invite_info_remote);
}

// api::fetch_traffic_log already has the signature of Fetch, so it is passed on without a wrapper.
Result<std::vector<api::TrafficLog>, std::string> get_traffic_log(api::PanelState& panel) {
    return cache_first<std::vector<api::TrafficLog>>(panel, api::CacheKey::TrafficLog, "TrafficLog",
                                                     &api::fetch_traffic_log);
}

Result<std::vector<api::Notice>, std::string> get_notices(api::PanelState& panel) {
    // Uses get, not get_stale: there is no answer from a stale entry with a refresh behind it, so
    // without a hit the caller waits for the panel.
    if (auto hit = panel.cache().get<std::vector<api::Notice>>(api::CacheKey::Notices)) return std::move(*hit);
    auto call = account_call(panel);
    if (!call.ok()) return fail(std::move(call).error());
    const std::uint64_t generation = panel.cache().generation();
    auto reply =
        call->client.exchange(api::PanelRequest::get("/user/notice/fetch").with_auth(call->creds.auth_data), true);
    // Failures are sorted in two steps: first an exchange that gave no reply, then a reply whose
    // status or body maps to a known error. Both go through handle_token_expired and reject.
    if (!reply.ok()) return api::handle_token_expired<std::vector<api::Notice>>(panel, fail(std::move(reply).error()));
    if (auto e = api::map_api_status_error(reply->status, reply->body))
        return api::handle_token_expired<std::vector<api::Notice>>(panel, fail(std::move(*e)));
    // Anything else that is not a readable list is shown as no notices.
    std::vector<api::Notice> notices;
    // A 200 reply of {"message": "ok"} has no data member, so notices stays empty and the page
    // gets [] instead of a failure.
    if (is_2xx(reply->status) && reply->body.is_object()) {
        if (auto data = reply->body.find("data"); data != reply->body.end()) {
            if (auto list = api::read_records<api::Notice>(*data); list.ok()) notices = std::move(list).value();
        }
    }
    // The empty list from an unreadable reply is stored like any other, so later calls can answer
    // it from the cache.
    store(panel, api::CacheKey(api::CacheKey::Notices), notices, generation);
    return notices;
}

Result<Unit, std::string> generate_invite_code(api::PanelState& panel) {
    auto call = account_call(panel);
    if (!call.ok()) return fail(std::move(call).error());
    // With the Own mapping the reply's status is judged by the checks below.
    auto reply = call->client.send(api::PanelRequest::get("/user/invite/save")
                                       .with_auth(call->creds.auth_data)
                                       .with_mapping(api::StatusMapping::Own));
    if (!reply.ok()) return fail(panel_display(reply.error()));
    // The panel answers the boolean result of its save: false is a refusal, not a new code.
    const auto& body = reply->body;
    // The order of the tests matters: at() throws on a value that is not an object and get<bool>()
    // on one that is not a boolean. With status 200, {"data": false} is a refusal, while {"data":
    // true} or a body without data counts as success.
    const bool refused_by_data =
        body.is_object() && body.contains("data") && body.at("data").is_boolean() && !body.at("data").get<bool>();
    if (!is_2xx(reply->status) || refused_by_data)
        return fail(panel_display(AppError::api(api::refusal_message(reply->status, body, "生成邀请码失败"))));
    // Done only after a success, so a refusal keeps the cached data. The next get_invite_info
    // finds no entry and fetches data that can include the new code.
    panel.cache().invalidate(api::CacheKey::InviteInfo);
    return Unit{};
}

Result<Unit, std::string> invalidate_cache(api::PanelState& panel, const std::string& key) {
    // Tested before the key is parsed, since "all" stands for the whole cache and not for one
    // entry. Emptying it also keeps replies still under way from being stored.
    if (key == "all") {
        panel.cache().clear();
        return Unit{};
    }
    auto parsed = api::CacheKey::from_str(key);
    // An unknown key is rejected and leaves the cache as it was.
    if (!parsed) return fail("未知缓存键: " + key);
    panel.cache().invalidate(*parsed);
    return Unit{};
}

std::vector<CommandSpec> panel_list_rows() {
    using namespace param;
    constexpr Mode T = Mode::Task;
    // Panel-data lists: their panel request's failures reach the page as CommandError JSON.
    constexpr ErrorForm S = ErrorForm::Structured;
    // The type given to returns is what the page's generated CommandResults interface shows for
    // the command, so it has to match what the handler really answers.
    return {
        returns<void>({"invalidate_cache", T, {text("key")}}),
        returns<std::vector<api::Notice>>({"get_notices", T, {}, S}),
        returns<void>({"generate_invite_code", T, {}}),
        returns<api::InviteData>({"get_invite_info", T, {}}),
        returns<std::vector<api::TrafficLog>>({"get_traffic_log", T, {}, S}),
        returns<std::vector<api::PaymentMethod>>({"get_payment_methods", T, {}, S}),
        returns<std::vector<api::OrderDetail>>({"fetch_orders", T, {}, S}),
        returns<std::vector<api::Plan>>({"fetch_plans", T, {}, S}),
    };
}

void register_panel_list_commands(CommandRegistry& registry) {
    // Every list works on the panel state of the call's context.
    auto record = [](auto body) {
        // body is copied into the handler, which outlives this function. The inner lambda may
        // capture by reference because guarded_call runs it before returning; an exception from
        // the state lookup or the read becomes the failure text.
        return [body](const Args& a) { return answer_record(guarded_call([&] { return body(a.state().panel()); })); };
    };
    registry.add_checked("get_payment_methods", record(&get_payment_methods));
    registry.add_checked("fetch_orders", record(&fetch_orders));
    registry.add_checked("fetch_plans", record(&fetch_plans));
    registry.add_checked("get_invite_info", record(&get_invite_info));
    registry.add_checked("get_traffic_log", record(&get_traffic_log));
    registry.add_checked("get_notices", record(&get_notices));
    // Written out because the result is a Unit: answer_unit sends null on success, where
    // answer_record would write a record.
    registry.add_checked("generate_invite_code", [](const Args& a) {
        return answer_unit(guarded_call([&] { return generate_invite_code(a.state().panel()); }));
    });
    // The key is read inside the guarded call, so an exception while reading it is also answered
    // as a failure.
    registry.add_checked("invalidate_cache", [](const Args& a) {
        return answer_unit(
            guarded_call([&] { return invalidate_cache(a.state().panel(), a.get<std::string>("key")); }));
    });
}

}  // namespace tavrel::commands
