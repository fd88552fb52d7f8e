/*
 * Carries out the order, coupon and gift-card actions as single authenticated requests to the
 * panel and registers them as page commands. The order and coupon functions go through
 * own_request, pick `data` out of the decoded reply with member() and word a refusal with
 * refused() or refusal(). redeem_gift_card sends its request itself, since it has to judge replies
 * that are not JSON. A refused coupon or card is a normal result with `error` filled in, whereas
 * the order functions return a refusal as a failure.
 */
#include "commands/shop.hpp"

#include <fmt/format.h>

#include "api/panel_state.hpp"
#include "api/v2board.hpp"
#include "api/v2board_records.hpp"
#include "commands/declare.hpp"
#include "commands/panel_frame.hpp"
#include "commands/registry.hpp"
#include "state/app_state.hpp"
#include "utils/http.hpp"
#include "utils/json_external.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"

namespace tavrel::commands {

namespace {

using nlohmann::ordered_json;
namespace json = utils::json;
// The same target as the subscription commands, so both families log under one name.
constexpr std::string_view kTarget = utils::log_target::kCommandsAuth;

// A query value: unreserved characters as they are, every other byte as %XX.
std::string query_value(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Plain char may be signed; without the cast a byte of 0x80 or above could shift to a
        // negative index into kHex.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            // High half first, then low: byte 0xC3 gives kHex[12] and kHex[3], so "%C3". A
            // two-byte UTF-8 character therefore becomes two escapes, and a space becomes "%20".
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0x0F]);
        }
    }
    return out;
}

// One own-mapping account request: the decoded reply whatever its status, or a plain text.
Result<api::PanelReply, std::string> own_request(const api::PanelState& panel, api::PanelRequest request) {
    // A failure here ends the action before anything is sent, and its text is passed on unchanged.
    auto call = account_call(panel);
    if (!call.ok()) return fail(std::move(call).error());
    request.auth_data = call->creds.auth_data;
    // Own mapping leaves the status to the caller: a refusal arrives as a reply, not as an error,
    // so each caller has to test is_2xx itself.
    request.mapping = api::StatusMapping::Own;
    auto reply = call->client.send(request);
    // Only a request that produced no usable reply ends here; it gets the page's wording from
    // panel_display.
    if (!reply.ok()) return fail(panel_display(reply.error()));
    return std::move(reply).value();
}

bool is_2xx(long status) { return status >= 200 && status < 300; }

// Looks a key up without throwing: a body that is not an object and a missing key both give
// nullptr. A key present with JSON null gives a non-null pointer to that null. The pointer leads
// into `body`, so it must not outlive the reply it was taken from.
const ordered_json* member(const ordered_json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// Accepts JSON integers only. A missing member, a string such as "2", a fraction such as 2.0 and a
// boolean all give nullopt, so callers can pass member()'s result straight in.
std::optional<std::int64_t> integer_of(const ordered_json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    // nlohmann stores non-negative parsed integers as unsigned, so ordinary values such as 2 take
    // this branch. Anything above INT64_MAX is dropped, because the cast would change its value.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get<std::uint64_t>());
    return std::nullopt;
}

// The `fallback` is the caller's own sentence for the action that was refused, handed on for
// refusal_message to use.
std::string refusal(const api::PanelReply& reply, std::string_view fallback) {
    return api::refusal_message(reply.status, reply.body, fallback);
}

// A refusal as the page shows it: the panel's own words.
std::string refused(const api::PanelReply& reply, std::string_view fallback) {
    return panel_display(AppError::api(refusal(reply, fallback)));
}

// The reply as a log line: addresses without their query (a payment address carries the order's
// signature there), cut to a few hundred bytes.
ordered_json without_queries(ordered_json v) {
    // Works on a copy, so the reply the caller goes on to read keeps its full addresses. The
    // length limit comes from clipped_body at the call sites.
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // Any text with "://" counts as an address, so QR content in that form is redacted in the
        // log too.
        if (s.find("://") != std::string::npos) return utils::redact_url(s);
        return v;
    }
    if (v.is_structured()) {
        // Iterating an object visits its values, so nested objects and arrays are covered at every
        // depth while the keys stay as they are.
        for (auto& item : v) item = without_queries(std::move(item));
    }
    return v;
}

}  // namespace

// The quoted names are the JSON keys in the answer, so changing one changes what the page
// receives, even if the C++ member keeps its name.
const json::Record<CouponCheckResult>& CouponCheckResult::json_record() {
    // Built on the first call and kept for the life of the program, which is why handing out a
    // reference works.
    static const json::Record<CouponCheckResult> r{"CouponCheckResult",
                                                   {
                                                       json::field("valid", &CouponCheckResult::valid),
                                                       json::field("name", &CouponCheckResult::name),
                                                       json::field("type", &CouponCheckResult::type),
                                                       json::field("value", &CouponCheckResult::value),
                                                       json::field("error", &CouponCheckResult::error),
                                                   }};
    return r;
}

