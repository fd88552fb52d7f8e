/*
 * Runs one node's delay test and turns it into an ok, timeout or error outcome with a figure in
 * milliseconds. measure_delay fixes a single deadline on entry, applies the node's script, parses
 * the address and then either sleeps for a figure derived from the node's name or sends HEAD
 * requests through httplib. The waits on both routes are sized from what is left of that deadline.
 * The expected-status parser runs apart from this: its result travels in the request and judges
 * the answers. No state is kept between calls, and a call blocks its thread until the outcome is
 * known.
 */
#include "delay.hpp"

#include <algorithm>
#include <thread>

#include <httplib.h>

namespace tavrel::standins::core {
namespace {

using Clock = std::chrono::steady_clock;

struct ParsedUrl {
    std::string scheme;
    std::string host;  // without brackets
    std::string authority;
    std::string path;
};

std::optional<ParsedUrl> parse_url(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos) return std::nullopt;
    ParsedUrl out;
    out.scheme = url.substr(0, sep);
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
    const auto start = sep + 3;
    const auto end = url.find_first_of("/?#", start);
    out.authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last '@' ends the user part, so an '@' inside that part does not cut the host short.
    if (const auto at = out.authority.rfind('@'); at != std::string::npos) out.authority.erase(0, at + 1);
    if (out.authority.empty()) return std::nullopt;
    if (out.authority.front() == '[') {
        const auto close = out.authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        out.host = out.authority.substr(1, close - 1);
    } else {
        out.host = out.authority.substr(0, out.authority.find(':'));
    }
    out.path = end == std::string::npos ? "/" : url.substr(end);
    if (out.path.starts_with('?')) out.path.insert(out.path.begin(), '/');
    if (const auto hash = out.path.find('#'); hash != std::string::npos) out.path.resize(hash);
    if (out.path.empty()) out.path = "/";
    return out;
}

bool is_loopback_host(const std::string& host) {
    return host == "localhost" || host.starts_with("127.") || host == "::1";
}

// A steady, plausible figure for a node whose test address lies off this machine: the stand-in
// never sends delay tests out on its own (see `allow-remote` in README.md).
std::uint32_t simulated_ms(const std::string& node) {
    // FNV-1a over the bytes of the name. The unsigned product wraps, and the remainder of 0 to 279
    // puts the figure between 40 and 319, the same on every run for the same name.
    std::uint32_t hash = 2166136261u;
    for (const unsigned char c : node) hash = (hash ^ c) * 16777619u;
    return 40 + hash % 280;
}

DelayOutcome timed_out() { return {DelayOutcome::Kind::timeout, 0, "timeout"}; }

}  // namespace

// Both ends of a range are inclusive.
bool ExpectedStatus::accepts(int status) const {
    if (ranges.empty()) return true;
    return std::any_of(ranges.begin(), ranges.end(),
                       [status](const auto& r) { return r.first <= status && status <= r.second; });
}

