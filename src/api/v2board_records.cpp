/*
 * Maps panel JSON objects onto the client's structs for accounts, plans, orders, payment methods,
 * notices, invites and traffic. A json_record() table ties JSON keys to members; the kind given
 * with a field sets which value forms it takes, and its presence sets whether the key may be
 * missing. PanelClient::fetch_record passes the reply's "data" to read_json and turns a refusal
 * into E5001, so one field marked required can fail a whole fetch. User and Plan read numbers with
 * lenient kinds, UserInfo and SubscribePlan with strict ones. read_invite_stat works apart from
 * the tables: it fills InviteStat by array position and reports no error.
 */
#include "api/v2board_records.hpp"

#include <cmath>
#include <limits>

namespace tavrel::api {

namespace {

using json::defaulted;
using json::field;
using json::lenient_bool;
using json::lenient_i64;
using json::lenient_opt_f64;
using json::lenient_opt_i64;
using json::required;

// Texts that may be null or missing (absent), also at the end of a short array.
constexpr json::OptionalKind<json::StringKind> opt_text{};
// The strict kinds of the account replies.
constexpr json::IntKind<std::int64_t> i64{};
// Used together with `defaulted` in UserInfo and SubscribePlan, so an absent balance or price is
// no error there, while transfer_enable takes i64 with `required` and must be present.
constexpr json::OptionalKind<json::IntKind<std::int64_t>> opt_i64{};
// The 32-bit width serves only device_limit and speed_limit of SubscribePlan; Plan reads the same
// two keys through a 64-bit lenient kind, so the two structs do not share a range for them.
constexpr json::OptionalKind<json::IntKind<std::int32_t>> opt_i32{};

// true, false, or an integer (0 is false): the account's "banned" as panels send it.
struct IntOrBool {
    using value_type = bool;
    // The kind carries its own presence, which is why the "banned" entry in UserInfo names none. A
    // reply without the key is therefore not refused on that account.
    static constexpr json::Presence presence = json::Presence::defaulted;
    // Writes `out` only on the branches that return true. Any other node type, such as a string
    // "1", ends at invalid_type, which records the expected forms in the error, and `out` keeps
    // what it held before.
    bool read(const json::Node& n, bool& out, json::ReadContext& ctx) const {
        if (n.type == json::Type::boolean) {
            out = n.boolean;
            return true;
        }
        // Signed and unsigned integers are separate node types with separate storage (`i` and
        // `u`), so each needs its own branch. Any nonzero value counts as true: 1, 2 and -1 all
        // give true, and only 0 gives false.
        if (n.type == json::Type::integer) {
            out = n.i != 0;
            return true;
        }
        if (n.type == json::Type::unsigned_integer) {
            out = n.u != 0;
            return true;
        }
        return ctx.invalid_type(n, "a boolean or an integer");
    }
    // Output is a JSON boolean whichever form was read: a "banned" of 1 is read as true and
    // written back as true, not as 1.
    void write(bool v, json::Node& out) const { out = json::Node::of_bool(v); }
};

// Gives optional text members one common rule, opt_text with `defaulted`, so entries such as
// subscribe_url, content and icon cannot drift apart in how they treat an absent text. R is
// deduced from the member pointer, so calls need no template argument.
template <class R>
json::Field<R> opt_text_field(std::string key, std::optional<std::string> R::*m) {
    return field(std::move(key), m, opt_text, defaulted);
}

}  // namespace

// Only "email" is required here; the numbers go through the lenient kinds. The subscription token
// sits under "subscribe_token", whereas UserInfo reads its own from "token", so the two tables are
// not interchangeable for one JSON object.
const json::Record<User>& User::json_record() {
    // A function-local static is built on the first call, and the language guarantees that this
    // happens once even when threads race. It also avoids depending on the initialization order of
    // other source files. The returned reference stays valid until program shutdown; the other
    // tables follow the same pattern.
    static const json::Record<User> r{"User",
                                      {
                                          field("email", &User::email, required),
                                          field("transfer_enable", &User::transfer_enable, lenient_i64),
                                          field("upload_traffic", &User::upload_traffic, lenient_i64),
                                          field("download_traffic", &User::download_traffic, lenient_i64),
                                          field("expired_at", &User::expired_at, lenient_opt_i64),
                                          field("plan_id", &User::plan_id, lenient_opt_i64),
                                          field("balance", &User::balance, lenient_opt_i64),
                                          field("commission_balance", &User::commission_balance, lenient_opt_i64),
                                          field("uuid", &User::uuid, defaulted),
                                          field("banned", &User::banned, lenient_bool),
                                          opt_text_field("subscribe_token", &User::subscribe_token),
                                          opt_text_field("subscribe_url", &User::subscribe_url),
                                          field("reset_day", &User::reset_day, lenient_opt_i64),
                                          opt_text_field("plan_name", &User::plan_name),
                                      }};
    return r;
}

// The strict counterpart of User, read by fetch_user_info. "email" and "transfer_enable" must be
// present, and the integers use the strict kinds, so a number form that User's lenient kinds would
// take may be refused here. "banned" is the exception, with IntOrBool taking both a boolean and an
// integer.
const json::Record<UserInfo>& UserInfo::json_record() {
    static const json::Record<UserInfo> r{
        "UserInfo",
        {
            field("email", &UserInfo::email, required),
            field("transfer_enable", &UserInfo::transfer_enable, i64, required),
            field("upload_traffic", &UserInfo::upload_traffic, i64, defaulted),
            field("download_traffic", &UserInfo::download_traffic, i64, defaulted),
            field("expired_at", &UserInfo::expired_at, opt_i64, defaulted),
            field("plan_id", &UserInfo::plan_id, opt_i64, defaulted),
            field("balance", &UserInfo::balance, opt_i64, defaulted),
            field("commission_balance", &UserInfo::commission_balance, opt_i64, defaulted),
            field("uuid", &UserInfo::uuid, defaulted),
            field("banned", &UserInfo::banned, IntOrBool{}),
            opt_text_field("token", &UserInfo::token),
            opt_text_field("subscribe_url", &UserInfo::subscribe_url),
            field("reset_day", &UserInfo::reset_day, opt_i64, defaulted),
        }};
    return r;
}

const json::Record<SubscribePlan>& SubscribePlan::json_record() {
    using P = SubscribePlan;
    // The record is named "Plan", the same as the table of the Plan struct, so the record name
    // alone does not tell which of the two was being read.
    static const json::Record<P> r{"Plan",
                                   {
                                       field("id", &P::id, required),
                                       field("name", &P::name, required),
                                       field("transfer_enable", &P::transfer_enable, i64, required),
                                       field("month_price", &P::month_price, opt_i64, defaulted),
                                       field("quarter_price", &P::quarter_price, opt_i64, defaulted),
                                       field("half_year_price", &P::half_year_price, opt_i64, defaulted),
                                       field("year_price", &P::year_price, opt_i64, defaulted),
                                       field("two_year_price", &P::two_year_price, opt_i64, defaulted),
                                       field("three_year_price", &P::three_year_price, opt_i64, defaulted),
                                       field("onetime_price", &P::onetime_price, opt_i64, defaulted),
                                       field("reset_price", &P::reset_price, opt_i64, defaulted),
                                       field("device_limit", &P::device_limit, opt_i32, defaulted),
                                       field("speed_limit", &P::speed_limit, opt_i32, defaulted),
                                       opt_text_field("content", &P::content),
                                   }};
    return r;
}

// Only "id" and "name" are required. The id is lenient as well as required: the kind loosens the
// accepted value form, while `required` still insists on the key. The same rules apply to the plan
// nested in an OrderDetail.
const json::Record<Plan>& Plan::json_record() {
    static const json::Record<Plan> r{"Plan",
                                      {
                                          field("id", &Plan::id, lenient_i64, required),
                                          field("group_id", &Plan::group_id, lenient_i64),
                                          field("transfer_enable", &Plan::transfer_enable, lenient_i64),
                                          field("name", &Plan::name, required),
                                          field("show", &Plan::show, lenient_bool),
                                          field("sort", &Plan::sort, lenient_opt_i64),
                                          field("renew", &Plan::renew, lenient_bool),
                                          opt_text_field("content", &Plan::content),
                                          field("month_price", &Plan::month_price, lenient_opt_i64),
                                          field("quarter_price", &Plan::quarter_price, lenient_opt_i64),
                                          field("half_year_price", &Plan::half_year_price, lenient_opt_i64),
                                          field("year_price", &Plan::year_price, lenient_opt_i64),
                                          field("two_year_price", &Plan::two_year_price, lenient_opt_i64),
                                          field("three_year_price", &Plan::three_year_price, lenient_opt_i64),
                                          field("onetime_price", &Plan::onetime_price, lenient_opt_i64),
                                          field("reset_price", &Plan::reset_price, lenient_opt_i64),
                                          field("reset_traffic_method", &Plan::reset_traffic_method, lenient_opt_i64),
                                          field("device_limit", &Plan::device_limit, lenient_opt_i64),
                                          field("speed_limit", &Plan::speed_limit, lenient_opt_i64),
                                          field("capacity_limit", &Plan::capacity_limit, lenient_opt_i64),
                                          field("created_at", &Plan::created_at, lenient_i64),
                                          field("updated_at", &Plan::updated_at, lenient_i64),
                                      }};
    return r;
}

// Requires what identifies and prices an order: plan_id, type, period, trade_no and total_amount.
// The order's own "id" is optional, so code that needs a sure key should use trade_no. The nested
// "plan" may be null or missing, but when an object is given it is read with Plan's table, so it
// must have that table's "id" and "name".
const json::Record<OrderDetail>& OrderDetail::json_record() {
    using O = OrderDetail;
    static const json::Record<O> r{
        "OrderDetail",
        {
            field("id", &O::id, lenient_opt_i64),
            field("invite_user_id", &O::invite_user_id, lenient_opt_i64),
            field("user_id", &O::user_id, lenient_opt_i64),
            field("plan_id", &O::plan_id, lenient_i64, required),
            field("coupon_id", &O::coupon_id, lenient_opt_i64),
            field("payment_id", &O::payment_id, lenient_opt_i64),
            field("type", &O::type, lenient_i64, required),
            field("period", &O::period, required),
            field("trade_no", &O::trade_no, required),
            opt_text_field("callback_no", &O::callback_no),
            field("total_amount", &O::total_amount, lenient_i64, required),
            field("handling_amount", &O::handling_amount, lenient_opt_i64),
            field("discount_amount", &O::discount_amount, lenient_opt_i64),
            field("surplus_amount", &O::surplus_amount, lenient_opt_i64),
            field("refund_amount", &O::refund_amount, lenient_opt_i64),
            field("balance_amount", &O::balance_amount, lenient_opt_i64),
            field("surplus_order_ids", &O::surplus_order_ids, json::lenient_opt_i64_list),
            field("status", &O::status, lenient_i64),
            field("commission_status", &O::commission_status, lenient_i64),
            field("commission_balance", &O::commission_balance, lenient_i64),
            field("actual_commission_balance", &O::actual_commission_balance, lenient_opt_i64),
            field("paid_at", &O::paid_at, lenient_opt_i64),
            field("created_at", &O::created_at, lenient_i64),
            field("updated_at", &O::updated_at, lenient_i64),
            field("plan", &O::plan, json::OptionalKind<json::RecordKind<Plan>>{}, defaulted),
            field("try_out_plan_id", &O::try_out_plan_id, lenient_opt_i64),
        }};
    return r;
}

// "id", "name" and "payment" must be present. The percentage fee is read as a floating-point
// number and the fixed fee as an integer, both optional, so a method without fees still reads.
const json::Record<PaymentMethod>& PaymentMethod::json_record() {
    using M = PaymentMethod;
    static const json::Record<M> r{"PaymentMethod",
                                   {
                                       field("id", &M::id, lenient_i64, required),
                                       field("name", &M::name, required),
                                       field("payment", &M::payment, required),
                                       opt_text_field("icon", &M::icon),
                                       field("handling_fee_percent", &M::handling_fee_percent, lenient_opt_f64),
                                       field("handling_fee_fixed", &M::handling_fee_fixed, lenient_opt_i64),
                                       field("sort", &M::sort, lenient_opt_i64),
                                       field("enable", &M::enable, lenient_bool),
                                   }};
    return r;
}

// "tags" takes an optional list of strings through a lenient kind, so a notice without tags still
// reads, while one without "title" or "content" is refused.
const json::Record<Notice>& Notice::json_record() {
    static const json::Record<Notice> r{"Notice",
                                        {
                                            field("id", &Notice::id, lenient_i64, required),
                                            field("title", &Notice::title, required),
                                            field("content", &Notice::content, required),
                                            field("tags", &Notice::tags, json::lenient_opt_string_list),
                                            opt_text_field("img_url", &Notice::img_url),
                                            field("show", &Notice::show, lenient_bool),
                                            field("created_at", &Notice::created_at, lenient_i64),
                                            field("updated_at", &Notice::updated_at, lenient_i64),
                                        }};
    return r;
}

// Here "user_id" and "code" are the required keys and "id" is optional, the reverse of most id
// fields in the lenient tables, so callers cannot count on an id being set.
const json::Record<InviteCode>& InviteCode::json_record() {
    static const json::Record<InviteCode> r{"InviteCode",
                                            {
                                                field("id", &InviteCode::id, lenient_opt_i64),
                                                field("user_id", &InviteCode::user_id, lenient_i64, required),
                                                field("code", &InviteCode::code, required),
                                                field("status", &InviteCode::status, lenient_i64),
                                                field("pv", &InviteCode::pv, lenient_opt_i64),
                                                field("created_at", &InviteCode::created_at, lenient_i64),
                                                field("updated_at", &InviteCode::updated_at, lenient_i64),
                                            }};
    return r;
}

// The keyed form of the statistics, with no required field. read_invite_stat fills the same five
// members, in this order, from an array.
const json::Record<InviteStat>& InviteStat::json_record() {
    using S = InviteStat;
    static const json::Record<S> r{"InviteStat",
                                   {
                                       field("registered_users", &S::registered_users, lenient_i64),
                                       field("valid_commission", &S::valid_commission, lenient_i64),
                                       field("pending_commission", &S::pending_commission, lenient_i64),
                                       field("commission_rate", &S::commission_rate, lenient_i64),
                                       field("available_commission", &S::available_commission, lenient_i64),
                                   }};
    return r;
}

// Both parts are required, so an object with codes but no "stat" is refused. Neither entry names a
// kind, which leaves it to follow from the member's type.
const json::Record<InviteData>& InviteData::json_record() {
    static const json::Record<InviteData> r{"InviteData",
                                            {
                                                field("codes", &InviteData::codes, required),
                                                field("stat", &InviteData::stat, required),
                                            }};
    return r;
}

// Nothing is required, so a log entry that lacks some keys does not fail the read for that reason.
// "rate" and "server_rate" are separate optional numbers, and neither stands in for the other
// here.
const json::Record<TrafficLog>& TrafficLog::json_record() {
    using T = TrafficLog;
    static const json::Record<T> r{"TrafficLog",
                                   {
                                       field("id", &T::id, lenient_opt_i64),
                                       field("user_id", &T::user_id, lenient_i64),
                                       field("u", &T::u, lenient_i64),
                                       field("d", &T::d, lenient_i64),
                                       field("node_id", &T::node_id, lenient_opt_i64),
                                       field("rate", &T::rate, lenient_opt_f64),
                                       field("server_rate", &T::server_rate, lenient_opt_f64),
                                       field("record_at", &T::record_at, lenient_i64),
                                       field("created_at", &T::created_at, lenient_i64),
                                       field("updated_at", &T::updated_at, lenient_i64),
                                   }};
    return r;
}

// Position decides the meaning: [3, 1250, 0, 10, 900] gives registered_users 3, valid_commission
// 1250, pending_commission 0, commission_rate 10 and available_commission 900. An element that is
// not a number, or does not fit, leaves its member at the initial value without affecting the
// others.
InviteStat read_invite_stat(const nlohmann::ordered_json& stat) {
    InviteStat out;
    // The type is tested first because size() also counts an object's members, and indexing an
    // object by number throws. The size test matters too, since indexing a const array past its
    // end is undefined. Four elements therefore give an untouched result, not a partial one;
    // elements after the fifth are ignored.
    if (!stat.is_array() || stat.size() < 5) return out;
    // The order of these pointers is the wire order of the array. Reordering them would put values
    // in the wrong members with no error.
    std::int64_t* slots[] = {&out.registered_users, &out.valid_commission, &out.pending_commission,
                             &out.commission_rate, &out.available_commission};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& v = stat[i];
        // In nlohmann::json is_number_integer() is true for unsigned values too, so they are
        // excluded here and go to the range check below. The parser stores non-negative integers
        // as unsigned, so parsed text reaches this branch only with negative numbers.
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            *slots[i] = v.get<std::int64_t>();
        } else if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            // 9223372036854775807 is still stored; 9223372036854775808 is skipped, since
            // converting it would not keep its value.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                *slots[i] = static_cast<std::int64_t>(u);
        } else if (v.is_number_float()) {
            // Drops the fraction toward zero, so 12.9 becomes 12 and -12.9 becomes -12. The range
            // test has to come before the cast, because converting an out-of-range double to an
            // integer is undefined behaviour. The lower bound is inclusive since -2^63 is itself a
            // valid int64.
            const double d = std::trunc(v.get<double>());
            // 2^63 itself is out of range; every double below it converts exactly.
            if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
                *slots[i] = static_cast<std::int64_t>(d);
        }
    }
    return out;
}

}  // namespace tavrel::api
