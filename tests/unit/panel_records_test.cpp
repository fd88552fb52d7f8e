// The panel's records: lenient members, strict texts, the one written form, and what the real
// V2Board 1.7 sends (decimals as texts, members left out).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/v2board_records.hpp"

namespace {

using namespace tavrel::api;
using nlohmann::ordered_json;

// Feeds JSON texts to the panel's record readers and compares the values, the exact error texts
// and the written form. Replies pass through j, which parses them into an ordered document before
// a reader sees them; the readers of cached text take the raw string instead. Plans, orders and
// users are also written and read back, and must come out equal. The tables of cases run one loop
// each, with the JSON traced so that a failure names its input. j lets the parser throw on
// malformed text, so the literals given to it must be valid JSON.
ordered_json j(const char* text) { return ordered_json::parse(text); }

TEST(PanelRecordsTest, APlanWithOnlyIdAndNameIsWrittenWithEveryMember) {
    auto plan = deserialize_plan(j(R"({"id": 7, "name": "Basic"})"));
    ASSERT_TRUE(plan.ok()) << plan.error();
    // Comparing one whole string pins the order of the members and the explicit nulls as well as
    // the values. Absent numbers such as group_id become 0, but an absent price or limit stays
    // null, so "not offered" is not confused with a price of zero.
    EXPECT_EQ(serialize_plan_json(plan.value()),
              R"({"id":7,"group_id":0,"transfer_enable":0,"name":"Basic","show":false,"sort":null,"renew":false,)"
              R"("content":null,"month_price":null,"quarter_price":null,"half_year_price":null,"year_price":null,)"
              R"("two_year_price":null,"three_year_price":null,"onetime_price":null,"reset_price":null,)"
              R"("reset_traffic_method":null,"device_limit":null,"speed_limit":null,"capacity_limit":null,)"
              R"("created_at":0,"updated_at":0})");
    // The cached form is a list, so the single plan is wrapped, and Plan's own equality decides
    // whether anything was lost on the way.
    auto back = deserialize_plans_json(serialize_plans_json({plan.value()}));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->front(), plan.value());
}

TEST(PanelRecordsTest, PlanMembersReadLenientlyAndTextsStrictly) {
    struct Case {
        const char* json;
        const char* error;  // empty: reads
        // Left null in the refused cases; the loop calls it only after a successful read.
        std::function<void(const Plan&)> check;
    };
    const Case cases[] = {
        {R"({"id":"12","name":"A","show":"TRUE","month_price":"1500","year_price":9.9})", "",
         [](const Plan& p) {
             // The id and the price arrive as texts and read as numbers, and "TRUE" counts as true
             // despite its upper case.
             EXPECT_EQ(p.id, 12);
             EXPECT_TRUE(p.show);
             EXPECT_EQ(p.month_price, 1500);
             // A price with a fraction becomes no value: 9.9 is neither cut to 9 nor rounded to
             // 10, and the rest of the plan still reads.
             EXPECT_FALSE(p.year_price);
         }},
        {R"({"id":null,"name":"A","show":0,"onetime_price":""})", "",
         [](const Plan& p) {
             // A null id counts as present and reads as 0, while leaving the id out fails the
             // plan, as the case after this one shows.
             EXPECT_EQ(p.id, 0);
             EXPECT_FALSE(p.show);
             // An empty text is no price, not a price of 0.
             EXPECT_FALSE(p.onetime_price);
         }},
        {R"({"name":"A"})", "missing field `id`", nullptr},
        {R"({"id":1,"name":null})", "invalid type: null, expected a string", nullptr},
        {R"("plan")", "invalid type: string \"plan\", expected struct Plan", nullptr},
        {R"([])", "invalid length 0, expected struct Plan with 22 elements", nullptr},
        {R"([1,2,3])", "invalid length 3, expected struct Plan with 22 elements", nullptr},
        // The full row V2Board sends: unknown members skipped.
        {R"({"id":1,"group_id":1,"transfer_enable":100,"name":"Pro","speed_limit":null,"show":1,"sort":null,)"
         R"("renew":1,"content":"<p>x<\/p>","month_price":1000,"quarter_price":null,"half_year_price":null,)"
         R"("year_price":10000,"two_year_price":null,"three_year_price":null,"onetime_price":null,)"
         R"("reset_price":500,"reset_traffic_method":null,"capacity_limit":null,"created_at":1700000000,)"
         R"("updated_at":1700000001,"extra":{"a":[1]}})",
         "",
         [](const Plan& p) {
             EXPECT_EQ(p.name, "Pro");
             // The escaped slash is undone by the JSON parser; the markup itself stays in the
             // content unchanged.
             EXPECT_EQ(p.content, "<p>x</p>");
             EXPECT_TRUE(p.renew);
             EXPECT_EQ(p.reset_price, 500);
         }},
    };
    // A parsed reply keeps one value per key; the cached text keeps both and is refused.
    auto twice = deserialize_plans_json(R"([{"id":1,"name":"A","id":1}])");
    ASSERT_FALSE(twice.ok());
    // With a start of 0, rfind matches only at the beginning, so this is a prefix check and the
    // column that follows is left open.
    EXPECT_EQ(twice.error().rfind("duplicate field `id` at line 1", 0), 0u) << twice.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto plan = deserialize_plan(j(c.json));
        // An empty error text has the terminating zero as its first character, so it selects the
        // branch that expects a successful read.
        if (*c.error) {
            ASSERT_FALSE(plan.ok());
            EXPECT_EQ(plan.error(), c.error);
        } else {
            ASSERT_TRUE(plan.ok()) << plan.error();
            c.check(plan.value());
        }
    }
}

