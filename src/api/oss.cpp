/*
 * Finds the panel address the application should talk to. The configuration comes from the state
 * file while its time stamp is recent, otherwise from a set of links whose first usable reply wins
 * and is written back. select_best_api() then requests the public configuration from the listed
 * domains, keeps the first one that answers properly under "best_api" and hands it to PanelState.
 * Replies pass through read_oss_copy() or read_v2b_reply(), which turn transport, status and
 * format failures into an AppError. Failing to write the state file is logged and does not stop
 * the selection.
 */
#include "api/oss.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "api/panel_state.hpp"
#include "api/v2board.hpp"
#include "utils/json_external.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

namespace tavrel::api {

namespace json = utils::json;

namespace {

constexpr json::OptionalKind<json::StringKind> opt_text{};

// A JSON array's texts (others dropped); anything else the empty list. Never fails.
struct LenientStringList {
    using value_type = std::vector<std::string>;
    static constexpr json::Presence presence = json::Presence::defaulted;
    bool read(const json::Node& n, value_type& out, json::ReadContext& ctx) const {
        if (!ctx.require_whole(n)) return false;
        // Cleared before the type test, so a value that is not an array leaves an empty list
        // rather than what out held before.
        out.clear();
        if (n.type != json::Type::array) return true;
        for (const auto& item : n.items) {
            if (item.type == json::Type::string) out.push_back(item.string);
        }
        return true;
    }
    void write(const value_type& v, json::Node& out) const {
        out = json::Node::array();
        for (const auto& s : v) out.push(json::Node::of_string(s));
    }
};

std::string status_text(long status) {
    // A code without a known phrase still gives a full message, with the placeholder text after
    // the number.
    auto phrase = utils::http_reason_phrase(static_cast<int>(status));
    return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

// Unicode White_Space at both ends (the ASCII ones and the common wide spaces).
std::string_view trim_space(std::string_view s) {
    // Each entry is several bytes long in UTF-8, so it is compared and removed as a whole
    // sequence; cutting single bytes could split a character.
    static constexpr std::string_view wide[] = {"\u00a0", "\u0085", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                                "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                                "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    // One space is removed per round and the loop runs until a round removes nothing, because
    // ASCII and wide spaces may alternate. The second loop does the same from the end.
    for (bool changed = true; changed && !s.empty();) {
        changed = false;
        const auto c = static_cast<unsigned char>(s.front());
        // The range from tab to carriage return covers codes 9 to 13: tab, line feed, vertical
        // tab, form feed and carriage return.
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            s.remove_prefix(1);
            changed = true;
            continue;
        }
        for (auto w : wide) {
            if (s.starts_with(w)) {
                s.remove_prefix(w.size());
                changed = true;
                break;
            }
        }
    }
    for (bool changed = true; changed && !s.empty();) {
        changed = false;
        const auto c = static_cast<unsigned char>(s.back());
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            s.remove_suffix(1);
            changed = true;
            continue;
        }
        for (auto w : wide) {
            if (s.ends_with(w)) {
                s.remove_suffix(w.size());
                changed = true;
                break;
            }
        }
    }
    return s;
}

std::string rfc3339_cache_time(utils::Clock::SystemTime t) {
    std::string text = utils::format_rfc3339_auto(t);
    // Writes UTC as a numeric offset. parse_rfc3339() accepts both forms, so stamps ending in "Z"
    // can be read as well.
    if (text.ends_with("Z")) text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

struct ParsedUrl {
    std::string scheme;
    std::optional<std::string> host;
};

// The scheme and host of an absolute address, by the WHATWG rules (utils/url).
std::optional<ParsedUrl> parse_url(std::string_view text) {
    auto url = utils::parse_url(text);
    if (!url.ok()) return std::nullopt;
    ParsedUrl out;
    out.scheme = url->scheme;
    // An empty host counts as no host, so mask_url() shows "unknown" and is_https_or_loopback()
    // refuses the address.
    if (url->host && !url->host->empty()) out.host = *url->host;
    return out;
}

}  // namespace

// Reads the text from left to right with one cursor and gives nothing at the first mismatch. Date,
// time and offset are all needed; the fraction may be left out. check_oss_cache() uses this for
// the stored time stamp.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view t) {
    using namespace std::chrono;
    std::size_t p = 0;
    // Takes exactly n digits. The cursor and out change only on success, so a short or non-digit
    // field leaves both as they were.
    auto digits = [&](std::size_t n, int& out) {
        if (p + n > t.size()) return false;
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = t[p + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        p += n;
        return true;
    };
    auto expect = [&](auto pred) {
        if (p >= t.size() || !pred(t[p])) return false;
        ++p;
        return true;
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The order of these tests is the order of the text, since each success moves the cursor on. A
    // lower-case t or a space is accepted between date and time.
    if (!digits(4, y) || !expect([](char c) { return c == '-'; }) || !digits(2, mo) ||
        !expect([](char c) { return c == '-'; }) || !digits(2, d) ||
        !expect([](char c) { return c == 'T' || c == 't' || c == ' '; }) || !digits(2, h) ||
        !expect([](char c) { return c == ':'; }) || !digits(2, mi) || !expect([](char c) { return c == ':'; }) ||
        !digits(2, s))
        return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // The calendar check refuses dates such as 30 February. Second 60 is let through for leap
    // seconds and rolls over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
    if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    nanoseconds frac{0};
    if (p < t.size() && t[p] == '.') {
        ++p;
        const std::size_t start = p;
        std::int64_t ns = 0;
        std::size_t n = 0;
        while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
            // Digits after the ninth are read past but not added, which cuts the fraction to
            // nanoseconds and keeps ns within its range.
            if (n < 9) ns = ns * 10 + (t[p] - '0');
            ++n;
            ++p;
        }
        // A dot must be followed by at least one digit.
        if (p == start) return std::nullopt;
        // Pads to nine digits: ".25" gives ns = 25 and n = 2, and seven multiplications by ten
        // make 250000000.
        for (std::size_t k = n; k < 9; ++k) ns *= 10;
        frac = nanoseconds(ns);
    }
    // A time without an offset is refused, because it would not name a definite moment.
    if (p >= t.size()) return std::nullopt;
    minutes offset{0};
    if (t[p] == 'Z' || t[p] == 'z') {
        ++p;
    } else if (t[p] == '+' || t[p] == '-') {
        const int sign = t[p] == '-' ? -1 : 1;
        ++p;
        int oh = 0, om = 0;
        if (!digits(2, oh) || !expect([](char c) { return c == ':'; }) || !digits(2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The sign covers the minutes too: "-05:30" gives -(5 * 60 + 30) = -330.
        offset = minutes(sign * (oh * 60 + om));
    } else {
        return std::nullopt;
    }
    // Anything left after the offset makes the whole text invalid.
    if (p != t.size()) return std::nullopt;
    const auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + frac;
    // Subtracting the offset turns local time into UTC: 12:00 at +02:00 becomes 10:00. The cast
    // drops what is finer than the system clock's tick.
    return time_point_cast<system_clock::duration>(local - offset);
}

// ---- records ---------------------------------------------------------------------------------

const json::Record<VelmoorVersion>& VelmoorVersion::json_record() {
    // Built on the first call and shared from then on; C++ makes the initialisation of a local
    // static thread-safe. The other json_record() functions work the same way.
    static const json::Record<VelmoorVersion> r{"VelmoorVersion",
                                                {
                                                    json::field("windows", &VelmoorVersion::windows),
                                                    json::field("macos", &VelmoorVersion::macos),
                                                    json::field("android", &VelmoorVersion::android),
                                                    json::field("ios", &VelmoorVersion::ios),
                                                    json::field("linux", &VelmoorVersion::linux_),
                                                }};
    return r;
}

const json::Record<CustDomain>& CustDomain::json_record() {
    static const json::Record<CustDomain> r{
        "CustDomain",
        {
            json::field("status", &CustDomain::status, json::lenient_bool),
            json::field("ip_domain", &CustDomain::ip_domain, json::defaulted),
            json::field("domain", &CustDomain::domain, json::defaulted),
            json::field("openNotSafe", &CustDomain::openNotSafe, json::lenient_bool),
        }};
    return r;
}

// Of these fields, domain is the one marked required. A list that is present but empty still has
// to be caught after reading, which read_oss_copy() and select_best_api() do.
const json::Record<OssConfig>& OssConfig::json_record() {
    static const json::Record<OssConfig> r{"OssConfig",
                                           {
                                               json::field("domain", &OssConfig::domain, json::required),
                                               json::field("version", &OssConfig::version),
                                               json::field("download", &OssConfig::download),
                                               json::field("notes", &OssConfig::notes),
                                               json::field("crisp_id", &OssConfig::crisp_id),
                                               json::field("api_path", &OssConfig::api_path, json::defaulted),
                                               json::field("app_name_note", &OssConfig::app_name_note),
                                               json::field("invite_code", &OssConfig::invite_code),
                                               json::field("cust_domain", &OssConfig::cust_domain),
                                           }};
    return r;
}

const json::Record<V2bConfig>& V2bConfig::json_record() {
    using V = V2bConfig;
    static const json::Record<V> r{
        "V2bConfig",
        {
            json::field("tos_url", &V::tos_url, opt_text, json::defaulted),
            json::field("is_email_verify", &V::is_email_verify, json::lenient_i64),
            json::field("is_invite_force", &V::is_invite_force, json::lenient_i64),
            json::field("email_whitelist_suffix", &V::email_whitelist_suffix, LenientStringList{}),
            json::field("is_recaptcha", &V::is_recaptcha, json::lenient_i64),
            json::field("recaptcha_site_key", &V::recaptcha_site_key, opt_text, json::defaulted),
            json::field("app_description", &V::app_description, opt_text, json::defaulted),
            json::field("app_url", &V::app_url, opt_text, json::defaulted),
            json::field("logo", &V::logo, opt_text, json::defaulted),
        }};
    return r;
}

// Writes the form that goes into the state file. read_oss_config() reads that form as well as the
// decoded download, so a change to the record affects both.
std::string serialize_oss_config(const OssConfig& config) { return json::write_text(config); }

Result<OssConfig, std::string> read_oss_config(std::string_view text) { return json::read_text<OssConfig>(text); }

// ---- client and masking ----------------------------------------------------------------------

utils::HttpRequest OssClient::get(std::string url) const {
    utils::HttpRequest r = utils::HttpRequest::get(std::move(url));
    r.timeout = request_timeout;
    // Connecting gets at most 10 seconds and no more than the whole request: a request_timeout of
    // 30 s gives 10 s, one of 4 s gives 4 s.
    r.connect_timeout = std::min(request_timeout, std::chrono::milliseconds(10000));
    r.user_agent = user_agent;
    r.proxy = proxy;
    r.max_body_bytes = max_body_bytes;
    return r;
}

// The other settings keep the defaults of OssClient. An empty list makes oss_links() turn to the
// built-in links.
OssClient build_oss_client(std::vector<std::string> links) {
    OssClient client;
    client.links = std::move(links);
    return client;
}

// Shortens an address for log lines. Scheme and part of the host remain, while port, path and
// query are left out.
std::string mask_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url) {
        // Text that does not parse is shown whole up to 10 bytes, where five from each end would
        // cover it anyway; "abcdefghijkl" becomes "abcde...hijkl".
        if (text.size() <= 10) return std::string(text);
        return std::string(text.substr(0, 5)) + "..." + std::string(text.substr(text.size() - 5));
    }
    const std::string host = url->host.value_or("unknown");
    // Three characters from each end would cover a host of six or fewer, so that is shown whole;
    // "abcdefgh" becomes "abc***fgh".
    const std::string shown = host.size() <= 6 ? host : host.substr(0, 3) + "***" + host.substr(host.size() - 3);
    return url->scheme + "://" + shown + "/...";
}

// Accepts https with any host, and plain http when the host is the local machine. Text that does
// not parse or has no host is refused.
bool is_https_or_loopback(std::string_view text) {
    auto url = parse_url(text);
    if (!url || !url->host) return false;
    if (url->scheme == "https") return true;
    if (url->scheme != "http") return false;
    const std::string& h = *url->host;
    // The IPv6 loopback host is compared with its brackets, as the URL parser is expected to
    // deliver it.
    if (h == "localhost" || h == "[::1]") return true;
    // 127.0.0.0/8 written as a dotted quad.
    if (!h.starts_with("127.")) return false;
    // Both the digit test and the dot count are needed: a name such as 127.a.b.c has three dots
    // too and fails on the letter.
    int dots = 0;
    for (char c : h) {
        if (c == '.')
            ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return dots == 3;
}

// ---- the link list ---------------------------------------------------------------------------

std::vector<std::string> split_links(std::string_view text, char separator) {
    // Cuts the text at the separator, trims the pieces and drops empty ones: "a, ,b" cut at commas
    // gives "a" and "b". Text with nothing but separators and spaces gives an empty list.
    std::vector<std::string> out;
    std::size_t start = 0;
    // With <= the piece after the last separator is visited too. At the end of the text, start
    // becomes size + 1 and the loop stops.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = trim_space(text.substr(start, end - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = end + 1;
    }
    return out;
}

// Undoes the layers of the stored list in turn: XOR with the mask, base64, AES-256-GCM, then the
// split into links. A failure at any layer gives a config_parse error and no partial list.
AppResult<std::vector<std::string>> recover_links(const LinkBlob& blob) {
    std::string b64(blob.stored.size(), '\0');
    // Bytes beyond the end of the mask are taken unchanged, so a short mask is not read past its
    // end.
    for (std::size_t i = 0; i < blob.stored.size(); ++i)
        b64[i] = static_cast<char>(blob.stored[i] ^ (i < blob.mask.size() ? blob.mask[i] : 0));
    auto sealed = utils::base64_decode(b64);
    if (!sealed.ok()) return fail(AppError::config_parse("Failed to decode base64: " + sealed.error().message()));
    const std::string& bytes = sealed.value();
    // The last 16 bytes are the GCM tag. Fewer would make the unsigned subtraction below wrap
    // round to a huge size.
    if (bytes.size() < 16) return fail(AppError::config_parse("Decryption failed: aead::Error"));

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // GCM adds no padding, so the plain text is as long as the data without its tag: 40 bytes give
    // 24 of text.
    std::string plain(bytes.size() - 16, '\0');
    int len = 0, total = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const int in_len = static_cast<int>(bytes.size() - 16);
    // The steps run in this order and stop at the first failure. The cipher is chosen first, then
    // the nonce length is set, and then key and nonce are loaded, since the nonce is read at that
    // length. A null context ends the chain before any call uses it.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, blob.key.data(), blob.nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, in, in_len) == 1;
    total = len;
    // The tag must be set before the final call, which is where GCM checks it. Until that call
    // succeeds the bytes in plain are unverified and must not be used.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + in_len)) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) == 1;
    if (!ok) return fail(AppError::config_parse("Decryption failed: aead::Error"));
    plain.resize(static_cast<std::size_t>(total + len));
    if (!utils::is_valid_utf8(plain))
        return fail(AppError::config_parse("Invalid UTF-8 after decryption: invalid utf-8 sequence"));
    return split_links(plain);
}

AppResult<std::vector<std::string>> oss_links(const OssClient& client) {
    // Links given to the client take precedence; the built-in blob is decrypted when there are
    // none.
    if (!client.links.empty()) return client.links;
    return recover_links(builtin_link_blob());
}

// ---- loading ---------------------------------------------------------------------------------

AppResult<OssConfig> read_oss_copy(const utils::HttpResult& result) {
    // Checks run from the outside in: transport, status, base64, UTF-8, JSON, and at least one
    // domain. The first two report an http error and the rest config_parse, so the kind tells
    // whether the link or its content failed.
    if (!result.ok()) return fail(AppError::http(result.error().display()));
    const auto& response = result.value();
    if (!response.success()) return fail(AppError::http("HTTP error: " + status_text(response.status)));
    // Trimmed first, so a line break at the end of the downloaded text does not reach the decoder.
    auto decoded = utils::base64_decode(trim_space(response.body));
    if (!decoded.ok()) return fail(AppError::config_parse("Invalid base64: " + decoded.error().message()));
    if (!utils::is_valid_utf8(decoded.value()))
        return fail(AppError::config_parse("Invalid UTF-8: invalid utf-8 sequence"));
    auto config = read_oss_config(decoded.value());
    if (!config.ok()) return fail(AppError::config_parse("Invalid JSON: " + config.error()));
    if (config->domain.empty()) return fail(AppError::config_parse("Empty domain list"));
    return std::move(config).value();
}

// Fetches one link and leaves the state file alone; load_oss_config_from() is the one that stores
// a result.
AppResult<OssConfig> fetch_oss_config(const OssClient& client, const std::string& link) {
    TLOG_DEBUG(kOssTarget, fmt::format("Fetching OSS config from: {}", mask_url(link)));
    const auto request = client.get(link);
    return read_oss_copy(utils::run_blocking([&] { return utils::perform(request); }));
}

// Gives nothing when the stamp or the text is missing, unreadable or out of date, and the caller
// then downloads afresh. The stamp is judged first, so the stored text is not parsed when it has
// expired.
std::optional<OssConfig> check_oss_cache(config::StateFile& state, utils::Clock& clock) {
    auto stamp = state.get_metadata("oss_cache_time");
    if (!stamp) return std::nullopt;
    auto when = parse_rfc3339(*stamp);
    if (!when) return std::nullopt;
    // The cast cuts toward zero, so an age of the lifetime plus 0.9 s counts as exactly the
    // lifetime and still passes. A stamp slightly in the future gives a small negative age, which
    // passes as well.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now() - *when).count();
    if (age > kOssCacheLifetime.count()) {
        TLOG_DEBUG(kOssTarget, fmt::format("OSS cache expired ({}s > {}s)", age, kOssCacheLifetime.count()));
        return std::nullopt;
    }
    // A time far ahead would keep a copy for as long as the clock lags: count it as expired too.
    if (age < -kOssCacheLifetime.count()) {
        TLOG_DEBUG(kOssTarget, fmt::format("OSS cache time lies in the future ({}s), treated as expired", age));
        return std::nullopt;
    }
    auto text = state.get_metadata("oss_config");
    if (!text) return std::nullopt;
    auto config = read_oss_config(*text);
    if (!config.ok()) return std::nullopt;
    TLOG_DEBUG(kOssTarget, fmt::format("Loaded OSS config from cache ({}s old)", age));
    return std::move(config).value();
}

AppResult<OssConfig> load_oss_config(const OssClient& client, config::StateFile& state, utils::Clock& clock) {
    if (auto cached = check_oss_cache(state, clock)) {
        TLOG_DEBUG(kOssTarget, "Using cached OSS config");
        return std::move(*cached);
    }
    // Reached after a cache miss, so a usable cached copy spares both the decryption of the links
    // and the network.
    auto links = oss_links(client);
    if (!links.ok()) return fail(std::move(links).error());
    return load_oss_config_from(client, links.value(), state, clock);
}

AppResult<OssConfig> load_oss_config_from(const OssClient& client, const std::vector<std::string>& links,
                                          config::StateFile& state, utils::Clock& clock) {
    TLOG_DEBUG(kOssTarget, fmt::format("Got {} OSS links", links.size()));
    if (links.empty()) return fail(AppError::config_parse("No OSS links available"));

    std::vector<utils::HttpRequest> requests;
    requests.reserve(links.size());
    for (const auto& link : links) {
        TLOG_DEBUG(kOssTarget, fmt::format("Fetching OSS config from: {}", mask_url(link)));
        // Requests are prepared in full before any is performed; the callback below works on their
        // replies.
        requests.push_back(client.get(link));
    }
    std::optional<OssConfig> winner;
    utils::run_blocking([&] {
        utils::perform_each(requests, [&](std::size_t, utils::HttpResult result) {
            auto config = read_oss_copy(result);
            // False marks a reply that cannot be used, such as an error page or a damaged copy.
            // Its error is dropped here, and the caller sees AllLinksFailed if no reply was
            // accepted.
            if (!config.ok()) return false;
            winner = std::move(config).value();
            return true;
        });
    });
    if (!winner) return fail(AppError::make(AppError::Kind::AllLinksFailed, "All OSS links failed"));

    const std::string text = serialize_oss_config(*winner);
    // The text goes first and the stamp follows only if that worked. Otherwise an older
    // configuration could be given a new time and pass as fresh. Either failure leaves the
    // downloaded configuration usable for this run.
    if (auto saved = state.set_metadata("oss_config", text); !saved.ok()) {
        TLOG_WARN(kOssTarget, fmt::format("Failed to cache OSS config: {}", saved.error().display()));
    } else if (auto stamped = state.set_metadata("oss_cache_time", rfc3339_cache_time(clock.system_now()));
               !stamped.ok()) {
        TLOG_WARN(kOssTarget, fmt::format("Failed to cache OSS config: {}", stamped.error().display()));
    } else {
        TLOG_DEBUG(kOssTarget, "Saved OSS config to cache");
    }
    return std::move(*winner);
}

AppResult<Unit> clear_oss_cache(config::StateFile& state) {
    // The stamp is written first, and if that fails "oss_config" is left untouched. The stored
    // "best_api" is not changed here.
    if (auto r = state.set_metadata("oss_cache_time", ""); !r.ok()) return fail(std::move(r).error());
    if (auto r = state.set_metadata("oss_config", ""); !r.ok()) return fail(std::move(r).error());
    return Unit{};
}

// ---- public configuration and probe ----------------------------------------------------------

std::string public_config_path() { return std::string("/guest") + "/comm" + "/config"; }

namespace {

// Slashes at the end of the base are removed, so that a base with or without them joins to
// api_path with a single slash.
std::string v2b_config_url(const std::string& base, const std::string& api_path) {
    std::string_view b = base;
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    return std::string(b) + "/" + api_path + public_config_path();
}

}  // namespace

// The configuration is the "data" member of the reply, and what stands beside it is ignored. A
// body that is not JSON counts as an http error; a missing or misshapen "data" counts as
// config_parse.
AppResult<V2bConfig> read_v2b_reply(const utils::HttpResult& result) {
    if (!result.ok()) return fail(AppError::http(result.error().display()));
    const auto& response = result.value();
    if (!response.success()) return fail(AppError::http("HTTP error: " + status_text(response.status)));
    auto parsed = json::parse_external_ordered(response.body);
    if (!parsed.ok()) return fail(AppError::http("error decoding response body: " + parsed.error()));
    // Kept in a named local because data is an iterator into it and is used until the
    // configuration has been read.
    const nlohmann::ordered_json body = std::move(parsed).value();
    auto data = body.is_object() ? body.find("data") : body.end();
    if (!body.is_object() || data == body.end()) return fail(AppError::config_parse("Missing 'data' field"));
    auto config = json::read_document<V2bConfig>(json::document_from(*data));
    if (!config.ok()) return fail(AppError::config_parse("Failed to parse V2bConfig: " + config.error()));
    return std::move(config).value();
}

AppResult<V2bConfig> fetch_v2b_config(const OssClient& client, const std::string& base, const std::string& api_path) {
    const std::string url = v2b_config_url(base, api_path);
    TLOG_DEBUG(kOssTarget, fmt::format("Fetching V2bConfig from: {}", mask_url(url)));
    const auto request = client.get(url);
    return read_v2b_reply(utils::run_blocking([&] { return utils::perform(request); }));
}

// Requests the public configuration from the domains and keeps the first reply that reads as a
// V2bConfig, so a quick error page cannot win. Nothing is returned when no domain gives one.
std::optional<ProbeResult> probe_fastest(const OssClient& client, const std::vector<std::string>& domains,
                                         const std::string& api_path) {
    std::vector<utils::HttpRequest> requests;
    requests.reserve(domains.size());
    for (const auto& d : domains) {
        const std::string url = v2b_config_url(d, api_path);
        TLOG_DEBUG(kOssTarget, fmt::format("Fetching V2bConfig from: {}", mask_url(url)));
        // One request per domain in the same order, which is what lets the callback use its index
        // i on domains.
        requests.push_back(client.get(url));
    }
    std::optional<ProbeResult> winner;
    utils::run_blocking([&] {
        // One start time serves all the requests, so elapsed runs from the start of the probe to
        // the accepted reply, parsing included.
        const auto start = std::chrono::steady_clock::now();
        utils::perform_each(requests, [&](std::size_t i, utils::HttpResult result) {
            auto config = read_v2b_reply(result);
            if (!config.ok()) return false;
            winner = ProbeResult{domains[i], std::move(config).value(), std::chrono::steady_clock::now() - start};
            return true;
        });
    });
    return winner;
}

AppResult<BestApi> select_best_api(const OssClient& client, config::StateFile& state, PanelState& panel,
                                   utils::Clock& clock) {
    // 1. The cached choice, while the cached configuration is fresh.
    if (auto cached_best = state.get_metadata("best_api"); cached_best && !cached_best->empty()) {
        // The stored choice has no time stamp of its own: it holds as long as the cached
        // configuration does. That configuration is also needed for api_path, so without it the
        // choice is made anew.
        if (auto config = check_oss_cache(state, clock)) {
            panel.set_current_api(*cached_best, config->api_path);
            TLOG_INFO(kOssTarget, fmt::format("Using cached best_api: {}", mask_url(*cached_best)));
            // Moved from last, after the address has been set and logged.
            return BestApi{std::move(*config), std::move(*cached_best)};
        }
    }

    // 2. The configuration, 3. the probe.
    auto loaded = load_oss_config(client, state, clock);
    if (!loaded.ok()) return fail(std::move(loaded).error());
    OssConfig config = std::move(loaded).value();
    // A reference into config, so config must stay in place until the choice is made; it is moved
    // in the final return. chosen is a copy for that reason.
    const auto& domains = config.domain;
    std::string chosen;
    if (domains.empty()) return fail(AppError::config_parse("Empty domain list"));
    // With a single domain there is nothing to compare, but it must still answer properly, and its
    // own error is passed on to the caller.
    if (domains.size() == 1) {
        auto only = fetch_v2b_config(client, domains.front(), config.api_path);
        if (!only.ok()) return fail(std::move(only).error());
        chosen = domains.front();
    } else if (auto fastest = probe_fastest(client, domains, config.api_path)) {
        TLOG_INFO(kOssTarget,
                  fmt::format("Fastest domain: {} ({}ms)", mask_url(fastest->domain),
                              std::chrono::duration_cast<std::chrono::milliseconds>(fastest->elapsed).count()));
        chosen = fastest->domain;
    } else {
        TLOG_WARN(kOssTarget, "All domain tests failed, using first domain");
        // The first domain gets one more request by itself before giving up. If that fails too,
        // NoEndpoint replaces the detailed error and nothing is stored or set.
        if (!fetch_v2b_config(client, domains.front(), config.api_path).ok())
            return fail(AppError::make(AppError::Kind::NoEndpoint));
        chosen = domains.front();
    }

    // 4. Keep the choice, 5. use it.
    if (auto saved = state.set_metadata("best_api", chosen); !saved.ok())
        TLOG_WARN(kOssTarget, fmt::format("Failed to cache best_api: {}", saved.error().display()));
    // Done even when the choice could not be saved; the next start then has to choose again or use
    // an older saved one.
    panel.set_current_api(chosen, config.api_path);
    TLOG_INFO(kOssTarget, fmt::format("Selected best_api: {}", mask_url(chosen)));
    return BestApi{std::move(config), std::move(chosen)};
}

}  // namespace tavrel::api