// Same pattern as the coupon record: one static table, with the quoted names as the page's keys.
const json::Record<GiftCardResult>& GiftCardResult::json_record() {
    static const json::Record<GiftCardResult> r{"GiftCardResult",
                                                {
                                                    json::field("success", &GiftCardResult::success),
                                                    json::field("type", &GiftCardResult::type),
                                                    json::field("value", &GiftCardResult::value),
                                                    json::field("error", &GiftCardResult::error),
                                                }};
    return r;
}

// `data` is raw JSON here, because it holds either a string or the boolean true.
const json::Record<CheckoutResult>& CheckoutResult::json_record() {
    static const json::Record<CheckoutResult> r{"CheckoutResult",
                                                {
                                                    json::field("payment_type", &CheckoutResult::payment_type),
                                                    json::field("data", &CheckoutResult::data),
                                                }};
    return r;
}

nlohmann::ordered_json checkout_json(const CheckoutResult& r) { return json::to_ordered_json(r); }

Result<std::string, std::string> save_order(const api::PanelState& panel, std::int32_t plan_id,
                                            const std::string& period, const std::optional<std::string>& coupon_code) {
    ordered_json body;
    // Without a coupon the key is left out entirely instead of being sent as null.
    if (coupon_code) body["coupon_code"] = *coupon_code;
    body["period"] = period;
    body["plan_id"] = plan_id;
    auto reply = own_request(panel, api::PanelRequest::post("/user/order/save", std::move(body)));
    if (!reply.ok()) return fail(std::move(reply).error());
    const ordered_json* data = member(reply->body, "data");
    // Success needs both a 2xx status and a string in `data`. A 2xx reply with anything else there
    // is handled as a refusal.
    if (is_2xx(reply->status) && data != nullptr && data->is_string()) return data->get<std::string>();
    return fail(refused(reply.value(), "创建订单失败"));
}

Result<api::OrderDetail, std::string> get_order_detail(const api::PanelState& panel, const std::string& trade_no) {
    // The number goes into the address itself, so it has to be escaped: a raw "&" or "#" in it
    // would otherwise end the parameter early.
    auto reply = own_request(panel, api::PanelRequest::get("/user/order/detail?trade_no=" + query_value(trade_no)));
    if (!reply.ok()) return fail(std::move(reply).error());
    const ordered_json* data = member(reply->body, "data");
    // Only a missing `data` is caught here; a null or wrongly shaped one goes on to read_record,
    // whose failure is reported below as a parse error.
    if (!is_2xx(reply->status) || data == nullptr) return fail(refused(reply.value(), "获取订单详情失败"));
    auto order = api::read_record<api::OrderDetail>(*data);
    // The panel did not refuse anything in this case, so the text describes the decoding failure
    // and does not go through refused().
    if (!order.ok()) return fail(AppError::config_parse("解析订单详情失败: " + order.error()).display());
    return std::move(order).value();
}

Result<Unit, std::string> cancel_order(const api::PanelState& panel, const std::string& trade_no) {
    auto reply =
        own_request(panel, api::PanelRequest::post("/user/order/cancel", ordered_json{{"trade_no", trade_no}}));
    if (!reply.ok()) return fail(std::move(reply).error());
    // The panel answers {"data": true}; an explicit false is its refusal, not a cancelled order.
    const ordered_json* data = member(reply->body, "data");
    // Only a literal false counts. A 2xx reply with no `data`, or with some other value there, is
    // still taken as cancelled.
    const bool refused_by_data = data != nullptr && data->is_boolean() && !data->get<bool>();
    if (!is_2xx(reply->status) || refused_by_data) return fail(refused(reply.value(), "取消订单失败"));
    return Unit{};
}

