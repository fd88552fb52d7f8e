#pragma once
// The V2Board panel's records, each declared once as a field table of the strict JSON record
// reader (utils/json.hpp).
//
// Reading. The panel is loose about kinds (a count as a number or a decimal text, a flag as
// true/1/"1"/"yes", a missing value as null, "" or no key), so most members are read with the
// lenient kinds, which never fail on a well-formed value; texts are strict. A record reads from an
// object (unknown keys skipped, a repeated key an error) or from an array in field order. A list
// of records reads all or nothing. The account replies (`UserInfo`, `SubscribePlan`) are read
// strictly: a wrong kind is an error there.
//
// Writing. One compact form, every member present in field order, absent -> null: the text kept
// in the response cache and answered to the page. `*_to_value` gives the same members as an
// nlohmann value (keys sorted) for event payloads.
//
// Where the real V2Board 1.7 sends something these rules would misread, the record follows the
// panel: see the comments at `PaymentMethod::enable` and `read_invite_stat`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json.hpp"
#include "utils/result.hpp"

namespace tavrel::api {

namespace json = utils::json;
using ReadResult = std::string;  // a reader's error text

// ---- account ---------------------------------------------------------------------------------

// The account as the page sees it, merged from GET /user/getSubscribe and GET /user/info.
struct User {
    std::string email;
    std::int64_t transfer_enable = 0;
    std::int64_t upload_traffic = 0;
    std::int64_t download_traffic = 0;
    std::optional<std::int64_t> expired_at;  // Unix seconds; absent: never; 0: no subscription
    std::optional<std::int64_t> plan_id;
    std::optional<std::int64_t> balance;  // cents
    std::optional<std::int64_t> commission_balance;
    std::string uuid;
    bool banned = false;
    std::optional<std::string> subscribe_token;
    std::optional<std::string> subscribe_url;
    std::optional<std::int64_t> reset_day;
    std::optional<std::string> plan_name;

    bool operator==(const User&) const = default;
    static const json::Record<User>& json_record();
};

// "data" of GET /user/info, read strictly. "u"/"d" name the same members as
// "upload_traffic"/"download_traffic"; V2Board 1.7 sends neither (they stay 0).
struct UserInfo {
    std::string email;
    std::int64_t transfer_enable = 0;
    std::int64_t upload_traffic = 0;
    std::int64_t download_traffic = 0;
    std::optional<std::int64_t> expired_at;
    std::optional<std::int64_t> plan_id;
    std::optional<std::int64_t> balance;
    std::optional<std::int64_t> commission_balance;
    std::string uuid;
    bool banned = false;
    std::optional<std::string> token;
    std::optional<std::string> subscribe_url;
    std::optional<std::int64_t> reset_day;

    static const json::Record<UserInfo>& json_record();
    static const std::vector<std::pair<std::string_view, std::string_view>>& json_aliases() {
        static const std::vector<std::pair<std::string_view, std::string_view>> a{{"u", "upload_traffic"},
                                                                                  {"d", "download_traffic"}};
        return a;
    }
};

// The "plan" of GET /user/getSubscribe, read strictly, whole or not at all ("struct Plan").
struct SubscribePlan {
    std::int32_t id = 0;
    std::string name;
    std::int64_t transfer_enable = 0;
    std::optional<std::int64_t> month_price, quarter_price, half_year_price, year_price, two_year_price,
        three_year_price, onetime_price, reset_price;
    std::optional<std::int32_t> device_limit, speed_limit;
    std::optional<std::string> content;

    static const json::Record<SubscribePlan>& json_record();
};

// ---- shop ------------------------------------------------------------------------------------

struct Plan {
    std::int64_t id = 0;
    std::int64_t group_id = 0;
    std::int64_t transfer_enable = 0;  // GB as the panel states it
    std::string name;
    bool show = false;
    std::optional<std::int64_t> sort;
    bool renew = false;
    std::optional<std::string> content;
    std::optional<std::int64_t> month_price, quarter_price, half_year_price, year_price, two_year_price,
        three_year_price, onetime_price, reset_price;  // cents
    std::optional<std::int64_t> reset_traffic_method, device_limit, speed_limit, capacity_limit;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(const Plan&) const = default;
    static const json::Record<Plan>& json_record();
};

struct OrderDetail {
    std::optional<std::int64_t> id, invite_user_id, user_id;
    std::int64_t plan_id = 0;
    std::optional<std::int64_t> coupon_id, payment_id;
    std::int64_t type = 0;
    std::string period;
    std::string trade_no;
    std::optional<std::string> callback_no;
    std::int64_t total_amount = 0;
    std::optional<std::int64_t> handling_amount, discount_amount, surplus_amount, refund_amount, balance_amount;
    std::optional<std::vector<std::int64_t>> surplus_order_ids;
    std::int64_t status = 0;  // 0 pending, 1 opening, 2 cancelled, 3 done, 4 credited
    std::int64_t commission_status = 0;
    std::int64_t commission_balance = 0;
    std::optional<std::int64_t> actual_commission_balance, paid_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<Plan> plan;
    std::optional<std::int64_t> try_out_plan_id;