TEST(PanelRecordsTest, OrdersFromTheRealPanelAndTheirCacheForm) {
    // /user/order/fetch leaves out id and user_id, and "plan" when the plan was deleted.
    const char* fetched = R"([{"invite_user_id":null,"plan_id":1,"coupon_id":null,"payment_id":null,"type":1,)"
                          R"("period":"month_price","trade_no":"2026121616121645678912345","callback_no":null,)"
                          R"("total_amount":1000,"surplus_order_ids":[3,"4",null],"status":0,"created_at":1,)"
                          R"("updated_at":2}])";
    auto orders = read_records<OrderDetail>(j(fetched));
    ASSERT_TRUE(orders.ok()) << orders.error();
    const OrderDetail& o = orders->front();
    EXPECT_FALSE(o.id);
    EXPECT_FALSE(o.plan);
    EXPECT_EQ(o.total_amount, 1000);
    // The text "4" reads as a number and the null is dropped, not turned into 0: [3,"4",null]
    // gives two ids.
    EXPECT_EQ(o.surplus_order_ids, (std::vector<std::int64_t>{3, 4}));
    auto back = deserialize_orders_json(serialize_orders_json(orders.value()));
    ASSERT_TRUE(back.ok()) << back.error();
    // Equality of the lists also covers the members that were absent, such as id and plan: they
    // must come back absent after being written.
    EXPECT_EQ(back.value(), orders.value());

    struct Case {
        const char* json;
        const char* error;
    };
    // Texts stay strict, so a numeric trade_no is refused. An empty plan object counts as present
    // and fails on the plan's own id, whereas an absent plan is accepted above. The length in the
    // last error is not the array's size: an empty array is reported as 3 here, but as 0 for a
    // Plan.
    const Case failures[] = {
        {R"({"plan_id":1,"type":1,"period":"month_price","trade_no":123,"total_amount":0})",
         "invalid type: integer `123`, expected a string"},
        {R"({"plan_id":1,"type":1,"period":"m","trade_no":"T","total_amount":0,"plan":{}})", "missing field `id`"},
        {R"({"plan_id":1,"type":1,"period":"m","total_amount":0})", "missing field `trade_no`"},
        {R"([])", "invalid length 3, expected struct OrderDetail with 26 elements"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.json);
        auto r = deserialize_order_detail(j(c.json));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    // A failing element fails the whole list.
    EXPECT_FALSE(
        read_records<OrderDetail>(j(R"([{"plan_id":1,"type":1,"period":"m","trade_no":"T","total_amount":0},{}])"))
            .ok());
}

TEST(PanelRecordsTest, PaymentMethodsAsV2BoardSendsThem) {
    // No "enable" and no "sort" (only enabled methods are listed), the fee percent a DECIMAL text.
    auto methods = read_records<PaymentMethod>(j(
        R"([{"id":1,"name":"Alipay","payment":"EPay","icon":null,"handling_fee_fixed":null,"handling_fee_percent":"1.50"}])"));
    ASSERT_TRUE(methods.ok()) << methods.error();
    // An absent enable means enabled, whereas an explicit null means disabled, as the table below
    // shows; the two must not be merged into one default.
    EXPECT_TRUE(methods->front().enable);
    EXPECT_EQ(methods->front().handling_fee_percent, 1.5);
    // The fee percent arrived as the text "1.50" but is written as the number 1.5, and the
    // filled-in enable is written out too, so the cached form no longer depends on the default.
    EXPECT_EQ(serialize_payment_methods_json(methods.value()),
              R"([{"id":1,"name":"Alipay","payment":"EPay","icon":null,"handling_fee_percent":1.5,)"
              R"("handling_fee_fixed":null,"sort":null,"enable":true}])");

    struct Case {
        // A raw JSON token pasted into the object below; the inner quotes make the difference
        // between the number 1 and the text "1".
        const char* enable;
        bool expected;
    };
    for (const Case c : {Case{"1", true}, Case{"\"1\"", true}, Case{"\"true\"", true}, Case{"0", false},
                         Case{"false", false}, Case{"null", false}}) {
        SCOPED_TRACE(c.enable);
        auto m = deserialize_payment_method(
            j((std::string(R"({"id":3,"name":"A","payment":"B","enable":)") + c.enable + "}").c_str()));
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m->enable, c.expected);
    }
    auto empty_fee = deserialize_payment_method(j(R"({"id":3,"name":"A","payment":"B","handling_fee_percent":""})"));
    ASSERT_TRUE(empty_fee.ok());
    // No fee is kept apart from a fee of 0, as with the empty price of a plan.
    EXPECT_FALSE(empty_fee->handling_fee_percent);
}