// "200/204/301-302" becomes (200,200), (204,204) and (301,302). One bad part fails the whole text,
// and that includes an empty part, as in "200/", because stoi throws on it.
Result<ExpectedStatus, std::string> parse_expected_status(const std::string& text) {
    ExpectedStatus out;
    if (text.empty() || text == "*") return out;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('/', start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const auto dash = part.find('-');
        try {
            std::size_t used = 0;
            if (dash == std::string::npos) {
                const int v = std::stoi(part, &used);
                // stoi stops quietly at the first character it cannot use, so comparing the length
                // used is what refuses "204x".
                if (used != part.size()) throw std::invalid_argument(part);
                out.ranges.emplace_back(v, v);
            } else {
                const std::string lo = part.substr(0, dash), hi = part.substr(dash + 1);
                std::size_t used_hi = 0;
                const int a = std::stoi(lo, &used), b = std::stoi(hi, &used_hi);
                if (used != lo.size() || used_hi != hi.size() || a > b) throw std::invalid_argument(part);
                out.ranges.emplace_back(a, b);
            }
        } catch (const std::exception&) {
            return fail("invalid expected status: " + text);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

DelayOutcome measure_delay(const DelayRequest& request) {
    const auto started = Clock::now();
    const auto deadline = started + request.timeout;
    // With no time to spend, the answer is a timeout even for a node scripted to fail.
    if (request.timeout.count() <= 0) return timed_out();

    // Returns false once the deadline is reached: with 100 ms left, a request for 250 sleeps 100
    // and gives false.
    auto sleep_within_deadline = [&](std::chrono::milliseconds ms) {
        const auto until = std::min(Clock::now() + ms, deadline);
        std::this_thread::sleep_until(until);
        return Clock::now() < deadline;
    };

    if (request.script) {
        // An error answers at once and a timeout holds the caller for the whole budget, while an
        // extra delay uses up part of the budget and then lets the test go on.
        switch (request.script->kind) {
            case DelayScript::Kind::error: return {DelayOutcome::Kind::error, 0, "scripted error"};
            case DelayScript::Kind::timeout: std::this_thread::sleep_until(deadline); return timed_out();
            case DelayScript::Kind::extra:
                if (!sleep_within_deadline(std::chrono::milliseconds(request.script->ms))) return timed_out();
                break;
        }
    }

    const auto url = parse_url(request.url);
    if (!url) return {DelayOutcome::Kind::error, 0, "unsupported test address"};

    if (!is_loopback_host(url->host) && !request.allow_remote) {
        if (!sleep_within_deadline(std::chrono::milliseconds(simulated_ms(request.node)))) return timed_out();
    } else {
        httplib::Client client(url->scheme + "://" + url->authority);
        // The cast drops fractions, so the floor of 1 ms keeps the client's timeouts positive at
        // the very end of the budget.
        const auto remaining = [&] {
            return std::max<std::chrono::milliseconds>(
                std::chrono::milliseconds(1),
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        };
        client.set_keep_alive(request.unified);
        // A redirect is judged by its own status instead of being followed to another address.
        client.set_follow_location(false);
        // nullopt means the request passed. The timeouts are worked out again on each call, so the
        // second request gets just the time the first one left.
        auto attempt = [&]() -> std::optional<DelayOutcome> {
            client.set_connection_timeout(remaining());
            client.set_read_timeout(remaining());
            client.set_write_timeout(remaining());
            // mihomo times a HEAD request to the test address.
            const auto response = client.Head(url->path);
            // Checked ahead of the response, so a late answer, or a failure caused by running out
            // of time, is reported as a timeout and not as an error.
            if (Clock::now() >= deadline) return timed_out();
            if (!response) {
                return DelayOutcome{DelayOutcome::Kind::error, 0, httplib::to_string(response.error())};
            }
            if (!request.expected.accepts(response->status)) {
                return DelayOutcome{DelayOutcome::Kind::error, 0,
                                    "unexpected status " + std::to_string(response->status)};
            }
            return std::nullopt;
        };
        auto timed_from = Clock::now();
        if (auto failed = attempt()) return *failed;
        if (request.unified) {
            // The second request on the warm connection leaves the handshake out of the figure.
            timed_from = Clock::now();
            if (auto failed = attempt()) return *failed;
        }
        // The scripted sleep ended before timing began, so the start is moved back by it: a script
        // of 250 ms and an answer in 12 ms report 262.
        if (request.script && request.script->kind == DelayScript::Kind::extra) {
            timed_from -= std::chrono::milliseconds(request.script->ms);
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - timed_from);
        // A sub-millisecond answer still counts as answered.
        return {DelayOutcome::Kind::ok, static_cast<std::uint32_t>(std::max<long long>(1, elapsed.count())), ""};
    }
    // Counted from entry, so a scripted extra of 100 ms and a simulated 60 ms report about 160.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return {DelayOutcome::Kind::ok, static_cast<std::uint32_t>(std::max<long long>(1, elapsed.count())), ""};
}

}  // namespace tavrel::standins::core
