#pragma once
// The shop's actions on the panel: create, read, cancel and check out an order, check a coupon,
// redeem a gift card. One account request each, with the panel's own refusal texts; none of them
// starts the session-expiry steps, and every failure is a plain text.
//
// What the real panel sends and these commands answer:
// - checkout: {"type": 1, "data": URL} a payment page ("redirect"); {"type": 0, "data": text} a QR
//   code's content such as "weixin://..." ("qrcode": the page draws it, no browser can open it);
//   {"type": -1, "data": true} the order was paid from the balance or cost nothing (payment_type
//   null, data true). An order of amount 0 stays pending at the panel until it is checked out.
// - cancel_order / the gift card: an explicit "data": false is a refusal.
// - redeem_gift_card: V2Board 1.7 has no such route (an HTML 404): answered as not offered.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace tavrel::api {
struct OrderDetail;
}

namespace tavrel::commands {

class CommandRegistry;

// checkout_order's answer, in the panel's own snake_case.
struct CheckoutResult {
    std::optional<std::string> payment_type;  // "redirect", "qrcode", or null: nothing to pay
    nlohmann::ordered_json data;              // the address or QR content; true when paid already

    static const utils::json::Record<CheckoutResult>& json_record();
};

struct CouponCheckResult {
    bool valid = false;
    std::optional<std::string> name;
    std::optional<std::int64_t> type;  // 1: value in cents off, 2: value in percent off
    std::optional<std::int64_t> value;
    std::optional<std::string> error;
    static const utils::json::Record<CouponCheckResult>& json_record();
};

struct GiftCardResult {
    bool success = false;
    std::optional<std::int64_t> type;  // 1 balance (cents), 2 days, 3 GB, 4 traffic reset, 5 plan
    std::optional<std::int64_t> value;
    std::optional<std::string> error;
    static const utils::json::Record<GiftCardResult>& json_record();
};

// The text shown when the panel has no gift-card route.
inline constexpr const char* kGiftCardsNotOffered = "当前面板不支持礼品卡";

Result<std::string, std::string> save_order(std::int32_t plan_id, const std::string& period,
                                            const std::optional<std::string>& coupon_code);
Result<api::OrderDetail, std::string> get_order_detail(const std::string& trade_no);
Result<Unit, std::string> cancel_order(const std::string& trade_no);
Result<CheckoutResult, std::string> checkout_order(const std::string& trade_no, std::int32_t method);
Result<CouponCheckResult, std::string> check_coupon(std::int32_t plan_id, const std::string& code);
Result<GiftCardResult, std::string> redeem_gift_card(const std::string& code);

nlohmann::ordered_json checkout_json(const CheckoutResult& r);

// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> shop_rows();
void register_shop_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