TEST(PanelRecordsTest, NoticesInvitationsAndTrafficLog) {
    // The reader takes the whole list despite its singular name. An empty tags array reads as no
    // tags, and "yes" is accepted as true.
    auto notices = deserialize_notice(j(R"([{"id":"5","title":"t","content":"<b>c</b>","tags":[],"show":"yes"}])"));
    ASSERT_TRUE(notices.ok()) << notices.error();
    EXPECT_EQ(notices->front().id, 5);
    EXPECT_FALSE(notices->front().tags);
    EXPECT_TRUE(notices->front().show);
    auto no_content = deserialize_notice(j(R"([{"id":5,"title":"t"}])"));
    ASSERT_FALSE(no_content.ok());
    // The content is required even though show and tags may be left out, and one notice without it
    // fails the list.
    EXPECT_EQ(no_content.error(), "missing field `content`");

    // What /user/stat/getTrafficLog really sends: five keys, server_rate as a DECIMAL text.
    auto logs =
        deserialize_traffic_logs(j(R"([{"u":"1024","d":2048,"record_at":86400,"user_id":1,"server_rate":"1.50"}])"));
    ASSERT_TRUE(logs.ok()) << logs.error();
    EXPECT_EQ(logs->front().u, 1024);
    EXPECT_EQ(logs->front().server_rate, 1.5);
    // The text rate comes back as a number under server_rate, while rate stays null: one is not
    // copied into the other.
    EXPECT_EQ(serialize_traffic_logs_json(logs.value()),
              R"([{"id":null,"user_id":1,"u":1024,"d":2048,"node_id":null,"rate":null,"server_rate":1.5,)"
              R"("record_at":86400,"created_at":0,"updated_at":0}])");
    auto via_log_at = deserialize_traffic_logs(j(R"([{"log_at":5}])"));
    ASSERT_TRUE(via_log_at.ok());
    // The name log_at is accepted for record_at, and a row with nothing else still reads.
    EXPECT_EQ(via_log_at->front().record_at, 5);
    auto both = deserialize_traffic_logs(j(R"([{"record_at":5,"log_at":5}])"));
    ASSERT_FALSE(both.ok());
    // Both names fill the same member, so giving both is a duplicate even with equal values, and
    // the error uses the name record_at.
    EXPECT_EQ(both.error(), "duplicate field `record_at`");

    struct StatCase {
        const char* json;
        InviteStat expected;
    };
    // The stat is read by position. A text is not converted here, unlike in a plan: "1200" gives
    // 0, as does null, and a sixth element is ignored. A fraction is cut, 617.5 to 617. Fewer than
    // five elements, or an object, give all zeros instead of a partly filled stat.
    const StatCase stats[] = {
        {"[4, 1200, 300, 10, 900]", {4, 1200, 300, 10, 900}},
        {"[4, \"1200\", null, 10, 900, 7]", {4, 0, 0, 10, 900}},
        // V2Board's pending commission with distribution on.
        {"[4, 1200, 617.5, 10, 900]", {4, 1200, 617, 10, 900}},
        {"[1, 2, 3, 4]", {}},
        {"{}", {}},
    };
    for (const auto& c : stats) {
        SCOPED_TRACE(c.json);
        // The reader returns the stat itself with no error to check, so a caller cannot tell a
        // malformed reply from real zeros.
        EXPECT_EQ(read_invite_stat(j(c.json)), c.expected);
    }
    EXPECT_EQ(serialize_invite_data_json(InviteData{}),
              R"({"codes":[],"stat":{"registered_users":0,"valid_commission":0,"pending_commission":0,)"
              R"("commission_rate":0,"available_commission":0}})");
}