    bool operator==(const OrderDetail&) const = default;
    static const json::Record<OrderDetail>& json_record();
};

struct PaymentMethod {
    std::int64_t id = 0;
    std::string name;
    std::string payment;
    std::optional<std::string> icon;
    std::optional<double> handling_fee_percent;  // V2Board sends its DECIMAL as a text ("1.50")
    std::optional<std::int64_t> handling_fee_fixed;
    std::optional<std::int64_t> sort;
    // V2Board 1.7 lists only enabled methods and sends no "enable" key: a missing key therefore
    // reads as enabled (an explicit value is read leniently as usual).
    bool enable = true;

    bool operator==(const PaymentMethod&) const = default;
    static const json::Record<PaymentMethod>& json_record();
};

// ---- notices, invitations, traffic log -------------------------------------------------------

struct Notice {
    std::int64_t id = 0;
    std::string title;
    std::string content;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> img_url;
    bool show = false;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(const Notice&) const = default;
    static const json::Record<Notice>& json_record();
};

struct InviteCode {
    std::optional<std::int64_t> id;
    std::int64_t user_id = 0;
    std::string code;
    std::int64_t status = 0;
    std::optional<std::int64_t> pv;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(const InviteCode&) const = default;
    static const json::Record<InviteCode>& json_record();
};

struct InviteStat {
    std::int64_t registered_users = 0;
    std::int64_t valid_commission = 0;
    std::int64_t pending_commission = 0;
    std::int64_t commission_rate = 0;
    std::int64_t available_commission = 0;

    bool operator==(const InviteStat&) const = default;
    static const json::Record<InviteStat>& json_record();
};

struct InviteData {
    std::vector<InviteCode> codes;
    InviteStat stat;

    bool operator==(const InviteData&) const = default;
    static const json::Record<InviteData>& json_record();
};

struct TrafficLog {
    std::optional<std::int64_t> id;
    std::int64_t user_id = 0;
    std::int64_t u = 0;  // bytes
    std::int64_t d = 0;
    std::optional<std::int64_t> node_id;
    std::optional<double> rate;
    std::optional<double> server_rate;  // V2Board sends its DECIMAL as a text ("1.00")
    std::int64_t record_at = 0;         // also read from "log_at"
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(const TrafficLog&) const = default;
    static const json::Record<TrafficLog>& json_record();
    static const std::vector<std::pair<std::string_view, std::string_view>>& json_aliases() {
        static const std::vector<std::pair<std::string_view, std::string_view>> a{{"log_at", "record_at"}};
        return a;
    }
};

namespace detail {
// A record some of whose members a panel names two ways: the other names are read as the field's
// own key, so an object holding both has a duplicate field (reported under the field's key).
template <class R>
struct AliasedKind {
    using value_type = R;
    bool read(const json::Node& n, R& out, json::ReadContext& ctx) const {
        if (n.type != json::Type::object) return json::RecordKind<R>{}.read(n, out, ctx);
        json::Node renamed = n;
        for (auto& m : renamed.members) {
            for (const auto& [other, key] : R::json_aliases()) {
                if (m.key == other) m.key = std::string(key);
            }
        }
        return json::RecordKind<R>{}.read(renamed, out, ctx);
    }
    void write(const R& v, json::Node& out) const { json::RecordKind<R>{}.write(v, out); }
    static json::TsType ts_type() { return json::ts_type_of_kind<json::RecordKind<R>>(); }
};
}  // namespace detail

}  // namespace tavrel::api