// Sorts the reply into three outcomes by the type of `data` first and the number in `type` second:
// a string is something to open or draw, true with a matching type means already paid, and
// anything else is a failure.
Result<CheckoutResult, std::string> checkout_order(const api::PanelState& panel, const std::string& trade_no,
                                                   std::int32_t method) {
    auto reply = own_request(panel, api::PanelRequest::post("/user/order/checkout",
                                                            ordered_json{{"method", method}, {"trade_no", trade_no}}));
    if (!reply.ok()) return fail(std::move(reply).error());
    const ordered_json& body = reply->body;
    // Logged before the status test, so refused checkouts leave a trace as well.
    TLOG_INFO(kTarget, "[Checkout] Response: " + clipped_body(without_queries(body)));
    if (!is_2xx(reply->status)) return fail(refused(reply.value(), "结算失败"));

    const ordered_json* data = member(body, "data");
    // Stays unset when `type` is missing or is not an integer. An unset optional equals no number,
    // so none of the comparisons below match it.
    const std::optional<std::int64_t> type = integer_of(member(body, "type"));
    if (data != nullptr) TLOG_INFO(kTarget, "[Checkout] data field: " + clipped_body(without_queries(*data)));
    if (data != nullptr && data->is_string()) {
        const std::string& text = data->get_ref<const std::string&>();
        // Only type 0 marks QR content. A string with type 1, another type or no type at all is
        // answered as an address to open.
        if (type == 0) {
            TLOG_INFO(kTarget, "[Checkout] Got QR code content");
            return CheckoutResult{std::string("qrcode"), text};
        }
        TLOG_INFO(kTarget, "[Checkout] Got direct URL: " + utils::redact_url(text));
        return CheckoutResult{std::string("redirect"), text};
    }
    // Nothing left to pay: the balance covered it or it cost nothing (-1), or the card was charged
    // at once (2).
    if (data != nullptr && data->is_boolean() && data->get<bool>() && (type == -1 || type == 2)) {
        // Dereferencing is valid because the condition has just matched `type` against -1 or 2.
        TLOG_INFO(kTarget, fmt::format("[Checkout] Paid without a payment page (type={})", *type));
        // For {"type": 2, "data": true} the page gets payment_type null and data true, and so has
        // nothing to open or draw.
        return CheckoutResult{std::nullopt, true};
    }
    // Reached on a 2xx reply that fits no known shape, for example type 0 with data true, or type
    // 1 with an object. Both fields are logged so that the unexpected shape can be recognised.
    TLOG_INFO(kTarget,
              fmt::format("[Checkout] Top level: type={}, data={}", type ? std::to_string(*type) : std::string("None"),
                          data != nullptr ? clipped_body(without_queries(*data)) : std::string("None")));
    // The status was a success, yet the page gets a failure, since there is no payment address and
    // no sign that the order was paid.
    return fail(refused(reply.value(), "结算失败"));
}

Result<CouponCheckResult, std::string> check_coupon(const api::PanelState& panel, std::int32_t plan_id,
                                                    const std::string& code) {
    auto reply = own_request(
        panel, api::PanelRequest::post("/user/coupon/check", ordered_json{{"code", code}, {"plan_id", plan_id}}));
    if (!reply.ok()) return fail(std::move(reply).error());
    const ordered_json* data = member(reply->body, "data");
    CouponCheckResult out;
    // A refused code is an answer and not a failed command: `valid` keeps its default of false and
    // `error` carries the reason. Only a request that could not be completed returns through
    // fail().
    if (!is_2xx(reply->status) || data == nullptr) {
        out.error = refusal(reply.value(), "优惠券无效");
        return out;
    }
    out.valid = true;
    if (const ordered_json* name = member(*data, "name"); name != nullptr && name->is_string())
        out.name = name->get<std::string>();
    // These stay unset when the panel leaves them out or sends a non-integer; the coupon is
    // reported valid all the same.
    out.type = integer_of(member(*data, "type"));
    out.value = integer_of(member(*data, "value"));
    return out;
}