TEST(PanelRecordsTest, AccountRecordsReadStrictly) {
    // What V2Board 1.7's /user/info sends: no u, d, token, subscribe_url, reset_day.
    auto info = read_record<UserInfo>(
        j(R"({"email":"demo@example.com","transfer_enable":107374182400,"last_login_at":null,"created_at":1,)"
          R"("banned":0,"remind_expire":1,"remind_traffic":1,"expired_at":0,"balance":1000,)"
          R"("commission_balance":0,"plan_id":1,"discount":null,"commission_rate":null,"telegram_id":null,)"
          R"("uuid":"u-1","avatar_url":"https:\/\/cdn.v2ex.com\/gravatar\/x"})"));
    ASSERT_TRUE(info.ok()) << info.error();
    // The panel left out u, and the missing traffic reads as 0 instead of failing the record.
    EXPECT_EQ(info->upload_traffic, 0);
    EXPECT_EQ(info->expired_at, 0);
    EXPECT_FALSE(info->banned);

    struct Case {
        const char* json;
        const char* error;
    };
    // Here u is another name for upload_traffic, so both together are a duplicate. Unlike a
    // payment method's enable, banned takes no text, and a fractional transfer_enable is refused,
    // not cut.
    const Case cases[] = {
        {R"({"email":"a","transfer_enable":1,"u":1,"upload_traffic":1})", "duplicate field `upload_traffic`"},
        {R"({"email":"a","transfer_enable":1,"banned":"1"})",
         "invalid type: string \"1\", expected a boolean or an integer"},
        {R"({"email":"a","transfer_enable":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"transfer_enable":1})", "missing field `email`"},
        {R"(null)", "invalid type: null, expected struct UserInfo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = read_record<UserInfo>(j(c.json));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    // The boolean form of banned, next to the integer 0 read above.
    EXPECT_TRUE(read_record<UserInfo>(j(R"({"email":"a","transfer_enable":1,"banned":true})"))->banned);

    // The plan inside getSubscribe: a whole row reads; a missing or mistyped member fails it.
    EXPECT_TRUE(
        read_record<SubscribePlan>(j(R"({"id":1,"name":"Pro","transfer_enable":100,"show":1,"speed_limit":null})"))
            .ok());
    EXPECT_FALSE(read_record<SubscribePlan>(j(R"({"id":1,"name":"Pro"})")).ok());
    EXPECT_FALSE(
        read_record<SubscribePlan>(j(R"({"id":1,"name":"Pro","transfer_enable":1,"device_limit":true})")).ok());

    User user;
    user.email = "a@b";
    user.expired_at = 5;
    const std::string text = serialize_user_json(user);
    // Only email and expired_at were set, so the rest shows the defaults: traffic counts and
    // banned are written as 0 and false, the optional members as null and never left out.
    EXPECT_EQ(text, R"({"email":"a@b","transfer_enable":0,"upload_traffic":0,"download_traffic":0,"expired_at":5,)"
                    R"("plan_id":null,"balance":null,"commission_balance":null,"uuid":"","banned":false,)"
                    R"("subscribe_token":null,"subscribe_url":null,"reset_day":null,"plan_name":null})");
    EXPECT_EQ(deserialize_user_json(text).value(), user);
}

}  // namespace
