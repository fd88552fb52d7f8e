/*
 * Finds the address the outside world sees, through the local proxy or directly, and times a
 * request sent through the proxy. Both lookups go over the configured services in order, pass by
 * pass, and stop at the first usable answer. ask() makes one request and hands the parsed body to
 * read_ip_reply, with the form reply_form_for picks from the service's address. A stop signal,
 * when given, can end a request or a pause early, and the lookup then fails like any other.
 */
#include "system/ip_lookup.hpp"

#include <mutex>

#include <fmt/format.h>

#include "utils/http.hpp"
#include "utils/json_external.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace tavrel::system {
namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsSystem;

// A field of another type counts as absent, so one odd value costs only that field and not the
// whole reply.
std::optional<std::string> text_field(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

struct Attempt {
    std::optional<IpInfo> info;
    std::string failure;  // for the log; empty when the reply was just unusable
};

// Makes a single request, sent as a list of one because perform_all takes the stop signal. The
// three outcomes are an address, a failure text for transport or status errors, and neither of
// them when the body holds no usable address.
Attempt ask(const std::string& url, const utils::ProxyChoice& proxy, const IpLookupConfig& config,
            const utils::StopSignal* stop) {
    std::vector<utils::HttpRequest> requests{utils::HttpRequest::get(url)};
    utils::HttpRequest& request = requests.front();
    request.proxy = proxy;
    request.timeout = config.request_timeout;
    request.connect_timeout = config.request_timeout;
    // Caps the body at 1048576 bytes, far more than an address record needs.
    request.max_body_bytes = 1 << 20;
    auto reply = std::move(utils::perform_all(requests, stop).front());
    if (!reply.ok()) return {std::nullopt, "failed: " + reply.error().display()};
    if (!reply->success()) {
        const auto phrase = utils::http_reason_phrase(static_cast<int>(reply->status));
        return {std::nullopt, fmt::format("returned status: {} {}", reply->status, phrase.value_or(""))};
    }
    auto body = utils::json::parse_external(reply->body);
    if (!body.ok()) return {};
    return {read_ip_reply(body.value(), reply_form_for(url, config)), {}};
}

bool stopped(const utils::StopSignal* stop) { return stop != nullptr && stop->is_set(); }

// The pause between passes; true when the lookup is to give up instead.
bool pause_between_passes(const IpLookupConfig& config, utils::Clock& clock, const utils::StopSignal* stop) {
    // Without a signal nothing can interrupt the pause, so it runs in full and the lookup goes on.
    if (stop == nullptr) {
        clock.sleep_for(config.pass_pause);
        return false;
    }
    return stop->wait_for(config.pass_pause, clock);
}

}  // namespace

nlohmann::ordered_json ip_info_json(const IpInfo& info) {
    auto opt = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["ip"] = info.ip;
    j["country"] = opt(info.country);
    j["countryCode"] = opt(info.country_code);
    j["city"] = opt(info.city);
    j["isp"] = opt(info.isp);
    return j;
}

// The first fragment found in the address wins, A before B, and C takes the rest. Empty fragments
// are skipped because find("") matches everywhere and would claim each service for that form.
ReplyForm reply_form_for(std::string_view url, const IpLookupConfig& config) {
    if (!config.form_a_fragment.empty() && url.find(config.form_a_fragment) != std::string_view::npos)
        return ReplyForm::A;
    if (!config.form_b_fragment.empty() && url.find(config.form_b_fragment) != std::string_view::npos)
        return ReplyForm::B;
    return ReplyForm::C;
}

// Only the address is required; without it the reply is unusable, while other missing fields stay
// empty.
std::optional<IpInfo> read_ip_reply(const nlohmann::json& reply, ReplyForm form) {
    if (!reply.is_object()) return std::nullopt;
    IpInfo info;
    auto ip = text_field(reply, form == ReplyForm::B ? "query" : "ip");
    if (!ip) return std::nullopt;
    info.ip = *ip;
    info.country = text_field(reply, "country");
    info.city = text_field(reply, "city");
    switch (form) {
        case ReplyForm::A: {
            info.country_code = text_field(reply, "country_code");
            // The nested "connection" object is asked first, and the top-level "isp" serves only
            // when that gave nothing.
            if (auto c = reply.find("connection"); c != reply.end() && c->is_object()) info.isp = text_field(*c, "isp");
            if (!info.isp) info.isp = text_field(reply, "isp");
            break;
        }
        case ReplyForm::B:
            info.country_code = text_field(reply, "countryCode");
            info.isp = text_field(reply, "isp");
            break;
        case ReplyForm::C:
            // This form's "country" fills both fields: {"country":"DE","org":"Example"} gives
            // country "DE", code "DE" and isp "Example".
            info.country_code = text_field(reply, "country");
            info.isp = text_field(reply, "org");
            break;
    }
    return info;
}