namespace tavrel::utils::json {
template <>
struct KindFor<api::TrafficLog> {
    using type = api::detail::AliasedKind<api::TrafficLog>;
};
template <>
struct KindFor<api::UserInfo> {
    using type = api::detail::AliasedKind<api::UserInfo>;
};
}  // namespace tavrel::utils::json

namespace tavrel::api {

// A record (or list) from a parsed reply; errors carry no position.
template <class T>
Result<T, ReadResult> read_json(const nlohmann::ordered_json& v) {
    return json::read_document<T>(json::document_from(v));
}

// The five figures of the invitation reply's "stat" array, by position. Integers are taken as
// they are; V2Board sends the pending commission as a fraction when commission distribution is on
// (617.5), which is taken rounded toward zero rather than dropped to 0. Anything else, and an
// array of fewer than 5 elements, gives 0.
InviteStat read_invite_stat(const nlohmann::ordered_json& stat);

// ---- reading and writing, by the names the commands use --------------------------------------

// One record from a parsed value, and lists of records from a value or from cache text.
template <class T>
Result<T, ReadResult> read_record(const nlohmann::ordered_json& v) {
    return read_json<T>(v);
}
template <class T>
Result<std::vector<T>, ReadResult> read_records(const nlohmann::ordered_json& v) {
    return read_json<std::vector<T>>(v);
}
template <class T>
Result<T, ReadResult> read_record_text(std::string_view text) {
    return json::read_text<T>(text);
}

inline std::string serialize_user_json(const User& u) { return json::write_text(u); }
inline Result<User, ReadResult> deserialize_user_json(std::string_view text) { return json::read_text<User>(text); }

inline Result<Plan, ReadResult> deserialize_plan(const nlohmann::ordered_json& v) { return read_record<Plan>(v); }
inline Result<std::vector<Plan>, ReadResult> deserialize_plans_json(std::string_view text) {
    return json::read_text<std::vector<Plan>>(text);
}
inline std::string serialize_plan_json(const Plan& p) { return json::write_text(p); }
inline std::string serialize_plans_json(const std::vector<Plan>& p) { return json::write_text(p); }
inline nlohmann::json plan_to_value(const Plan& p) { return json::to_json(p); }

inline Result<OrderDetail, ReadResult> deserialize_order_detail(const nlohmann::ordered_json& v) {
    return read_record<OrderDetail>(v);
}
inline Result<std::vector<OrderDetail>, ReadResult> deserialize_orders_json(std::string_view text) {
    return json::read_text<std::vector<OrderDetail>>(text);
}
inline std::string serialize_order_detail_json(const OrderDetail& o) { return json::write_text(o); }
inline std::string serialize_orders_json(const std::vector<OrderDetail>& o) { return json::write_text(o); }
inline nlohmann::json order_detail_to_value(const OrderDetail& o) { return json::to_json(o); }

inline Result<PaymentMethod, ReadResult> deserialize_payment_method(const nlohmann::ordered_json& v) {
    return read_record<PaymentMethod>(v);
}
inline Result<std::vector<PaymentMethod>, ReadResult> deserialize_payment_methods_json(std::string_view text) {
    return json::read_text<std::vector<PaymentMethod>>(text);
}
inline std::string serialize_payment_methods_json(const std::vector<PaymentMethod>& m) { return json::write_text(m); }
inline nlohmann::json payment_method_to_value(const PaymentMethod& m) { return json::to_json(m); }

inline Result<std::vector<Notice>, ReadResult> deserialize_notice(const nlohmann::ordered_json& v) {
    return read_records<Notice>(v);
}
inline std::string serialize_notices_json(const std::vector<Notice>& n) { return json::write_text(n); }

inline Result<std::vector<InviteCode>, ReadResult> deserialize_invite_codes_json(std::string_view text) {
    return json::read_text<std::vector<InviteCode>>(text);
}
inline Result<InviteStat, ReadResult> deserialize_invite_stat_json(std::string_view text) {
    return json::read_text<InviteStat>(text);
}
inline std::string serialize_invite_data_json(const InviteData& d) { return json::write_text(d); }

inline Result<std::vector<TrafficLog>, ReadResult> deserialize_traffic_logs(const nlohmann::ordered_json& v) {
    return read_records<TrafficLog>(v);
}
inline std::string serialize_traffic_logs_json(const std::vector<TrafficLog>& t) { return json::write_text(t); }

}  // namespace tavrel::api
