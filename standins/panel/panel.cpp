/*
 * Answers panel API requests from an in-memory copy of the demo JSON, which requests then change.
 * Panel::handle takes the mutex, merges query and body into one input object, matches path and
 * method against a table, checks the signed token on signed-in routes and calls one handler, which
 * returns a Reply. Handlers and private helpers run under that lock and do not take it again,
 * while the public setters and dumps take it themselves. An order starts in order_save and reaches
 * apply_paid_order through order_checkout, pay_page or mark_paid. reset reloads the data but keeps
 * the signing key and the published domains.
 */
#include "panel.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

#include "php_json.hpp"
#include "remote_config_codec.hpp"
#include "subscription.hpp"

namespace tavrel::standins::panel {
namespace {

// One message for each way a sign-in can fail: no token, a bad signature, an unknown account or an
// ended session.
constexpr const char* kNotSignedIn = "未登录或登陆已过期";
constexpr const char* kSomethingWrong = "遇到了些问题，我们正在进行处理";
constexpr std::int64_t kShanghaiOffset = 8 * 3600;  // the panel's default time zone, no DST

std::int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Puts the result under a single "data" key. Replies that need other keys beside "data", such as
// "type" or "total", go through raw_json_reply instead.
Reply data_reply(const ojson& data) { return {200, php_json(ojson{{"data", data}}), "application/json", {}}; }
Reply raw_json_reply(const ojson& body) { return {200, php_json(body), "application/json", {}}; }

// abort(code, msg) as Laravel renders it under ForceJson.
Reply abort_reply(int status, const std::string& message) {
    return {status, php_json_pretty(ojson{{"message", message}}), "application/json", {}};
}
// Business refusals such as a wrong password or a sold-out plan go out as HTTP 500, so the message
// is what tells one from another, not the status.
Reply abort500(const std::string& message) { return abort_reply(500, message); }

// A FormRequest failure: the fixed Laravel 8 summary and one message per failing field.
Reply invalid(const std::vector<std::pair<std::string, std::string>>& errors) {
    // Keyed by field, so a second error for the same field would replace the first. The callers
    // add at most one per field.
    ojson e = ojson::object();
    for (const auto& [field, text] : errors) e[field] = ojson::array({text});
    return {422, php_json(ojson{{"message", "The given data was invalid."}, {"errors", e}}), "application/json", {}};
}

// Reads a scalar as text, so a JSON number 123456 and a query value "123456" compare alike. Null,
// a missing key, arrays and objects all give nullopt; since read_input turns blank strings into
// null, a blank request field counts as missing too.
std::optional<std::string> text_in(const ojson& in, const char* key) {
    const auto it = in.find(key);
    if (it == in.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number() || it->is_boolean()) return it->dump();
    return std::nullopt;
}

// PHP's loose reading of an id: an integer, or a text of digits.
std::optional<std::int64_t> int_in(const ojson& in, const char* key) {
    const auto it = in.find(key);
    if (it == in.end() || it->is_null()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    // Cuts the fraction off: 2.9 reads as 2.
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        // Digits only, so "-1", "+5" and "1.0" give nullopt, while "007" reads as 7. The limit of
        // 18 digits keeps the value within 64 bits, so stoll below cannot throw for range.
        if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return std::stoll(s);
    }
    return std::nullopt;
}

// A JSON true or the text "1" is not a number here and yields the fallback, so the on/off settings
// read through this have to be stored as numbers.
std::int64_t int_or(const ojson& v, std::int64_t fallback) { return v.is_number() ? v.get<std::int64_t>() : fallback; }

// egulias' strict validation, in the part a person can get wrong: one "@", a local part without
// spaces, a dotted domain of letters, digits and hyphens.
bool strict_email(const std::string& s) {
    const auto at = s.find('@');
    // Refuses a missing "@", one at the very start and a second one. The local part is therefore
    // never empty, which makes the front() and back() calls below valid.
    if (at == std::string::npos || at == 0 || s.find('@', at + 1) != std::string::npos) return false;
    const std::string local = s.substr(0, at), domain = s.substr(at + 1);
    // Refuses control characters, spaces and the punctuation that would need quoting in a local
    // part. The loop variable is unsigned so that UTF-8 bytes compare as large values and not as
    // negative ones, which would fall under the space test.
    for (unsigned char c : local)
        if (c <= ' ' || c == '(' || c == ')' || c == ',' || c == ':' || c == ';' || c == '<' || c == '>' || c == '[' ||
            c == ']' || c == '\\' || c == '"')
            return false;
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string::npos) return false;
    if (domain.empty() || domain.find('.') == std::string::npos) return false;
    std::size_t start = 0;
    // Checks the domain label by label. "a..b" and "a.b." both produce an empty label and are
    // refused, as is a label that starts or ends with a hyphen.
    for (;;) {
        const auto dot = domain.find('.', start);
        const std::string label = domain.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        // Bytes from 0x80 up are let through, so a domain written in UTF-8 passes. The unsigned
        // type also keeps the argument of isalnum in its valid range.
        for (unsigned char c : label)
            if (!(std::isalnum(c) || c == '-' || c >= 0x80)) return false;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return true;
}

// Counts characters by skipping UTF-8 continuation bytes, which have the form 10xxxxxx. "密码" is
// six bytes and counts as 2, so the password minimum is in characters and not in bytes.
std::size_t utf8_length(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

// The login and registration rules: email required|email:strict, password required|min:8.
std::vector<std::pair<std::string, std::string>> check_email_password(const ojson& in, bool with_password) {
    // Gathers the failures of both fields before returning, so a client sees them together. When
    // the result is empty, text_in(in, "email") is sure to hold a value, and the handlers
    // dereference it without another check.
    std::vector<std::pair<std::string, std::string>> errors;
    const auto email = text_in(in, "email");
    if (!email)
        errors.emplace_back("email", "邮箱不能为空");
    else if (!strict_email(*email))
        errors.emplace_back("email", "邮箱格式不正确");
    if (with_password) {
        const auto password = text_in(in, "password");
        if (!password)
            errors.emplace_back("password", "密码不能为空");
        else if (utf8_length(*password) < 8)
            errors.emplace_back("password", "密码必须大于 8 个字符");
    }
    return errors;
}

// Two digits per byte, high half first: 0xa7 becomes "a7", and 16 bytes give 32 characters. Used
// for the signing key, session ids, subscription tokens and the digits of a new UUID.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    RAND_bytes(buf.data(), static_cast<int>(buf.size()));
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Draws n characters evenly from the alphabet, repeats allowed. The alphabet must not be empty, as
// a.size() - 1 would wrap around to a huge index. The generator is per thread, so threads do not
// share its state.
std::string random_from(const char* alphabet, std::size_t n) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::string a(alphabet);
    std::uniform_int_distribution<std::size_t> pick(0, a.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += a[pick(rng)];
    return out;
}

// The form JWT uses: "+" and "/" become "-" and "_", and the "=" padding is removed, so the result
// holds no character that would clash with the dots between the token's parts.
std::string base64url(std::string_view bytes) {
    std::string s = base64_encode(bytes);
    for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

// Undoes base64url. The strict decoder is handed a text padded to a multiple of four: the
// signature of 32 bytes arrives as 43 characters and gets one "=" to make 44.
std::optional<std::string> base64url_decode(std::string s) {
    for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4 != 0) s += '=';
    return base64_decode_strict(s);
}

// Returns the 32 raw bytes, not hex. They may include zero bytes, so the string is built with an
// explicit length.
std::string hmac_sha256(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string md5_hex(const std::string& text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), out, &len, EVP_md5(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 15];
    }
    return hex;
}

// Shifts the time by eight hours and then reads it as UTC, so the result does not depend on the
// host's time zone. Example: t = 57600, 16:00 UTC on 1 January 1970, becomes 86400 and reads as
// 00:00 on 2 January.
std::tm shanghai_tm(std::int64_t t) {
    const std::time_t shifted = static_cast<std::time_t>(t + kShanghaiOffset);
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    return tm;
}

// The inverse of shanghai_tm. timegm carries fields that are out of range, so month 12 turns into
// January of the next year. It also rewrites its argument, which here is the function's own copy.
std::int64_t from_shanghai_tm(std::tm tm) { return static_cast<std::int64_t>(timegm(&tm)) - kShanghaiOffset; }

// Keeps the day number and lets timegm carry what does not fit: one month after 31 January is "31
// February", which becomes 3 March, or 2 March in a leap year.
std::int64_t add_months(std::int64_t t, int months) {
    std::tm tm = shanghai_tm(t);
    tm.tm_mon += months;
    return from_shanghai_tm(tm);
}

// Takes the full year and a month counted from 0, as in tm_mon, so callers add 1900 to tm_year but
// pass tm_mon as it is.
int days_in_month(int year, int mon0) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return mon0 == 1 && leap ? 29 : days[mon0];
}

// Gives 0 for "onetime_price" and "reset_price", which have no length in months. apply_paid_order
// deals with both before it calls this.
int period_months(const std::string& period) {
    if (period == "month_price") return 1;
    if (period == "quarter_price") return 3;
    if (period == "half_year_price") return 6;
    if (period == "year_price") return 12;
    if (period == "two_year_price") return 24;
    if (period == "three_year_price") return 36;
    return 0;
}

// These names are also the price columns of a plan row. order_save checks the period against the
// list before using it as a key, so a request cannot have another column, such as "id", read as a
// price.
const std::vector<std::string> kPeriods = {"month_price",    "quarter_price",    "half_year_price", "year_price",
                                           "two_year_price", "three_year_price", "onetime_price",   "reset_price"};

// Laravel's input: the query, overlaid by a form or JSON body; TrimStrings (all but passwords)
// and ConvertEmptyStringsToNull applied.
ojson read_input(const Request& req) {
    ojson in = ojson::object();
    for (const auto& [k, v] : req.query) in[k] = v;
    // Also matches types with a suffix, such as application/problem+json, and types followed by a
    // charset.
    const bool json_body =
        req.content_type.find("/json") != std::string::npos || req.content_type.find("+json") != std::string::npos;
    if (json_body && !req.body.empty()) {
        // A body that is broken JSON or not an object is ignored without an error, leaving just
        // the query fields. A body field with the same name as a query field replaces it.
        const ojson body = ojson::parse(req.body, nullptr, false);
        if (body.is_object())
            for (const auto& [k, v] : body.items()) in[k] = v;
    } else if (req.content_type.find("application/x-www-form-urlencoded") != std::string::npos) {
        // httplib already merged the form fields into the query map.
    }
    // Cleans top-level strings only; numbers and nested values stay as they came. Passwords keep
    // their outer spaces, since those may be part of the password.
    for (auto& [k, v] : in.items()) {
        if (!v.is_string()) continue;
        std::string s = v.get<std::string>();
        if (k != "password" && k != "password_confirmation") {
            const auto b = s.find_first_not_of(" \t\n\r\v\f");
            const auto e = s.find_last_not_of(" \t\n\r\v\f");
            // A string of nothing but whitespace has no first non-blank character and becomes
            // empty, then null below. The required-field checks thus treat "   " like a missing
            // field.
            s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
        }
        if (s.empty())
            v = nullptr;
        else
            v = s;
    }
    return in;
}

// Covers element text and double-quoted attribute values, the two places where pay_page inserts
// data. "a<b" becomes "a&lt;b".
std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// Meant for 404 and 405: any status other than 404 gets the 405 title. The allow list is empty for
// a 404, and then no Allow header is sent.
Reply http_error_page(const Request& req, int status, const std::string& allow) {
    const std::string title = status == 404 ? "Not Found" : "Method Not Allowed";
    Reply r;
    r.status = status;
    if (!allow.empty()) r.headers.emplace_back("Allow", allow);
    // Laravel renders JSON for these only when the client itself asks for it.
    const std::string accept = req.header("accept");
    // Only the first entry of the Accept header decides. "application/json, text/plain" gets JSON,
    // while "text/html,application/json" gets the HTML page.
    const std::string first = accept.substr(0, accept.find(','));
    if (first.find("/json") != std::string::npos || first.find("+json") != std::string::npos) {
        const std::string message =
            status == 404
                ? ""
                : "The " + req.method + " method is not supported for this route. Supported methods: " + allow + ".";
        r.body = php_json_pretty(ojson{{"message", message}});
        return r;
    }
    r.content_type = "text/html; charset=UTF-8";
    r.body =
        "<!DOCTYPE html>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
        "        <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n\n"
        "        <title>" +
        title +
        "</title>\n    </head>\n    <body class=\"antialiased\">\n"
        "        <div class=\"relative flex items-top justify-center min-h-screen\">\n"
        "            <div class=\"flex items-center pt-8 sm:justify-start sm:pt-0\">\n"
        "                <div class=\"px-4 text-lg text-gray-500 border-r border-gray-400 tracking-wider\">\n"
        "                    " +
        std::to_string(status) +
        "                </div>\n\n"
        "                <div class=\"ml-4 text-lg text-gray-500 uppercase tracking-wider\">\n"
        "                    " +
        title +
        "                </div>\n            </div>\n        </div>\n"
        "    </body>\n</html>\n";
    return r;
}

// demo_ is kept unchanged as the source for each later reset.
Panel::Panel(ojson demo) : demo_(std::move(demo)) {
    // A fresh key for each Panel, so a token signed by an earlier run fails the signature check in
    // handle. The key is set once here and a reset does not replace it.
    jwt_key_ = random_hex(32);
    std::lock_guard lock(mutex_);
    load_locked();
}

// Signs everyone out as a side effect: the accounts are rebuilt with no sessions, so tokens handed
// out before still carry a good signature but no longer match a session.
void Panel::reset() {
    std::lock_guard lock(mutex_);
    load_locked();
}

// Rebuilds the working state from demo_. The caller must hold mutex_ and demo_ must be a JSON
// object, as value() throws on other types. Relative dates are worked out again from the current
// time, so a reset also moves them forward.
void Panel::load_locked() {
    const std::int64_t now = now_s();
    settings_ = demo_.value("settings", ojson::object());
    accounts_.clear();
    for (const auto& a : demo_.value("accounts", ojson::array())) {
        Account acc;
        acc.password = a.value("password", "");
        std::optional<std::int64_t> expired_at;
        ojson expired = nullptr;
        // A relative expiry wins over an absolute one: 30 gives now + 2,592,000 seconds, and a
        // negative number gives an account that has already expired. With neither key the expiry
        // stays null, which the handlers read as never expiring.
        if (a.contains("expires_in_days"))
            expired = now + a["expires_in_days"].get<std::int64_t>() * 86400;
        else if (a.contains("expired_at"))
            expired = a["expired_at"];
        ojson row;
        // Missing keys are stored as null, so a row has the full set of columns. Handlers read
        // rows through const references with [], which does not allow an absent key.
        for (const char* key : {"id",
                                "invite_user_id",
                                "telegram_id",
                                "email",
                                "token",
                                "uuid",
                                "balance",
                                "discount",
                                "commission_rate",
                                "commission_balance",
                                "transfer_enable",
                                "u",
                                "d",
                                "banned",
                                "is_admin",
                                "remind_expire",
                                "remind_traffic",
                                "plan_id",
                                "last_login_at",
                                "created_at"})
            row[key] = a.value(key, ojson(nullptr));
        row["expired_at"] = expired;
        acc.row = std::move(row);
        accounts_.push_back(std::move(acc));
    }
    // Copies the rows, so changes such as a lowered coupon count leave demo_ untouched. Unlike
    // accounts and orders, these rows get no nulls for missing keys; the demo data must hold the
    // keys that handlers read with [], such as "show" and "sort" of a plan.
    auto list = [&](const char* key) {
        std::vector<ojson> out;
        for (const auto& e : demo_.value(key, ojson::array())) out.push_back(e);
        return out;
    };
    plans_ = list("plans");
    payment_methods_ = list("payment_methods");
    coupons_ = list("coupons");
    giftcards_ = list("giftcards");
    notices_ = list("notices");
    invite_codes_ = list("invite_codes");
    commission_log_ = list("commission_log");
    servers_ = list("servers");

    // Midnight of the current day in the panel's time zone, the point from which "days_ago" counts
    // back.
    const std::tm today = shanghai_tm(now);
    std::tm midnight = today;
    midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
    const std::int64_t day_start = from_shanghai_tm(midnight);
    traffic_log_.clear();
    for (const auto& t : demo_.value("traffic_log", ojson::array())) {
        ojson row;
        row["u"] = t.value("u", 0);
        row["d"] = t.value("d", 0);
        // An absolute "record_at" wins. Otherwise the row is dated at a midnight: days_ago 0 is
        // the start of today, and 3 is 259,200 seconds before that.
        row["record_at"] =
            t.contains("record_at") ? t["record_at"].get<std::int64_t>() : day_start - t.value("days_ago", 0) * 86400;
        row["user_id"] = t.value("user_id", 0);
        row["server_rate"] = t.value("server_rate", "1.00");
        traffic_log_.push_back(row);
    }

    orders_.clear();
    for (const auto& o : demo_.value("orders", ojson::array())) {
        ojson row;
        // As with the accounts, missing columns become null. order_save writes the same set of
        // columns for a new order, so code that reads orders need not tell loaded ones from new
        // ones.
        for (const char* key : {"id",
                                "invite_user_id",
                                "user_id",
                                "plan_id",
                                "coupon_id",
                                "payment_id",
                                "type",
                                "period",
                                "trade_no",
                                "callback_no",
                                "total_amount",
                                "handling_amount",
                                "discount_amount",
                                "surplus_amount",
                                "refund_amount",
                                "balance_amount",
                                "surplus_order_ids",
                                "status",
                                "commission_status",
                                "commission_balance",
                                "actual_commission_balance",
                                "paid_at",
                                "created_at",
                                "updated_at"})
            row[key] = o.value(key, ojson(nullptr));
        // These two columns are 0 and not null when unset, which is also how order_save creates
        // them.
        for (const char* key : {"commission_status", "commission_balance"})
            if (row[key].is_null()) row[key] = 0;
        orders_.push_back(row);
    }
    // Pending codes, failure counts and changes made to the knobs while running are dropped; the
    // two knobs go back to the values given at startup.
    email_codes_.clear();
    password_failures_.clear();
    session_rejection_status_ = startup_rejection_status_;
    giftcard_route_ = startup_giftcard_route_;
}

// The first account in the demo data, or two empty strings when there are no accounts. main prints
// the pair at startup.
std::pair<std::string, std::string> Panel::demo_account() const {
    std::lock_guard lock(mutex_);
    if (accounts_.empty()) return {};
    return {accounts_.front().row["email"].get<std::string>(), accounts_.front().password};
}

// The pointer leads into accounts_, so it must not be kept across a registration or a reset, nor
// used after the lock is released. An account whose id is null matches no number.
Panel::Account* Panel::account_by_id(std::int64_t id) {
    for (auto& a : accounts_)
        if (a.row["id"] == id) return &a;
    return nullptr;
}

// Compares the text exactly, so addresses that differ in letter case are different accounts, both
// at sign-in and in the duplicate check of registration.
Panel::Account* Panel::account_by_email(const std::string& email) {
    for (auto& a : accounts_)
        if (a.row["email"] == email) return &a;
    return nullptr;
}

// Callers turn a null plan id into -1 with int_or, which finds nothing as long as no plan uses
// that id.
const ojson* Panel::plan_by_id(std::int64_t id) const {
    for (const auto& p : plans_)
        if (p["id"] == id) return &p;
    return nullptr;
}

// Counts the places taken on a plan. An expired account frees its place at once, while an account
// with a null expiry holds it for good.
std::int64_t Panel::active_users_on_plan(std::int64_t plan_id) const {
    const std::int64_t now = now_s();
    std::int64_t n = 0;
    for (const auto& a : accounts_) {
        const auto& e = a.row["expired_at"];
        if (a.row["plan_id"] == plan_id && (e.is_null() || int_or(e, 0) > now)) ++n;
    }
    return n;
}

// The 21 columns of a plan row, `capacity_limit` as the capacity left.
ojson Panel::plan_reply(const ojson& plan) const {
    ojson out;
    for (const char* key : {"id",
                            "group_id",
                            "transfer_enable",
                            "name",
                            "speed_limit",
                            "show",
                            "sort",
                            "renew",
                            "content",
                            "month_price",
                            "quarter_price",
                            "half_year_price",
                            "year_price",
                            "two_year_price",
                            "three_year_price",
                            "onetime_price",
                            "reset_price",
                            "reset_traffic_method",
                            "capacity_limit",
                            "created_at",
                            "updated_at"})
        out[key] = plan.value(key, ojson(nullptr));
    // A null capacity means no limit and stays null. Otherwise the active users are taken off: a
    // limit of 10 with 3 active users is reported as 7. order_save relies on this figure to tell a
    // sold-out plan.
    if (out["capacity_limit"].is_number())
        out["capacity_limit"] =
            out["capacity_limit"].get<std::int64_t>() - active_users_on_plan(plan["id"].get<std::int64_t>());
    return out;
}

// Works on a copy, so erasing the ids does not touch the stored order. The order list leaves "id"
// and "user_id" out and the detail view keeps them. When the plan cannot be found, the "plan" key
// is left out altogether.
ojson Panel::order_reply(const ojson& order, bool with_ids) const {
    ojson out = order;
    if (!with_ids) {
        out.erase("id");
        out.erase("user_id");
    }
    if (const ojson* plan = plan_by_id(int_or(order["plan_id"], -1))) out["plan"] = plan_reply(*plan);
    return out;
}

// Links are built from the host the client itself used, so they stay reachable when that differs
// from the listening address, for instance behind a forwarded port.
std::string Panel::own_base(const Request& req) const {
    const std::string host = req.header("host");
    return "http://" + (host.empty() ? std::string("127.0.0.1") : host);
}

// Marks the order done and gives the user what was bought. It does not look at the old status, so
// callers must make sure the order is still open; a second call would add another period.
void Panel::apply_paid_order(ojson& order) {
    const std::int64_t now = now_s();
    order["status"] = 3;
    order["paid_at"] = now;
    order["updated_at"] = now;
    Account* user = account_by_id(order["user_id"].get<std::int64_t>());
    const ojson* plan = plan_by_id(int_or(order["plan_id"], -1));
    // The order is already marked paid at this point. Without its user or plan there is nothing to
    // grant, so the account stays as it is.
    if (user == nullptr || plan == nullptr) return;
    ojson& row = user->row;
    const std::string period = order["period"].get<std::string>();
    // A reset pack clears the used traffic and leaves plan, allowance and expiry alone.
    if (period == "reset_price") {
        row["u"] = 0;
        row["d"] = 0;
        return;
    }
    // Decides between a renewal and a fresh start. Renewing the running plan keeps the used
    // traffic; a new plan, or the same one after it expired, starts again from zero.
    const bool same_plan = row["plan_id"] == (*plan)["id"];
    const bool active = row["expired_at"].is_null() || int_or(row["expired_at"], 0) > now;
    if (!(same_plan && active)) {
        row["u"] = 0;
        row["d"] = 0;
    }
    row["plan_id"] = (*plan)["id"];
    // Plans give their allowance in units of 1024³ bytes and accounts hold bytes: 100 becomes
    // 107,374,182,400.
    row["transfer_enable"] = (*plan)["transfer_enable"].get<std::int64_t>() * 1073741824LL;
    // Null marks an allowance without an end date; the "active" tests in this code accept it.
    if (period == "onetime_price") {
        row["expired_at"] = nullptr;
    } else {
        // A renewal counts from the old expiry, so paying ten days early does not lose those ten
        // days. Any other purchase counts from now, including one on a plan whose expiry was null.
        const std::int64_t base =
            same_plan && active && row["expired_at"].is_number() ? row["expired_at"].get<std::int64_t>() : now;
        row["expired_at"] = add_months(base, period_months(period));
    }
}

// The lock is held for the whole request, so requests are served one at a time and a handler sees
// no half-made change. Handlers must therefore not call the public methods that lock mutex_ again.
Reply Panel::handle(const Request& req) {
    std::lock_guard lock(mutex_);
    const std::string api = "/api/v1";
    const ojson in = read_input(req);

    // The remote-configuration link server and the pay page: not panel routes.
    if (req.path.rfind("/oss/", 0) == 0 && req.method == "GET") return published_copy(req.path.substr(5));
    if (req.path.rfind("/pay/", 0) == 0) {
        if (req.method != "GET" && req.method != "POST") return http_error_page(req, 405, "GET, HEAD, POST");
        return pay_page(req, req.path.substr(5));
    }
    // Compares with the trailing slash, so "/api/v1x" is not taken for an API path. GET requests
    // under /oss/ have been answered by now, and other methods there end in this 404.
    if (req.path.rfind(api + "/", 0) != 0) return http_error_page(req, 404);
    // Keeps the leading slash: "/api/v1/user/info" becomes "/user/info", the form used in the
    // table.
    const std::string route = req.path.substr(api.size());

    struct Route {
        const char* path;
        const char* method;
        int kind;  // 0 open, 1 signed in
    };
    // A new route needs a row here and a line in the matching chain below. Without that line an
    // open route would end up in client_subscribe and a signed-in one in traffic_log, the last
    // return of each chain. The kind decides whether the token check runs.
    static const std::vector<Route> routes = {
        {"/guest/comm/config", "GET", 0},
        {"/passport/auth/login", "POST", 0},
        {"/passport/auth/register", "POST", 0},
        {"/passport/comm/sendEmailVerify", "POST", 0},
        {"/passport/auth/forget", "POST", 0},
        {"/client/subscribe", "GET", 0},
        {"/user/info", "GET", 1},
        {"/user/getSubscribe", "GET", 1},
        {"/user/plan/fetch", "GET", 1},
        {"/user/order/fetch", "GET", 1},
        {"/user/order/getPaymentMethod", "GET", 1},
        {"/user/order/detail", "GET", 1},
        {"/user/order/save", "POST", 1},
        {"/user/order/cancel", "POST", 1},
        {"/user/order/checkout", "POST", 1},
        {"/user/coupon/check", "POST", 1},
        {"/user/redeemgiftcard", "POST", 1},
        {"/user/notice/fetch", "GET", 1},
        {"/user/invite/fetch", "GET", 1},
        {"/user/invite/save", "GET", 1},
        {"/user/stat/getTrafficLog", "GET", 1},
    };
    const Route* found = nullptr;
    for (const auto& r : routes)
        if (route == r.path) found = &r;
    // A disabled gift card route is answered before the method is compared, so it looks like an
    // unknown path and not like a 405.
    if (found == nullptr || (route == "/user/redeemgiftcard" && !giftcard_route_)) return http_error_page(req, 404);
    if (req.method != found->method)
        return http_error_page(req, 405, std::string(found->method) == "GET" ? "GET, HEAD" : "POST");

    if (found->kind == 0) {
        if (route == "/guest/comm/config") return guest_config(req, in);
        if (route == "/passport/auth/login") return login(req, in);
        if (route == "/passport/auth/register") return register_account(req, in);
        if (route == "/passport/comm/sendEmailVerify") return send_email_verify(req, in);
        if (route == "/passport/auth/forget") return forget(req, in);
        return client_subscribe(req, in);
    }

    // The User middleware: auth_data from the input, else the Authorization header, verbatim.
    std::string auth = text_in(in, "auth_data").value_or(req.header("authorization"));
    Account* user = nullptr;
    // Splits "header.payload.signature" at its first two dots; for "a.b.c" the signed text is
    // "a.b", the payload "b" and the signature "c". No prefix is removed, so a value starting with
    // "Bearer " fails, because the prefix becomes part of the signed text.
    if (const auto parts = auth.find('.'); !auth.empty() && parts != std::string::npos) {
        const auto second = auth.find('.', parts + 1);
        if (second != std::string::npos) {
            const std::string signing = auth.substr(0, second);
            const auto sig = base64url_decode(auth.substr(second + 1));
            const auto payload = base64url_decode(auth.substr(parts + 1, second - parts - 1));
            // The signature is compared before the payload is parsed, so claims are read only from
            // tokens signed with this Panel's key.
            if (sig && payload && *sig == hmac_sha256(jwt_key_, signing)) {
                const ojson claims = ojson::parse(*payload, nullptr, false);
                if (claims.is_object() && claims.contains("id") && claims["id"].is_number_integer() &&
                    claims.contains("session") && claims["session"].is_string()) {
                    Account* a = account_by_id(claims["id"].get<std::int64_t>());
                    // The session named in the token must still be listed on the account. This is
                    // how expire_sessions and reset end a sign-in, as the token itself carries no
                    // expiry.
                    if (a != nullptr && a->sessions.count(claims["session"].get<std::string>()) != 0) user = a;
                }
            }
        }
    }
    // The status comes from a knob, so a client can be tried against either kind of rejection.
    if (user == nullptr) return abort_reply(session_rejection_status_, kNotSignedIn);

    if (route == "/user/info") return user_info(*user);
    if (route == "/user/getSubscribe") return get_subscribe(req, *user);
    if (route == "/user/plan/fetch") return plan_fetch(in);
    if (route == "/user/order/fetch") return order_fetch(*user, in);
    if (route == "/user/order/getPaymentMethod") return payment_methods();
    if (route == "/user/order/detail") return order_detail(*user, in);
    if (route == "/user/order/save") return order_save(*user, in);
    if (route == "/user/order/cancel") return order_cancel(*user, in);
    if (route == "/user/order/checkout") return order_checkout(req, *user, in);
    if (route == "/user/coupon/check") return coupon_check(*user, in);
    if (route == "/user/redeemgiftcard") return redeem_giftcard(*user, in);
    if (route == "/user/notice/fetch") return notice_fetch(in);
    if (route == "/user/invite/fetch") return invite_fetch(*user);
    if (route == "/user/invite/save") return invite_save(*user);
    return traffic_log(*user);
}

Reply Panel::guest_config(const Request&, const ojson&) {
    // The number 0 stands for "no whitelist" and an array for an active one, so the type of this
    // field changes with the setting. register_account asks for the array only while the whitelist
    // is on.
    ojson whitelist = 0;
    if (int_or(settings_.value("email_whitelist_enable", ojson(0)), 0) != 0) {
        const ojson configured = settings_.value("email_whitelist_suffix", ojson(nullptr));
        // The setting may be an array, used as it is, or a comma-separated text: "a.com,b.com"
        // gives two entries, with no trimming of spaces. With the whitelist on but no list set,
        // the built-in one applies.
        if (configured.is_array())
            whitelist = configured;
        else if (configured.is_string()) {
            whitelist = ojson::array();
            std::string s = configured.get<std::string>();
            std::size_t start = 0;
            for (;;) {
                const auto comma = s.find(',', start);
                whitelist.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else {
            whitelist = {"gmail.com", "qq.com",      "163.com",  "yahoo.com",  "sina.com",
                         "126.com",   "outlook.com", "yeah.net", "foxmail.com"};
        }
    }
    ojson data;
    data["tos_url"] = settings_.value("tos_url", ojson(nullptr));
    // Any nonzero number is reported as 1, so clients see plain 0 or 1 whatever the settings hold.
    data["is_email_verify"] = int_or(settings_.value("is_email_verify", ojson(0)), 0) != 0 ? 1 : 0;
    data["is_invite_force"] = int_or(settings_.value("is_invite_force", ojson(0)), 0) != 0 ? 1 : 0;
    data["email_whitelist_suffix"] = whitelist;
    data["is_recaptcha"] = int_or(settings_.value("is_recaptcha", ojson(0)), 0) != 0 ? 1 : 0;
    data["recaptcha_site_key"] = settings_.value("recaptcha_site_key", ojson(nullptr));
    data["app_description"] = settings_.value("app_description", ojson(nullptr));
    data["app_url"] = settings_.value("app_url", ojson(nullptr));
    data["logo"] = settings_.value("logo", ojson(nullptr));
    return data_reply(data);
}

Reply Panel::login(const Request&, const ojson& in) {
    if (auto errors = check_email_password(in, true); !errors.empty()) return invalid(errors);
    const std::string email = *text_in(in, "email");
    const std::string password = in["password"].get<std::string>();
    // The limit is off when the setting is missing, null or 0.
    const bool limit_on = settings_.contains("password_limit_enable") &&
                          !settings_["password_limit_enable"].is_null() &&
                          int_or(settings_["password_limit_enable"], 1) != 0;
    // After five failures even the right password is refused, since this comes before the account
    // is looked up. Failures are counted by the address typed in, so unknown addresses count as
    // well; reloading the demo data clears the counts.
    if (limit_on && password_failures_[email] >= 5) return abort500("密码错误次数过多，请 60 分钟后再试。");
    Account* user = account_by_email(email);
    // An unknown address and a wrong password get the same answer. The ban is tested after this,
    // so its message appears only when the password was right.
    if (user == nullptr || user->password != password) {
        if (limit_on) ++password_failures_[email];
        return abort500("邮箱或密码错误");
    }
    if (int_or(user->row["banned"], 0) != 0) return abort500("该账户已被停止使用");
    // Each sign-in adds a session next to the existing ones, so a user can be signed in on several
    // devices at the same time.
    const std::string session = random_hex(16);
    user->sessions.insert(session);
    user->row["last_login_at"] = now_s();
    const std::string header = base64url(R"({"typ":"JWT","alg":"HS256"})");
    // The payload carries just the two claims that handle reads back: "id" to find the account and
    // "session" to check that the sign-in still holds. Header and payload are signed together as
    // one text.
    const std::string payload = base64url(php_json(ojson{{"id", user->row["id"]}, {"session", session}}));
    const std::string jwt = header + "." + payload + "." + base64url(hmac_sha256(jwt_key_, header + "." + payload));
    return data_reply(
        {{"token", user->row["token"]}, {"is_admin", int_or(user->row["is_admin"], 0)}, {"auth_data", jwt}});
}

// The checks run in a fixed order, which decides the message a client gets when several things are
// wrong. Nothing is stored until they have passed, so a refused registration leaves no account and
// does not use up the mailed code.
Reply Panel::register_account(const Request& req, const ojson& in) {
    if (auto errors = check_email_password(in, true); !errors.empty()) return invalid(errors);
    const std::string email = *text_in(in, "email");
    if (int_or(settings_.value("is_recaptcha", ojson(0)), 0) != 0 && !text_in(in, "recaptcha_data"))
        return abort500("验证码有误");
    if (int_or(settings_.value("email_whitelist_enable", ojson(0)), 0) != 0) {
        // Takes the list out of the guest_config reply, so registration accepts the same suffixes
        // that clients are shown. The suffix is the text after "@" and has to match an entry
        // exactly.
        const Reply cfg = guest_config(req, in);
        const ojson list = ojson::parse(cfg.body)["data"]["email_whitelist_suffix"];
        const std::string suffix = email.substr(email.find('@') + 1);
        if (std::find(list.begin(), list.end(), ojson(suffix)) == list.end()) return abort500("邮箱后缀不处于白名单中");
    }
    if (int_or(settings_.value("stop_register", ojson(0)), 0) != 0) return abort500("本站已关闭注册");
    const auto invite = text_in(in, "invite_code");
    const bool invite_force = int_or(settings_.value("is_invite_force", ojson(0)), 0) != 0;
    if (invite_force && !invite) return abort500("必须使用邀请码才可以注册");
    if (int_or(settings_.value("is_email_verify", ojson(0)), 0) != 0) {
        const auto code = text_in(in, "email_code");
        if (!code) return abort500("邮箱验证码不能为空");
        const auto it = email_codes_.find(email);
        // A code counts for 300 seconds, the 300th included, and must be sent with the same
        // address it was made for.
        if (it == email_codes_.end() || it->second.code != *code || now_s() - it->second.sent_at > 300)
            return abort500("邮箱验证码有误");
    }
    if (account_by_email(email) != nullptr) return abort500("邮箱已在系统中存在");
    ojson invite_user = nullptr;
    // An invite code that is unknown or no longer open stops the registration only when invites
    // are compulsory. Otherwise the account is created without an inviter.
    if (invite) {
        ojson* found = nullptr;
        for (auto& c : invite_codes_)
            if (c["code"] == *invite && int_or(c["status"], 0) == 0) found = &c;
        if (found == nullptr) {
            if (invite_force) return abort500("邀请码无效");
        } else {
            invite_user = (*found)["user_id"];
        }
    }
    std::int64_t next_id = 1;
    // One more than the highest id in use, or 1 when there are no accounts: ids 1 and 7 give 8.
    for (const auto& a : accounts_) next_id = std::max(next_id, a.row["id"].get<std::int64_t>() + 1);
    Account acc;
    acc.password = in["password"].get<std::string>();
    const std::string uuid = random_hex(16);
    ojson row;
    row["id"] = next_id;
    row["invite_user_id"] = invite_user;
    row["telegram_id"] = nullptr;
    row["email"] = email;
    row["token"] = random_hex(16);
    // Cuts the 32 hex digits into the usual groups of 8, 4, 4, 4 and 12; substr(20) takes the last
    // twelve.
    row["uuid"] = uuid.substr(0, 8) + "-" + uuid.substr(8, 4) + "-" + uuid.substr(12, 4) + "-" + uuid.substr(16, 4) +
                  "-" + uuid.substr(20);
    row["balance"] = 0;
    row["discount"] = nullptr;
    row["commission_rate"] = nullptr;
    row["commission_balance"] = 0;
    row["transfer_enable"] = 0;
    row["u"] = 0;
    row["d"] = 0;
    row["banned"] = 0;
    row["is_admin"] = 0;
    row["remind_expire"] = 1;
    row["remind_traffic"] = 1;
    row["plan_id"] = nullptr;
    row["last_login_at"] = now_s();
    row["created_at"] = now_s();
    // Zero and not null: null would mean the account never expires. A time long past keeps the new
    // account inactive until it buys a plan.
    row["expired_at"] = 0;
    acc.row = row;
    // Registration signs the user in as well, so the reply carries a token built the same way as
    // in login.
    const std::string session = random_hex(16);
    acc.sessions.insert(session);
    // The code is removed once it has served, so it cannot be used a second time.
    email_codes_.erase(email);
    // Adding to accounts_ can move its elements, so Account pointers taken earlier must not be
    // used after this.
    accounts_.push_back(std::move(acc));
    const std::string header = base64url(R"({"typ":"JWT","alg":"HS256"})");
    const std::string payload = base64url(php_json(ojson{{"id", next_id}, {"session", session}}));
    const std::string jwt = header + "." + payload + "." + base64url(hmac_sha256(jwt_key_, header + "." + payload));
    // The freshly inserted model never reloads the column default: is_admin is null here.
    return data_reply({{"token", row["token"]}, {"is_admin", nullptr}, {"auth_data", jwt}});
}

Reply Panel::send_email_verify(const Request&, const ojson& in) {
    if (auto errors = check_email_password(in, false); !errors.empty()) return invalid(errors);
    if (int_or(settings_.value("is_recaptcha", ojson(0)), 0) != 0 && !text_in(in, "recaptcha_data"))
        return abort500("验证码有误");
    const std::string email = *text_in(in, "email");
    const auto it = email_codes_.find(email);
    // A new code for the same address is refused for 60 seconds. After that it replaces the old
    // one, which stops working even if its 300 seconds are not over.
    if (it != email_codes_.end() && now_s() - it->second.sent_at < 60)
        return abort500("验证码已发送，请过一会儿再请求");
    // No mail is sent from here. The code is kept in memory, and email_codes() is the way to read
    // it.
    email_codes_[email] = {random_from("0123456789", 6), now_s()};
    return data_reply(true);
}

Reply Panel::forget(const Request&, const ojson& in) {
    // The missing code is added to the same list as the email and password failures, so a single
    // 422 reply names all of them.
    auto errors = check_email_password(in, true);
    if (!text_in(in, "email_code")) errors.emplace_back("email_code", "邮箱验证码不能为空");
    if (!errors.empty()) return invalid(errors);
    const std::string email = *text_in(in, "email");
    const auto it = email_codes_.find(email);
    // The code is checked before the account is looked up, so the "no such address" answer needs a
    // valid code first. It has the same 300-second life as in registration.
    if (it == email_codes_.end() || it->second.code != *text_in(in, "email_code") || now_s() - it->second.sent_at > 300)
        return abort500("邮箱验证码有误");
    Account* user = account_by_email(email);
    if (user == nullptr) return abort500("该邮箱不存在系统中");
    user->password = in["password"].get<std::string>();
    email_codes_.erase(email);
    return data_reply(true);
}

Reply Panel::user_info(Account& user) {
    const ojson& r = user.row;
    ojson data;
    for (const char* key : {"email", "transfer_enable", "last_login_at", "created_at", "banned", "remind_expire",
                            "remind_traffic", "expired_at", "balance", "commission_balance", "plan_id", "discount",
                            "commission_rate", "telegram_id", "uuid"})
        data[key] = r[key];
    // Gravatar addresses a picture by the MD5 of the email. Here the address is hashed as stored,
    // without lowering its case.
    data["avatar_url"] =
        "https://cdn.v2ex.com/gravatar/" + md5_hex(r["email"].get<std::string>()) + "?s=64&d=identicon";
    return data_reply(data);
}

Reply Panel::get_subscribe(const Request& req, Account& user) {
    const ojson& r = user.row;
    const std::int64_t now = now_s();
    ojson data;
    for (const char* key : {"plan_id", "token", "expired_at", "u", "d", "transfer_enable", "email", "uuid"})
        data[key] = r[key];
    std::string base = own_base(req);
    // The setting may list several addresses separated by commas, and the current second picks
    // one: with three entries and now = 100, 100 % 3 = 1 gives the second. The split yields at
    // least one entry, so the modulo never divides by zero.
    if (const auto configured = text_in(settings_, "subscribe_url")) {
        std::vector<std::string> choices;
        std::size_t start = 0;
        for (;;) {
            const auto comma = configured->find(',', start);
            choices.push_back(
                configured->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        base = choices[static_cast<std::size_t>(now) % choices.size()];
    }
    const std::string url = base + "/api/v1/client/subscribe?token=" + r["token"].get<std::string>();
    // Separates "no plan" from "a plan id that matches nothing"; the second is an error. An
    // account with no plan but an expiry in the future is refused too, as that state contradicts
    // itself.
    const ojson* plan = r["plan_id"].is_null() ? nullptr : plan_by_id(r["plan_id"].get<std::int64_t>());
    if (!r["plan_id"].is_null() && plan == nullptr) return abort500("订阅计划不存在");
    if (plan == nullptr && r["expired_at"].is_number() && r["expired_at"].get<std::int64_t>() > now)
        return abort500(kSomethingWrong);

    ojson reset_day = nullptr;
    const auto& e = r["expired_at"];
    // The days until the next traffic reset are worked out only for a running plan with an end
    // date. An expired account or one with a null expiry reports null.
    if (plan != nullptr && e.is_number() && e.get<std::int64_t>() > now) {
        const std::int64_t method = int_or((*plan)["reset_traffic_method"], 0);
        const std::tm t = shanghai_tm(now);
        const int last = days_in_month(t.tm_year + 1900, t.tm_mon);
        // Method 0, also used when the column is null, counts to the last day of the month: on the
        // 12th of a 30-day month the answer is 18.
        if (method == 0) {
            reset_day = last - t.tm_mday;
        } else if (method == 1) {
            // Method 1 resets on the day of the month on which the plan expires. In a 30-day
            // month: day 15 seen on the 10th gives 5, day 31 seen on the 10th is held to the
            // month's end and gives 20, and day 5 seen on the 20th runs into the next month and
            // gives 30 - 20 + 5 = 15.
            const int day = shanghai_tm(e.get<std::int64_t>()).tm_mday;
            reset_day = day >= t.tm_mday && day >= last ? last - t.tm_mday
                        : day >= t.tm_mday              ? day - t.tm_mday
                                                        : last - t.tm_mday + day;
        } else if (method == 3 || method == 4) {
            std::tm target = t;
            // Method 3 aims at the next 1 January, method 4 at the next yearly return of the
            // expiry's month and day. Any other method number leaves reset_day null.
            if (method == 3) {
                target.tm_mon = 0;
                target.tm_mday = 1;
                target.tm_year += 1;
            } else {
                const std::tm exp = shanghai_tm(e.get<std::int64_t>());
                target.tm_mon = exp.tm_mon;
                target.tm_mday = exp.tm_mday;
                // When this year's date has passed or is today, the next one is a year later.
                if (from_shanghai_tm(target) <= now) target.tm_year += 1;
            }
            // The target keeps the current time of day, and the zone has no clock changes, so the
            // difference is a whole number of days.
            reset_day = (from_shanghai_tm(target) - now) / 86400;
        }
    }
    if (plan != nullptr) {
        data["plan"] = plan_reply(*plan);
        data["subscribe_url"] = url;
        data["reset_day"] = reset_day;
    } else {
        data["subscribe_url"] = url;
        data["plan"] = nullptr;
        data["reset_day"] = reset_day;
    }
    return data_reply(data);
}

Reply Panel::plan_fetch(const ojson& in) {
    // Asking for one plan by id also returns a hidden one, so a user can still see a plan that is
    // no longer on sale. The list below holds only plans whose "show" is 1.
    if (const auto id = int_in(in, "id")) {
        const ojson* plan = plan_by_id(*id);
        if (plan == nullptr) return abort500("订阅计划不存在");
        return data_reply(plan_reply(*plan));
    }
    std::vector<const ojson*> shown;
    for (const auto& p : plans_)
        if (int_or(p["show"], 0) == 1) shown.push_back(&p);
    // Plans without a sort value come first, then ascending: null, 1, 2. Two nulls compare as
    // equal, which the sort requires, and the stable sort leaves equal plans in data order.
    std::stable_sort(shown.begin(), shown.end(), [](const ojson* a, const ojson* b) {
        const bool an = (*a)["sort"].is_null(), bn = (*b)["sort"].is_null();
        if (an != bn) return an;
        return !an && (*a)["sort"].get<std::int64_t>() < (*b)["sort"].get<std::int64_t>();
    });
    ojson list = ojson::array();
    for (const auto* p : shown) list.push_back(plan_reply(*p));
    return data_reply(list);
}

Reply Panel::order_fetch(Account& user, const ojson& in) {
    // Left empty when no status is asked for, which keeps status=0, the unpaid orders, usable as a
    // filter.
    const auto status = int_in(in, "status");
    std::vector<const ojson*> mine;
    for (const auto& o : orders_)
        if (o["user_id"] == user.row["id"] && (!status || o["status"] == *status)) mine.push_back(&o);
    // Newest first; orders made in the same second stay in the order they were added.
    std::stable_sort(mine.begin(), mine.end(), [](const ojson* a, const ojson* b) {
        return (*a)["created_at"].get<std::int64_t>() > (*b)["created_at"].get<std::int64_t>();
    });
    ojson list = ojson::array();
    for (const auto* o : mine) list.push_back(order_reply(*o, false));
    return data_reply(list);
}

Reply Panel::payment_methods() {
    std::vector<const ojson*> enabled;
    for (const auto& p : payment_methods_)
        if (int_or(p.value("enable", ojson(1)), 1) == 1) enabled.push_back(&p);
    std::stable_sort(enabled.begin(), enabled.end(), [](const ojson* a, const ojson* b) {
        return int_or((*a).value("sort", ojson(0)), 0) < int_or((*b).value("sort", ojson(0)), 0);
    });
    ojson list = ojson::array();
    for (const auto* p : enabled) {
        ojson m;
        // Copies a fixed set of keys, so other keys of a payment method in the demo data are not
        // sent to the client.
        for (const char* key : {"id", "name", "payment", "icon", "handling_fee_fixed", "handling_fee_percent"})
            m[key] = p->value(key, ojson(nullptr));
        list.push_back(m);
    }
    return data_reply(list);
}

Reply Panel::order_detail(Account& user, const ojson& in) {
    const auto trade_no = text_in(in, "trade_no");
    for (const auto& o : orders_) {
        // Another user's trade number is skipped like an unknown one, so both end in the same "not
        // found" message.
        if (!trade_no || o["trade_no"] != *trade_no || o["user_id"] != user.row["id"]) continue;
        const ojson* plan = plan_by_id(int_or(o["plan_id"], -1));
        if (plan == nullptr) return abort500("订阅计划不存在");
        ojson data = order_reply(o, true);
        data["try_out_plan_id"] = int_or(settings_.value("try_out_plan_id", ojson(0)), 0);
        return data_reply(data);
    }
    return abort500("订单不存在或已支付");
}

// Returns the coupon and an empty text, or null and the reason for the refusal. A missing plan_id
// or a null period skips the matching test, which is how coupon_check can ask without a period. It
// changes nothing; order_save takes the use off. The pointer leads into coupons_ and needs the
// caller's lock.
std::pair<const ojson*, std::string> Panel::check_coupon_locked(const std::optional<std::string>& code,
                                                                std::optional<std::int64_t> plan_id,
                                                                const Account& user, const std::string* period) {
    if (!code) return {nullptr, "优惠券不能为空"};
    const ojson* coupon = nullptr;
    for (const auto& c : coupons_)
        if (c["code"] == *code) coupon = &c;
    if (coupon == nullptr || int_or((*coupon)["show"], 0) == 0) return {nullptr, "优惠券无效"};
    const ojson& c = *coupon;
    // A null limit means unlimited uses.
    if (c["limit_use"].is_number() && c["limit_use"].get<std::int64_t>() <= 0) return {nullptr, "优惠券已无可用次数"};
    const std::int64_t now = now_s();
    // A missing start reads as 0 and a missing end as now + 1, so an open side of the period never
    // refuses the coupon.
    if (int_or(c["started_at"], 0) > now) return {nullptr, "优惠券还未到可用时间"};
    if (int_or(c["ended_at"], now + 1) < now) return {nullptr, "优惠券已过期"};
    if (plan_id && c["limit_plan_ids"].is_array() && !c["limit_plan_ids"].empty()) {
        bool ok = false;
        // The allowed plan ids may be written as text or as numbers, so both "3" and 3 match plan
        // 3.
        for (const auto& p : c["limit_plan_ids"]) ok = ok || p == std::to_string(*plan_id) || p == *plan_id;
        if (!ok) return {nullptr, "该订阅无法使用此优惠码"};
    }
    if (period && c["limit_period"].is_array() && !c["limit_period"].empty() &&
        std::find(c["limit_period"].begin(), c["limit_period"].end(), ojson(*period)) == c["limit_period"].end())
        return {nullptr, "此优惠券无法用于该付款周期"};
    // Limits the uses per user by counting that user's orders with this coupon. Unpaid (0) and
    // cancelled (2) orders do not count.
    if (c["limit_use_with_user"].is_number()) {
        std::int64_t used = 0;
        for (const auto& o : orders_)
            if (o["coupon_id"] == c["id"] && o["user_id"] == user.row["id"] && int_or(o["status"], 0) != 0 &&
                int_or(o["status"], 0) != 2)
                ++used;
        const auto limit = c["limit_use_with_user"].get<std::int64_t>();
        if (used >= limit) return {nullptr, "该优惠券每人只能用 " + std::to_string(limit) + " 次"};
    }
    return {coupon, ""};
}

// Checks everything first and changes state afterwards: the coupon count and the balance are
// touched only once no refusal can follow, so a refused order costs the user nothing.
Reply Panel::order_save(Account& user, const ojson& in) {
    std::vector<std::pair<std::string, std::string>> errors;
    const auto plan_id = int_in(in, "plan_id");
    // Looks at the raw field and not at the parsed id. A value such as "abc" is present and passes
    // here, then fails further down as an unknown plan.
    if (!in.contains("plan_id") || in["plan_id"].is_null()) errors.emplace_back("plan_id", "套餐 ID 不能为空");
    const auto period = text_in(in, "period");
    if (!period)
        errors.emplace_back("period", "套餐周期不能为空");
    else if (std::find(kPeriods.begin(), kPeriods.end(), *period) == kPeriods.end())
        errors.emplace_back("period", "套餐周期参数有误");
    if (!errors.empty()) return invalid(errors);

    // A user can have one open order at a time, unpaid (0) or being opened (1), and must pay or
    // cancel it before the next.
    for (const auto& o : orders_)
        if (o["user_id"] == user.row["id"] && (o["status"] == 0 || o["status"] == 1))
            return abort500("您有未付款或开通中的订单，请稍后再试或将其取消");
    const ojson* plan = plan_id ? plan_by_id(*plan_id) : nullptr;
    if (plan == nullptr) return abort500("订阅计划不存在");
    // plan_reply turns the capacity into the places left. The test comes before any look at the
    // user's own plan, so a full plan refuses renewals as well as new buyers.
    const ojson pr = plan_reply(*plan);
    if (pr["capacity_limit"].is_number() && pr["capacity_limit"].get<std::int64_t>() <= 0)
        return abort500("当前商品已售罄");
    // A null price means the period is not offered. A price of 0 is valid and leads to an order
    // that needs no payment.
    if ((*plan).value(*period, ojson(nullptr)).is_null()) return abort500("该订阅周期无法进行购买，请选择其它周期");
    const std::int64_t now = now_s();
    const ojson& r = user.row;
    const bool active = r["expired_at"].is_null() || int_or(r["expired_at"], 0) > now;
    const bool same_plan = r["plan_id"] == (*plan)["id"];
    if (*period == "reset_price") {
        // A reset pack clears the traffic of a running plan, so it is sold only for the plan the
        // user holds now.
        if (!same_plan || !active) return abort500("订阅已过期或无有效订阅，无法购买重置包");
    } else {
        // A hidden plan can still be renewed by a user who holds it and whose time has not run
        // out. The "renew" column can forbid renewal even for a plan on sale.
        if (int_or((*plan)["show"], 0) == 0 && !same_plan) return abort500("该订阅已售罄，请更换其它订阅");
        if (same_plan && int_or((*plan)["renew"], 0) == 0) return abort500("该订阅无法续费，请更换其它订阅");
        if (int_or((*plan)["show"], 0) == 0 && !active) return abort500("订阅已过期，请更换其它订阅");
        // The setting blocks a move to another plan only while the present one is running; an
        // expired user may choose freely.
        if (!same_plan && active && !r["plan_id"].is_null() &&
            int_or(settings_.value("plan_change_enable", ojson(1)), 1) == 0)
            return abort500("目前不允许更改订阅，请联系客服或提交工单操作");
    }

    std::int64_t total = (*plan)[*period].get<std::int64_t>();
    ojson coupon_id = nullptr, discount = nullptr;
    if (const auto code = text_in(in, "coupon_code")) {
        auto [coupon, error] = check_coupon_locked(code, plan_id, user, &*period);
        if (coupon == nullptr) return abort500(error);
        const std::int64_t value = (*coupon)["value"].get<std::int64_t>();
        // Type 1 takes off a fixed amount and other types a percentage, with 50 added to round to
        // the nearest unit: 15 percent of 999 is (14985 + 50) / 100 = 150.
        const std::int64_t off = (*coupon)["type"] == 1 ? value : (total * value + 50) / 100;
        // Held to the price, so the total cannot go below zero.
        discount = std::min(off, total);
        total -= discount.get<std::int64_t>();
        coupon_id = (*coupon)["id"];
        for (auto& c : coupons_)
            if (c["id"] == coupon_id && c["limit_use"].is_number())
                c["limit_use"] = c["limit_use"].get<std::int64_t>() - 1;
    }
    ojson balance_amount = nullptr;
    const std::int64_t balance = int_or(r["balance"], 0);
    // The balance pays what the coupon left: a total of 1000 and a balance of 300 give
    // balance_amount 300 and a total of 700. The money leaves the account now, before payment, and
    // order_cancel puts it back from balance_amount.
    if (balance > 0 && total > 0) {
        const std::int64_t used = std::min(balance, total);
        balance_amount = used;
        total -= used;
        user.row["balance"] = balance - used;
    }

    // The order type: 4 for a reset pack, 2 for renewing the running plan, 3 for leaving another
    // running plan, and 1 for the rest, such as a first purchase or one after expiry.
    const std::int64_t type = *period == "reset_price"            ? 4
                              : same_plan && active               ? 2
                              : !r["plan_id"].is_null() && active ? 3
                                                                  : 1;
    // date('YmdHms') (the second "m" is the month again, as in the real panel), 6 microsecond
    // digits and 5 random digits: 25 digits.
    std::string trade_no;
    // Draws a new number until no stored order has it. The pay page finds an order by this number
    // alone, so it has to be unique across all users.
    do {
        const std::tm t = shanghai_tm(now);
        char stamp[80];
        std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_mon + 1, t.tm_sec);
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() %
            1000000;
        char micro[24];
        std::snprintf(micro, sizeof micro, "%06lld", static_cast<long long>(micros));
        trade_no = std::string(stamp) + micro + random_from("0123456789", 5);
    } while (std::any_of(orders_.begin(), orders_.end(), [&](const ojson& o) { return o["trade_no"] == trade_no; }));

    std::int64_t next_id = 1;
    for (const auto& o : orders_) next_id = std::max(next_id, o["id"].get<std::int64_t>() + 1);
    ojson order;
    order["id"] = next_id;
    order["invite_user_id"] = r["invite_user_id"];
    order["user_id"] = r["id"];
    order["plan_id"] = (*plan)["id"];
    order["coupon_id"] = coupon_id;
    order["payment_id"] = nullptr;
    order["type"] = type;
    order["period"] = *period;
    order["trade_no"] = trade_no;
    order["callback_no"] = nullptr;
    // What is left to pay after coupon and balance, before any handling fee. At 0 or below,
    // order_checkout completes the order without a payment method.
    order["total_amount"] = total;
    order["handling_amount"] = nullptr;
    order["discount_amount"] = discount;
    order["surplus_amount"] = nullptr;
    order["refund_amount"] = nullptr;
    order["balance_amount"] = balance_amount;
    order["surplus_order_ids"] = nullptr;
    // The states used in this code: 0 waits for payment, 1 is paid and about to be applied, 2 is
    // cancelled, 3 is applied.
    order["status"] = 0;
    order["commission_status"] = 0;
    order["commission_balance"] = 0;
    order["actual_commission_balance"] = nullptr;
    order["paid_at"] = nullptr;
    order["created_at"] = now;
    order["updated_at"] = now;
    orders_.push_back(order);
    return data_reply(trade_no);
}

Reply Panel::order_cancel(Account& user, const ojson& in) {
    const auto trade_no = text_in(in, "trade_no");
    if (!trade_no) return abort500("参数错误");
    for (auto& o : orders_) {
        if (o["trade_no"] != *trade_no || o["user_id"] != user.row["id"]) continue;
        // Only an unpaid order can be cancelled; once it is applied, the account already holds
        // what was bought.
        if (o["status"] != 0) return abort500("只可以取消待支付订单");
        o["status"] = 2;
        o["updated_at"] = now_s();
        // Gives back the part that order_save took from the balance. It is null when no balance
        // was used.
        if (o["balance_amount"].is_number())
            user.row["balance"] = int_or(user.row["balance"], 0) + o["balance_amount"].get<std::int64_t>();
        return data_reply(true);
    }
    return abort500("订单不存在");
}

// Chooses the payment method and returns where to pay. Apart from free orders, the status stays 0
// here; a POST to the pay page or mark_paid completes the order.
Reply Panel::order_checkout(const Request& req, Account& user, const ojson& in) {
    const auto trade_no = text_in(in, "trade_no");
    ojson* order = nullptr;
    for (auto& o : orders_)
        if (trade_no && o["trade_no"] == *trade_no && o["user_id"] == user.row["id"] && o["status"] == 0) order = &o;
    if (order == nullptr) return abort500("订单不存在或已支付");
    // Coupon or balance covered the price, so the order is applied at once and type -1 tells the
    // client there is nothing to pay. The method field is not read in this case.
    if (int_or((*order)["total_amount"], 0) <= 0) {
        (*order)["status"] = 1;
        apply_paid_order(*order);
        return raw_json_reply({{"type", -1}, {"data", true}});
    }
    const auto method = int_in(in, "method");
    const ojson* payment = nullptr;
    for (const auto& p : payment_methods_)
        if (method && p["id"] == *method && int_or(p.value("enable", ojson(1)), 1) == 1) payment = &p;
    if (payment == nullptr) return abort500("支付方式不可用");
    const std::int64_t total = (*order)["total_amount"].get<std::int64_t>();
    double handling = 0;
    // The percentage is held as text and the fixed part as a number in the smallest money unit: a
    // total of 1000 with "1.5" and a fixed fee of 30 gives 15 + 30 = 45.
    if (const auto& pct = payment->value("handling_fee_percent", ojson(nullptr)); pct.is_string())
        handling += static_cast<double>(total) * std::stod(pct.get<std::string>()) / 100.0;
    handling += static_cast<double>(int_or(payment->value("handling_fee_fixed", ojson(nullptr)), 0));
    const std::int64_t handling_amount = static_cast<std::int64_t>(std::llround(handling));
    // The fee is stored beside total_amount and not added to it; the pay page adds the two for
    // display.
    if (handling_amount != 0) (*order)["handling_amount"] = handling_amount;
    (*order)["payment_id"] = (*payment)["id"];
    (*order)["updated_at"] = now_s();
    const std::string url = own_base(req) + "/pay/" + (*trade_no);
    const std::string gateway = (*payment)["payment"].get<std::string>();
    // These gateways answer with type 0 and the others with type 1. Both links lead to the same
    // page, which does not look at the query.
    if (gateway == "AlipayF2F" || gateway == "WechatPayNative" || gateway == "StripeWepay")
        return raw_json_reply({{"type", 0}, {"data", url + "?qr=1"}});
    return raw_json_reply({{"type", 1}, {"data", url}});
}

Reply Panel::coupon_check(Account& user, const ojson& in) {
    // A trial run without using the coupon up. The period is not tested, and the plan only when
    // plan_id was sent, so order_save can still refuse a coupon that passes here.
    auto [coupon, error] = check_coupon_locked(text_in(in, "code"), int_in(in, "plan_id"), user, nullptr);
    if (coupon == nullptr) return abort500(error);
    ojson data;
    for (const char* key : {"id", "code", "name", "type", "value", "show", "limit_use", "limit_use_with_user",
                            "limit_plan_ids", "limit_period", "started_at", "ended_at", "created_at", "updated_at"})
        data[key] = coupon->value(key, ojson(nullptr));
    return data_reply(data);
}

Reply Panel::redeem_giftcard(Account& user, const ojson& in) {
    // The fork reads "giftcard"; a client that sends "code" is served as well.
    auto code = text_in(in, "giftcard");
    if (!code) code = text_in(in, "code");
    if (!code) return invalid({{"giftcard", "礼品卡不能为空"}});
    ojson* card = nullptr;
    for (auto& g : giftcards_)
        if (g["code"] == *code) card = &g;
    if (card == nullptr) return abort500("礼品卡无效");
    // As with coupons, a null limit means the card can be used without a total limit.
    if ((*card)["limit_use"].is_number() && (*card)["limit_use"].get<std::int64_t>() <= 0)
        return abort500("礼品卡已被使用");
    // A reference into the card, so the user id added at the end is stored with it. Whatever the
    // total limit, one user can redeem a card once.
    auto& used_by = (*card)["used_user_ids"];
    if (used_by.is_array() && std::find(used_by.begin(), used_by.end(), user.row["id"]) != used_by.end())
        return abort500("您已经使用过该礼品卡");
    const std::int64_t type = (*card)["type"].get<std::int64_t>();
    const std::int64_t value = int_or((*card)["value"], 0);
    ojson& r = user.row;
    const std::int64_t now = now_s();
    switch (type) {
        case 1: r["balance"] = int_or(r["balance"], 0) + value; break;
        case 2: {
            // An account that never expires has no end date to move, so its null is kept.
            if (r["expired_at"].is_null()) break;
            // Days are added to the later of expiry and now, so an expired account gets the full
            // value: 7 gives now + 604,800 seconds.
            const std::int64_t base = std::max(int_or(r["expired_at"], 0), now);
            r["expired_at"] = base + value * 86400;
            break;
        }
        // The value is in units of 1024³ bytes, as in the plans, and is added to the account's
        // byte allowance.
        case 3: r["transfer_enable"] = int_or(r["transfer_enable"], 0) + value * 1073741824LL; break;
        case 4:
            r["u"] = 0;
            r["d"] = 0;
            break;
        // For the remaining types the value is a plan id, and the user gets that plan for one
        // month from now. An unknown plan returns before the card is marked as used.
        default: {
            const ojson* plan = plan_by_id(value);
            if (plan == nullptr) return abort500("订阅计划不存在");
            r["plan_id"] = value;
            r["transfer_enable"] = (*plan)["transfer_enable"].get<std::int64_t>() * 1073741824LL;
            r["expired_at"] = add_months(now, 1);
        }
    }
    // Reached only after the benefit was granted; every refusal above returns first, so a failed
    // attempt does not use the card.
    if ((*card)["limit_use"].is_number()) (*card)["limit_use"] = (*card)["limit_use"].get<std::int64_t>() - 1;
    if (!used_by.is_array()) used_by = ojson::array();
    used_by.push_back(r["id"]);
    return raw_json_reply({{"data", true}, {"type", type}, {"value", value}});
}

Reply Panel::notice_fetch(const ojson& in) {
    std::vector<const ojson*> shown;
    for (const auto& n : notices_)
        if (int_or(n["show"], 0) == 1) shown.push_back(&n);
    std::stable_sort(shown.begin(), shown.end(), [](const ojson* a, const ojson* b) {
        return (*a)["created_at"].get<std::int64_t>() > (*b)["created_at"].get<std::int64_t>();
    });
    // Pages count from 1, and a missing, zero or negative number gives the first page.
    const std::int64_t current = std::max<std::int64_t>(1, int_in(in, "current").value_or(1));
    ojson list = ojson::array();
    // Five notices per page: page 2 starts at index 5. A page past the end gives an empty list,
    // while "total" still counts all shown notices, so a client can work out the number of pages.
    for (std::size_t i = static_cast<std::size_t>((current - 1) * 5); i < shown.size() && list.size() < 5; ++i) {
        ojson n;
        for (const char* key : {"id", "title", "content", "show", "img_url", "tags", "created_at", "updated_at"})
            n[key] = shown[i]->value(key, ojson(nullptr));
        list.push_back(n);
    }
    return raw_json_reply({{"data", list}, {"total", shown.size()}});
}

Reply Panel::invite_fetch(Account& user) {
    ojson codes = ojson::array();
    for (const auto& c : invite_codes_) {
        if (c["user_id"] != user.row["id"] || int_or(c["status"], 0) != 0) continue;
        ojson row;
        for (const char* key : {"id", "user_id", "code", "status", "pv", "created_at", "updated_at"})
            row[key] = c.value(key, ojson(nullptr));
        codes.push_back(row);
    }
    std::int64_t registered = 0, confirmed = 0, pending = 0;
    for (const auto& a : accounts_)
        if (a.row["invite_user_id"] == user.row["id"]) ++registered;
    for (const auto& c : commission_log_) {
        if (c["invite_user_id"] != user.row["id"]) continue;
        // Status 2 counts as confirmed commission and any other status as pending.
        if (int_or(c["status"], 0) == 2)
            confirmed += int_or(c["get_amount"], 0);
        else
            pending += int_or(c["get_amount"], 0);
    }
    // A rate set on the account wins over the general setting, which is 10 when unset.
    const std::int64_t rate = user.row["commission_rate"].is_number()
                                  ? user.row["commission_rate"].get<std::int64_t>()
                                  : int_or(settings_.value("invite_commission", ojson(10)), 10);
    // "stat" is a plain array, so the position carries the meaning: registered users, confirmed
    // commission, pending commission, rate, commission balance. Changing the order would break
    // clients without any error.
    return data_reply({{"codes", codes},
                       {"stat", {registered, confirmed, pending, rate, int_or(user.row["commission_balance"], 0)}}});
}

Reply Panel::invite_save(Account& user) {
    std::int64_t unused = 0, next_id = 1;
    for (const auto& c : invite_codes_) {
        next_id = std::max(next_id, c["id"].get<std::int64_t>() + 1);
        // Only codes that are still open count towards the limit, 5 by default, so a used code
        // makes room for a new one.
        if (c["user_id"] == user.row["id"] && int_or(c["status"], 0) == 0) ++unused;
    }
    if (unused >= int_or(settings_.value("invite_gen_limit", ojson(5)), 5)) return abort500("已达到创建数量上限");
    const std::int64_t now = now_s();
    invite_codes_.push_back({{"id", next_id},
                             {"user_id", user.row["id"]},
                             {"code", random_from("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 8)},
                             {"status", 0},
                             {"pv", 0},
                             {"created_at", now},
                             {"updated_at", now}});
    return data_reply(true);
}

Reply Panel::traffic_log(Account& user) {
    // The start of the current month in the panel's time zone. Older rows stay stored but are not
    // sent, so the list starts nearly empty on the first day of a month.
    std::tm first = shanghai_tm(now_s());
    first.tm_mday = 1;
    first.tm_hour = first.tm_min = first.tm_sec = 0;
    const std::int64_t month_start = from_shanghai_tm(first);
    std::vector<const ojson*> rows;
    for (const auto& t : traffic_log_)
        if (t["user_id"] == user.row["id"] && t["record_at"].get<std::int64_t>() >= month_start) rows.push_back(&t);
    std::stable_sort(rows.begin(), rows.end(), [](const ojson* a, const ojson* b) {
        return (*a)["record_at"].get<std::int64_t>() > (*b)["record_at"].get<std::int64_t>();
    });
    ojson list = ojson::array();
    for (const auto* t : rows) list.push_back(*t);
    return data_reply(list);
}

// Identified by the token in the link and not by a sign-in, so a client application that knows
// just the link can fetch it.
Reply Panel::client_subscribe(const Request& req, const ojson& in) {
    const auto token = text_in(in, "token");
    if (!token) return abort_reply(403, "token is null");
    Account* user = nullptr;
    for (auto& a : accounts_)
        if (a.row["token"] == *token) user = &a;
    if (user == nullptr) return abort_reply(403, "token is error");
    const ojson& r = user->row;
    const std::int64_t now = now_s();
    // A banned or expired account, or one without an allowance, gets status 200 with an empty body
    // and not an error. Used-up traffic is not part of this test.
    const bool available = int_or(r["banned"], 0) == 0 && int_or(r["transfer_enable"], 0) != 0 &&
                           (r["expired_at"].is_null() || int_or(r["expired_at"], 0) > now);
    Reply reply{200, "", "text/html; charset=UTF-8", {}};
    if (!available) return reply;

    SubscriptionUser su;
    su.uuid = r["uuid"].get<std::string>();
    su.upload = int_or(r["u"], 0);
    su.download = int_or(r["d"], 0);
    su.total = int_or(r["transfer_enable"], 0);
    // A null expiry becomes an empty optional, so "never expires" is not mistaken for a time of 0.
    su.expire =
        r["expired_at"].is_null() ? std::nullopt : std::optional<std::int64_t>(r["expired_at"].get<std::int64_t>());
    std::vector<SubscriptionServer> servers;
    for (const auto& s : servers_)
        servers.push_back({s.value("name", ""), s.value("type", "ss"), static_cast<int>(s.value("port", 0))});
    const std::string app_name = settings_.value("app_name", "V2Board");
    // An explicit "flag" wins over the User-Agent header, which lets a link force a format.
    // Lowering the text makes the choice independent of letter case.
    std::string flag = text_in(in, "flag").value_or(req.header("user-agent"));
    std::transform(flag.begin(), flag.end(), flag.begin(), [](unsigned char c) { return std::tolower(c); });
    const SubscriptionFormat format = subscription_format_for(flag);
    reply.body = render_subscription(format, su, servers, app_name);
    // Only the two YAML formats carry the extra headers with the usage figures and the name.
    if (format == SubscriptionFormat::meta_yaml || format == SubscriptionFormat::clash_yaml)
        reply.headers = subscription_headers(su, app_name);
    return reply;
}

// Needs no sign-in, as a browser opens it from the checkout link; knowing the trade number is
// enough. GET shows the order and POST plays the part of the payment provider's confirmation.
Reply Panel::pay_page(const Request& req, const std::string& trade_no) {
    ojson* order = nullptr;
    for (auto& o : orders_)
        if (o["trade_no"] == trade_no) order = &o;
    Reply r{200, "", "text/html; charset=UTF-8", {}};
    const std::string head =
        "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Stand-in payment</title></head>"
        "<body style=\"font-family:sans-serif;max-width:32em;margin:3em auto\">"
        "<p><small>Tavrel stand-in panel: no money moves here.</small></p>";
    if (order == nullptr) {
        r.status = 404;
        r.body = head + "<h1>订单不存在 / Unknown order</h1></body></html>\n";
        return r;
    }
    const ojson* plan = plan_by_id(int_or((*order)["plan_id"], -1));
    const std::string plan_name = plan != nullptr ? (*plan)["name"].get<std::string>() : "?";
    // The price plus the handling fee, in hundredths. The two-digit format keeps the leading zero:
    // 1205 prints as 12.05.
    const std::int64_t amount = int_or((*order)["total_amount"], 0) + int_or((*order)["handling_amount"], 0);
    char money[32];
    std::snprintf(money, sizeof money, "%lld.%02lld", static_cast<long long>(amount / 100),
                  static_cast<long long>(amount % 100));
    if (req.method == "POST") {
        // Guards against a repeated POST, for example from reloading the page: the order has
        // status 3 by then and is not applied again.
        if ((*order)["status"] == 0) {
            (*order)["status"] = 1;
            (*order)["callback_no"] = "STANDIN" + trade_no.substr(trade_no.size() > 8 ? trade_no.size() - 8 : 0);
            apply_paid_order(*order);
        }
        r.body = head + "<h1>支付成功 / Paid</h1><p>Order " + html_escape(trade_no) + " (" + html_escape(plan_name) +
                 ") is paid. You can return to Tavrel.</p></body></html>\n";
        return r;
    }
    // The button is shown only while the order waits for payment; otherwise the page just reports
    // that it was handled.
    const bool pending = (*order)["status"] == 0;
    r.body = head + "<h1>" + (pending ? "支付订单 / Pay order" : "订单已处理 / Order already handled") + "</h1>" +
             "<p>Trade number: " + html_escape(trade_no) + "<br>Plan: " + html_escape(plan_name) + "<br>Amount: ¥" +
             money + "</p>" +
             (pending ? "<form method=\"post\" action=\"/pay/" + html_escape(trade_no) +
                            "\"><button type=\"submit\" style=\"font-size:1.2em\">Pay (stand-in)</button></form>"
                      : std::string()) +
             "</body></html>\n";
    return r;
}

Reply Panel::published_copy(const std::string& name) {
    // A link may name the copy as a file: /oss/config.txt is /oss/config.
    const bool txt = name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0;
    // Works from the current published domains, so a change through set_published_domains shows in
    // the next download.
    const auto variant = find_published_variant(published_domains_, txt ? name.substr(0, name.size() - 4) : name);
    if (!variant) return {404, "404 page not found\n", "text/plain; charset=utf-8", {}};
    return {200, variant->body, "text/plain; charset=utf-8", {}};
}

void Panel::set_startup_knobs(int rejection_status, bool giftcard_route) {
    std::lock_guard lock(mutex_);
    // Sets the running value and the one that load_locked restores, so a reset returns to the
    // command line's choice and not to a built-in default.
    startup_rejection_status_ = session_rejection_status_ = rejection_status;
    startup_giftcard_route_ = giftcard_route_ = giftcard_route;
}

// Holds until the next reset, which puts the startup value back.
void Panel::set_session_rejection_status(int status) {
    std::lock_guard lock(mutex_);
    session_rejection_status_ = status;
}

// With no email it signs out all accounts. It returns the number of sessions ended, not of
// accounts, so one user with three sign-ins counts as 3; an unknown email gives 0.
int Panel::expire_sessions(const std::optional<std::string>& email) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& a : accounts_) {
        if (email && a.row["email"] != *email) continue;
        n += static_cast<int>(a.sessions.size());
        a.sessions.clear();
    }
    return n;
}

bool Panel::mark_paid(const std::string& trade_no) {
    std::lock_guard lock(mutex_);
    for (auto& o : orders_) {
        if (o["trade_no"] != trade_no) continue;
        // An order that is already cancelled or applied is left alone, yet the result is still
        // true: it tells whether the order exists, not whether it changed.
        if (o["status"] == 0 || o["status"] == 1) apply_paid_order(o);
        return true;
    }
    return false;
}

void Panel::set_giftcard_route(bool present) {
    std::lock_guard lock(mutex_);
    giftcard_route_ = present;
}

// Replaces whole top-level settings and keeps the others. A null value is stored as null and does
// not remove the key. The changes last until the next reset.
void Panel::patch_settings(const ojson& patch) {
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : patch.items()) settings_[k] = v;
}

bool Panel::patch_account(const std::string& email, const ojson& patch) {
    std::lock_guard lock(mutex_);
    Account* a = account_by_email(email);
    if (a == nullptr) return false;
    for (const auto& [k, v] : patch.items()) {
        // The password lives outside the row, so it goes to its own member. In the row it would
        // have no effect on sign-in and would show up in state_dump.
        if (k == "password")
            a->password = v.get<std::string>();
        else
            a->row[k] = v;
    }
    return true;
}

// Not part of the demo data, so a reset leaves the list as it is.
void Panel::set_published_domains(std::vector<std::string> domains) {
    std::lock_guard lock(mutex_);
    published_domains_ = std::move(domains);
}

std::vector<std::string> Panel::published_domains() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, because the lock ends with the call and the list may change right after.
    return published_domains_;
}

ojson Panel::email_codes() const {
    std::lock_guard lock(mutex_);
    ojson out = ojson::object();
    // Lists expired codes as well, as long as they have not been used or replaced; the age is
    // checked when a code is redeemed.
    for (const auto& [email, c] : email_codes_) out[email] = c.code;
    return out;
}

ojson Panel::state_dump() const {
    std::lock_guard lock(mutex_);
    ojson accounts = ojson::array();
    for (const auto& a : accounts_) {
        ojson row = a.row;
        // Gives the number of sessions and not their ids. Passwords do not appear either, since
        // they are kept beside the row.
        row["sessions"] = a.sessions.size();
        accounts.push_back(row);
    }
    ojson orders = ojson::array();
    for (const auto& o : orders_) orders.push_back(o);
    ojson codes = ojson::array();
    for (const auto& c : invite_codes_) codes.push_back(c);
    return {{"accounts", accounts},
            {"orders", orders},
            {"invite_codes", codes},
            {"settings", settings_},
            {"session_rejection_status", session_rejection_status_},
            {"giftcard_route", giftcard_route_},
            {"published_domains", published_domains_}};
}

}  // namespace tavrel::standins::panel
