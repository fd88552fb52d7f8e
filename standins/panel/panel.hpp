#pragma once
// The stand-in V2Board 1.7 panel: its data in memory (loaded from the demo file), the panel's
// routes under /api/v1 with the real panel's envelope, statuses, types and habits, the
// subscription download, the stand-in's own "pay" page and the remote-configuration link server.
// The HTTP glue, the test knobs and the request journal live in server.*.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::standins::panel {

using ojson = nlohmann::ordered_json;

// What a route sees of a request.
struct Request {
    std::string method;                             // upper case; HEAD arrives as GET
    std::string path;                               // without the query
    std::multimap<std::string, std::string> query;  // decoded
    std::string body;
    std::string content_type;
    std::map<std::string, std::string> headers;  // names lower case
    std::string header(const std::string& lower_name) const {
        const auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

// Laravel's HTML error page for 404 and 405 (JSON when the client itself asks for JSON).
Reply http_error_page(const Request& req, int status, const std::string& allow = {});

class Panel {
public:
    explicit Panel(ojson demo);

    // Every route but the knobs. Thread-safe.
    Reply handle(const Request& req);

    // Knob state and actions, for server.*; each takes the lock itself.
    void reset();
    void set_session_rejection_status(int status);
    // The rejection status and gift-card route given at start, kept again by reset().
    void set_startup_knobs(int rejection_status, bool giftcard_route);
    int expire_sessions(const std::optional<std::string>& email);
    bool mark_paid(const std::string& trade_no);
    void set_giftcard_route(bool present);
    void patch_settings(const ojson& patch);
    bool patch_account(const std::string& email, const ojson& patch);
    void set_published_domains(std::vector<std::string> domains);
    std::vector<std::string> published_domains() const;
    ojson email_codes() const;
    ojson state_dump() const;
    std::pair<std::string, std::string> demo_account() const;

private:
    struct Account {
        ojson row;  // every column, in the panel's order
        std::string password;
        std::set<std::string> sessions;
    };
    struct EmailCode {
        std::string code;
        std::int64_t sent_at = 0;
    };

    void load_locked();
    Account* account_by_id(std::int64_t id);
    Account* account_by_email(const std::string& email);
    const ojson* plan_by_id(std::int64_t id) const;
    ojson plan_reply(const ojson& plan) const;
    ojson order_reply(const ojson& order, bool with_ids) const;
    std::int64_t active_users_on_plan(std::int64_t plan_id) const;
    void apply_paid_order(ojson& order);
    std::string own_base(const Request& req) const;

    // Route bodies, called with the lock held. `user` is the signed-in account.
    Reply guest_config(const Request& req, const ojson& in);
    Reply login(const Request& req, const ojson& in);
    Reply register_account(const Request& req, const ojson& in);
    Reply send_email_verify(const Request& req, const ojson& in);
    Reply forget(const Request& req, const ojson& in);
    Reply user_info(Account& user);
    Reply get_subscribe(const Request& req, Account& user);
    Reply plan_fetch(const ojson& in);
    Reply order_fetch(Account& user, const ojson& in);
    Reply payment_methods();
    Reply order_detail(Account& user, const ojson& in);
    Reply order_save(Account& user, const ojson& in);
    Reply order_cancel(Account& user, const ojson& in);
    Reply order_checkout(const Request& req, Account& user, const ojson& in);
    Reply coupon_check(Account& user, const ojson& in);
    Reply redeem_giftcard(Account& user, const ojson& in);
    Reply notice_fetch(const ojson& in);
    Reply invite_fetch(Account& user);
    Reply invite_save(Account& user);
    Reply traffic_log(Account& user);
    Reply client_subscribe(const Request& req, const ojson& in);
    Reply pay_page(const Request& req, const std::string& trade_no);
    Reply published_copy(const std::string& name);

    // Coupon rules shared by the coupon check and the order; an error text or the coupon.
    std::pair<const ojson*, std::string> check_coupon_locked(const std::optional<std::string>& code,
                                                             std::optional<std::int64_t> plan_id, const Account& user,
                                                             const std::string* period);

    mutable std::mutex mutex_;
    const ojson demo_;
    ojson settings_;
    std::vector<Account> accounts_;
    std::vector<ojson> plans_, payment_methods_, coupons_, giftcards_, notices_, invite_codes_, commission_log_,
        traffic_log_, orders_, servers_;
    std::map<std::string, EmailCode> email_codes_;
    std::map<std::string, int> password_failures_;
    int session_rejection_status_ = 403;
    bool giftcard_route_ = true;
    int startup_rejection_status_ = 403;
    bool startup_giftcard_route_ = true;
    std::vector<std::string> published_domains_;
    std::string jwt_key_;
};

}  // namespace tavrel::standins::panel