// Asks at most passes times services requests, so 3 passes over 2 services make up to 6. With no
// passes configured it fails without asking.
Result<IpInfo, std::string> lookup_proxy_ip(std::uint16_t proxy_port, const IpLookupConfig& config, utils::Clock& clock,
                                            const utils::StopSignal* stop) {
    const std::string failed = "无法获取代理 IP";
    const std::string proxy = fmt::format("http://127.0.0.1:{}", proxy_port);
    TLOG_INFO(kTarget, "[get_proxy_ip] Using proxy: " + proxy);
    for (int pass = 1; pass <= config.passes; ++pass) {
        for (const std::string& url : config.services) {
            // The log gets the redacted form; the request itself uses the full address.
            const std::string shown = utils::redact_url(url);
            TLOG_DEBUG(kTarget, fmt::format("[get_proxy_ip] Attempt {} - trying {}", pass, shown));
            Attempt a = ask(url, utils::ProxyChoice::explicit_url(proxy), config, stop);
            if (a.info) {
                TLOG_INFO(kTarget, fmt::format("[get_proxy_ip] Got IP: {} from {}", a.info->ip, shown));
                return *a.info;
            }
            // Checked after the answer, so an address that arrived is still returned, and before
            // the warning, so a request cut short by the stop is not logged as a service failure.
            if (stopped(stop)) return fail(failed);
            if (!a.failure.empty()) TLOG_WARN(kTarget, fmt::format("[get_proxy_ip] {} {}", shown, a.failure));
        }
        if (pause_between_passes(config, clock, stop)) return fail(failed);
    }
    return fail(failed);
}

// Works like lookup_proxy_ip but sets the requests to use no proxy, and writes no log lines of its
// own.
Result<IpInfo, std::string> lookup_real_ip(const IpLookupConfig& config, utils::Clock& clock,
                                           const utils::StopSignal* stop) {
    const std::string failed = "无法获取真实 IP";
    for (int pass = 1; pass <= config.passes; ++pass) {
        for (const std::string& url : config.services) {
            Attempt a = ask(url, utils::ProxyChoice::none(), config, stop);
            if (a.info) return *a.info;
            if (stopped(stop)) return fail(failed);
        }
        // No pause after the last pass: nothing follows it.
        if (pass < config.passes && pause_between_passes(config, clock, stop)) return fail(failed);
    }
    return fail(failed);
}

bool has_web_scheme(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// A refused address is an error with text, while a request that was sent and failed is the value
// -1, so callers can tell bad input from an unreachable target.
Result<std::int64_t, std::string> measure_proxy_delay(std::string_view url, std::uint16_t proxy_port,
                                                      const IpLookupConfig& config, utils::Clock& clock) {
    if (!has_web_scheme(url)) return fail(std::string("Invalid URL: must start with http:// or https://"));
    utils::HttpRequest request = utils::HttpRequest::get(std::string(url));
    request.proxy = utils::ProxyChoice::explicit_url(fmt::format("http://127.0.0.1:{}", proxy_port));
    request.timeout = config.delay_timeout;
    request.connect_timeout = config.delay_timeout;
    // Tested before the clock starts, so an invalid request is reported as an error instead of
    // ending as -1.
    if (auto refused = utils::check_request(request)) return fail(*refused);
    // The steady clock is not moved by changes to the system time. The span covers connecting
    // through the proxy as well as waiting for the reply.
    const auto start = clock.steady_now();
    // The body is not wanted: the first line (or the end of an empty body) ends the transfer.
    auto reply = utils::perform_lines(request, [](std::string_view) { return false; });
    const auto elapsed = clock.steady_now() - start;
    // A reply with an unsuccessful status, such as 404, counts as a failure however fast it came.
    if (!reply.ok() || !reply->success()) return std::int64_t{-1};
    // The cast drops the fraction: 128.9 ms becomes 128.
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace tavrel::system