// Takes the panel by mutable reference because a successful redemption clears a cached entry.
Result<GiftCardResult, std::string> redeem_gift_card(api::PanelState& panel, const std::string& code) {
    auto call = account_call(panel);
    if (!call.ok()) return fail(std::move(call).error());
    // The fork that has this route reads the code as "giftcard"; "code" is kept for panels that
    // follow the client's own name.
    api::PanelRequest request =
        api::PanelRequest::post("/user/redeemgiftcard", ordered_json{{"code", code}, {"giftcard", code}})
            .with_auth(call->creds.auth_data)
            .with_mapping(api::StatusMapping::Own);
    // Built through the client but performed here, because the raw body is needed beside the
    // status to tell a missing route from a broken reply.
    const utils::HttpRequest http = call->client.http_request(request);
    utils::HttpResult sent = utils::run_blocking([&] { return utils::perform(http); });
    // Classified first so that panel_display can pick its wording, which matches how own_request
    // reports a failed request.
    if (!sent.ok()) return fail(panel_display(api::classify_request_error(sent.error())));
    GiftCardResult out;
    auto body = utils::json::parse_external_ordered(sent->body);
    // A body that does not parse is judged by status: with 404 or 405 it means the route does not
    // exist, while an HTML page with status 502, say, becomes a decoding failure.
    if (!body.ok()) {
        // V2Board 1.7 has no gift cards: its unknown-route page is HTML.
        if (sent->status == 404 || sent->status == 405) {
            out.error = kGiftCardsNotOffered;
            return out;
        }
        // The parser's own message is kept only for excessive nesting; all other parse failures
        // share one fixed phrase.
        const std::string why = utils::json::nests_deeper_than(sent->body) ? body.error() : "the reply is not JSON";
        return fail(AppError::http("error decoding response body: " + why).display());
    }
    // Put back into a PanelReply so that refusal() can word it like the other replies. `data`,
    // `message` and `source` below all refer into this object.
    const api::PanelReply reply{sent->status, std::move(body).value(), {}};
    const ordered_json* data = member(reply.body, "data");
    const bool refused_by_data = data != nullptr && data->is_boolean() && !data->get<bool>();
    if (!is_2xx(reply.status) || data == nullptr || refused_by_data) {
        const ordered_json* message = member(reply.body, "message");
        // Some panels may answer an unknown route in JSON as well. A 404 with no message, or with
        // "" as its message, counts as not offered; a 404 that does carry a message is a refusal
        // in the panel's words.
        const bool no_route = reply.status == 404 && (message == nullptr || *message == "");
        out.error = no_route ? std::string(kGiftCardsNotOffered) : refusal(reply, "兑换失败");
        return out;
    }
    out.success = true;
    // The fork answers {"data": true, "type": T, "value": V}; a panel may also put them in "data".
    const ordered_json& source = data->is_object() ? *data : reply.body;
    // With {"data": {"type": 1, "value": 500}} both come from the inner object; with {"data":
    // true, "type": 1, "value": 500} they come from the top level. Either way type is 1 and value
    // 500.
    out.type = integer_of(member(source, "type"));
    out.value = integer_of(member(source, "value"));
    // The card may have changed the account, so the cached user details must not be served again.
    // Refused cards return earlier and leave the cache alone.
    panel.cache().invalidate(api::CacheKey::UserInfo);
    return out;
}

// Command names and parameter names here have to match those used in register_shop_commands, where
// handlers fetch arguments by the same strings. checkout_order is the one row without a returns<>
// type.
std::vector<CommandSpec> shop_rows() {
    using namespace param;
    constexpr Mode T = Mode::Task;
    return {
        returns<GiftCardResult>({"redeem_gift_card", T, {text("code")}}),
        returns<CouponCheckResult>({"check_coupon", T, {i32("planId"), text("code")}}),
        returns<void>({"cancel_order", T, {text("tradeNo")}}),
        {"checkout_order", T, {text("tradeNo"), i32("method")}},
        returns<api::OrderDetail>({"get_order_detail", T, {text("tradeNo")}}),
        returns<std::string>({"save_order", T, {i32("planId"), text("period"), opt_text("couponCode")}}),
    };
}

void register_shop_commands(CommandRegistry& registry) {
    // These functions fail with finished text, so own_text sends it as it is and no ErrorForm
    // applies to it.
    registry.add_checked("save_order", [](const Args& a) {
        return guarded_answer([&]() -> Answer {
            auto r = save_order(a.state().panel(), a.get<std::int32_t>("planId"), a.get<std::string>("period"),
                                a.get_optional<std::string>("couponCode"));
            if (!r.ok()) return fail(Rejection::own_text(std::move(r).error()));
            return ordered_json(r.value());
        });
    });
    registry.add_checked("get_order_detail", [](const Args& a) {
        return answer_record(
            guarded_call([&] { return get_order_detail(a.state().panel(), a.get<std::string>("tradeNo")); }));
    });
    registry.add_checked("cancel_order", [](const Args& a) {
        return answer_unit(
            guarded_call([&] { return cancel_order(a.state().panel(), a.get<std::string>("tradeNo")); }));
    });
    // Converted by hand through checkout_json, unlike the other record results, which go through
    // answer_record.
    registry.add_checked("checkout_order", [](const Args& a) {
        return guarded_answer([&]() -> Answer {
            auto r = checkout_order(a.state().panel(), a.get<std::string>("tradeNo"), a.get<std::int32_t>("method"));
            if (!r.ok()) return fail(Rejection::own_text(std::move(r).error()));
            return checkout_json(r.value());
        });
    });
    registry.add_checked("check_coupon", [](const Args& a) {
        return answer_record(guarded_call([&] {
            return check_coupon(a.state().panel(), a.get<std::int32_t>("planId"), a.get<std::string>("code"));
        }));
    });
    registry.add_checked("redeem_gift_card", [](const Args& a) {
        return answer_record(
            guarded_call([&] { return redeem_gift_card(a.state().panel(), a.get<std::string>("code")); }));
    });
}

}  // namespace tavrel::commands
