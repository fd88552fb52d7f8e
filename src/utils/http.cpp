#include "utils/http.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "utils/json_external.hpp"
#include "utils/runtime.hpp"
#include "utils/url.hpp"

namespace tavrel::utils {

namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Control characters end a header line early or smuggle a second one; tab is the one allowed.
bool has_control_char(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

bool has_control_or_space(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7f;
    });
}

// RFC 9110 token characters.
bool is_token(std::string_view s) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
}

// The scheme of an absolute URL as curl parses it, or the reason it does not parse.
Result<std::string, std::string> url_scheme(const std::string& url) {
    global_init_once();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
    if (!h) return fail(std::string("out of memory"));
    if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        return fail(std::string(curl_url_strerror(rc)));
    }
    char* scheme = nullptr;
    if (curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
        return fail(std::string("no scheme"));
    }
    std::string out = lower(scheme);
    curl_free(scheme);
    return out;
}

}  // namespace

// Idle easy handles. An easy handle keeps its own connection cache between curl_easy_perform
// calls, and each handle is used by one request at a time, so nothing is shared between threads
// while a transfer runs.
struct HttpConnectionPool::Impl {
    static constexpr std::size_t kMaxIdle = 8;
    std::mutex mutex;
    std::vector<CURL*> idle;

    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* e = idle.back();
                idle.pop_back();
                return e;
            }
        }
        return nullptr;
    }
    void give_back(CURL* e) {
        {
            std::lock_guard lock(mutex);
            if (idle.size() < kMaxIdle) {
                idle.push_back(e);
                return;
            }
        }
        curl_easy_cleanup(e);
    }
};

HttpConnectionPool::HttpConnectionPool() : impl_(std::make_unique<Impl>()) {}

HttpConnectionPool::~HttpConnectionPool() {
    for (CURL* e : impl_->idle) curl_easy_cleanup(e);
}

namespace {

HttpError invalid(std::string text) { return HttpError{HttpError::Kind::Invalid, std::move(text)}; }

HttpError::Kind kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PROXY: return HttpError::Kind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED: return HttpError::Kind::Tls;
        case CURLE_URL_MALFORMAT: return HttpError::Kind::Invalid;
        default: return HttpError::Kind::Other;
    }
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

struct Transfer {
    const HttpRequest* request = nullptr;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    char errbuf[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    bool too_large = false;
    bool attached = false;               // to the multi handle
    long header_status = 0;              // the status line of the response whose headers arrive
    std::optional<std::string> refused;  // why a redirect was not followed

    // Line mode.
    const LineHandler* on_line = nullptr;
    std::string pending;
    bool stopped_by_handler = false;
    std::exception_ptr handler_error;

    std::optional<HttpResult> result;

    bool streaming_now() {
        if (!on_line) return false;
        long code = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
        return code >= 200 && code < 300;
    }

    // Delivers complete lines from `pending`; false once the handler asked to stop or threw.
    bool deliver_lines(bool flush) {
        std::size_t start = 0;
        for (;;) {
            std::size_t nl = pending.find('\n', start);
            std::string_view line;
            if (nl == std::string::npos) {
                if (!flush || start >= pending.size()) break;
                line = std::string_view(pending).substr(start);
                start = pending.size();
            } else {
                line = std::string_view(pending).substr(start, nl - start);
                start = nl + 1;
            }
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            bool go_on = false;
            try {
                go_on = (*on_line)(line);
            } catch (...) {
                handler_error = std::current_exception();
            }
            if (!go_on) {
                stopped_by_handler = true;
                pending.clear();
                return false;
            }
        }
        pending.erase(0, start);
        return true;
    }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    const std::size_t limit = t->request->max_body_bytes;
    if (t->streaming_now()) {
        t->pending.append(data, len);
        if (!t->deliver_lines(false)) return 0;  // ends the transfer (write error, not reported)
        if (limit && t->pending.size() > limit) {
            t->too_large = true;
            return 0;
        }
        return len;
    }
    if (limit && t->response.body.size() + len > limit) {
        t->too_large = true;
        return 0;
    }
    t->response.body.append(data, len);
    return len;
}

// True when `value` begins with a URL scheme and its ":".
bool has_scheme(std::string_view value) {
    if (value.empty() || !std::isalpha(static_cast<unsigned char>(value.front()))) return false;
    for (std::size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

std::uint16_t port_or_default(const Url& u) {
    if (u.port) return *u.port;
    return u.scheme == "https" ? 443 : 80;
}

// Why the redirect from `from` to `location` must not be followed, or nothing. A relative
// location stays on the same scheme, host and port.
std::optional<std::string> redirect_refusal(std::string_view from, std::string_view location, bool credentials) {
    std::string target;
    if (location.starts_with("//")) {
        const auto colon = from.find(':');
        target = std::string(from.substr(0, colon == std::string_view::npos ? 0 : colon + 1)) + std::string(location);
    } else if (has_scheme(location)) {
        target = std::string(location);
    } else {
        return std::nullopt;
    }
    auto src = parse_url(from);
    auto dst = parse_url(target);
    if (!src.ok() || !dst.ok()) return "redirect to an address that does not parse";
    if (src->scheme == "https" && dst->scheme != "https") return "redirect from https to " + dst->scheme + " refused";
    if (credentials && (src->host != dst->host || port_or_default(src.value()) != port_or_default(dst.value())))
        return "redirect to another host refused: the request carries credentials";
    return std::nullopt;
}

bool carries_credentials(const HttpRequest& r) {
    if (r.credentials) return true;
    return std::any_of(r.headers.begin(), r.headers.end(),
                       [](const auto& h) { return iequals(h.first, "Authorization") || iequals(h.first, "Cookie"); });
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or a 1xx): only the final one's headers count.
        t->response.headers.clear();
        const auto space = line.find(' ');
        t->header_status =
            space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        auto not_space = [](char c) { return c != ' ' && c != '\t'; };
        auto b = std::find_if(value.begin(), value.end(), not_space);
        auto e = std::find_if(value.rbegin(), value.rend(), not_space).base();
        value = b < e ? std::string_view(&*b, static_cast<std::size_t>(e - b)) : std::string_view();
        // curl would follow this one once its body is read: judge the target first.
        if (t->request->follow_redirects && t->header_status >= 300 && t->header_status < 400 &&
            t->header_status != 304 && iequals(name, "Location")) {
            char* from = nullptr;
            curl_easy_getinfo(t->easy.get(), CURLINFO_EFFECTIVE_URL, &from);
            if (auto why = redirect_refusal(from ? from : "", value, carries_credentials(*t->request))) {
                t->refused = std::move(why);
                return 0;  // ends the transfer before anything is sent on
            }
        }
        t->response.headers.emplace_back(std::string(name), std::string(value));
    }
    return len;
}

std::string_view proxy_scheme_ok(std::string_view scheme) {
    static constexpr std::string_view allowed[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    for (auto a : allowed) {
        if (a == scheme) return a;
    }
    return {};
}

// Builds the easy handle for `t`, or returns why the request is refused.
std::optional<HttpError> setup(Transfer& t) {
    const HttpRequest& r = *t.request;
    if (auto why = check_request(r)) return invalid(*why);

    if (t.easy) {
        curl_easy_reset(t.easy.get());  // a pooled handle: options go, its kept-alive connections stay
    } else {
        t.easy.reset(curl_easy_init());
    }
    CURL* e = t.easy.get();
    if (!e) return HttpError{HttpError::Kind::Other, "cannot create a curl handle"};

    auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(std::max<long long>(0, d.count())); };

    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // An https request never goes on over plain http.
    const auto scheme = url_scheme(r.url);
    const bool secure = scheme.ok() && scheme.value() == "https";
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    // Verification is never switched off; these restate curl's defaults so no one can miss them.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(r.timeout));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(r.connect_timeout));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Credentials stay with the host they were meant for: curl drops a custom Authorization header
    // when a redirect leads to another host, and this keeps it that way.
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // Compressed bodies arrive in compressor-sized bursts, which would hold back stream lines.
    if (!t.on_line) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!r.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, r.user_agent.c_str());
    if (r.path_as_is) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);

    switch (r.proxy.kind) {
        case ProxyChoice::Kind::None:
            curl_easy_setopt(e, CURLOPT_PROXY, "");
            curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
            break;
        case ProxyChoice::Kind::Environment: break;  // curl reads the proxy variables itself
        case ProxyChoice::Kind::Explicit:
            curl_easy_setopt(e, CURLOPT_PROXY, r.proxy.url.c_str());
            curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // every host, whatever no_proxy says
            break;
    }

    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next) list = next;
    };
    for (const auto& [name, value] : r.headers) {
        // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    append("Expect:");  // no 100-continue round trip for larger bodies
    t.header_list.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    auto send_body = [&] {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    };
    switch (r.method) {
        case HttpMethod::Get: curl_easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
        case HttpMethod::Head: curl_easy_setopt(e, CURLOPT_NOBODY, 1L); break;
        case HttpMethod::Post: send_body(); break;
        case HttpMethod::Put:
        case HttpMethod::Patch:
            send_body();
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(to_string(r.method)).c_str());
            break;
        case HttpMethod::Delete:
            if (!r.body.empty()) send_body();
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
    }

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    return std::nullopt;
}

HttpResult finish(Transfer& t, CURLcode rc) {
    if (t.refused) return fail(HttpError{HttpError::Kind::Other, *t.refused});
    if (t.too_large) {
        return fail(HttpError{HttpError::Kind::Other,
                              "response larger than " + std::to_string(t.request->max_body_bytes) + " bytes"});
    }
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped_by_handler)) {
        long code = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
        t.response.status = code;
        char* final_url = nullptr;
        if (curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) {
            t.response.final_url = final_url;
        }
        if (rc == CURLE_OK && t.streaming_now() && !t.stopped_by_handler) t.deliver_lines(true);
        return std::move(t.response);
    }
    std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    return fail(HttpError{kind_of(rc), std::move(text)});
}

using DoneFn = std::function<bool(Transfer&)>;

// Hands every transfer that has ended to `on_done` (and off the multi handle). True when `on_done`
// ended the run.
bool collect_done(CURLM* m, std::size_t& active, const DoneFn& on_done) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        t->result = finish(*t, msg->data.result);
        curl_multi_remove_handle(m, msg->easy_handle);
        t->attached = false;
        --active;
        if (on_done && on_done(*t)) return true;
    }
    return false;
}

void fail_unfinished(std::vector<std::unique_ptr<Transfer>>& ts, const std::string& why) {
    for (auto& t : ts) {
        if (!t->result) t->result = fail(HttpError{HttpError::Kind::Other, why});
    }
}

// Wakes a wait when `cancel` gets set, for as long as the wait lasts: also when a handler throws
// out of it, as the wake-up must never reach a wait that is gone.
class CancelWake {
public:
    CancelWake(const StopSignal* cancel, std::function<void()> wake) : cancel_(cancel) {
        if (cancel_) id_ = cancel_->subscribe(std::move(wake));
    }
    ~CancelWake() {
        if (cancel_) cancel_->unsubscribe(id_);
    }
    CancelWake(const CancelWake&) = delete;
    CancelWake& operator=(const CancelWake&) = delete;

private:
    const StopSignal* cancel_;
    std::size_t id_ = 0;
};

// The portable wait: curl_multi_poll looks at every socket of the run on each wake-up and
// curl_multi_perform at every transfer, which costs little for a few transfers.
void wait_polling(CURLM* m, std::vector<std::unique_ptr<Transfer>>& ts, std::size_t& active, const StopSignal* cancel,
                  const DoneFn& on_done) {
    const CancelWake wake(cancel, [m] { curl_multi_wakeup(m); });
    while (active > 0) {
        if (cancel && cancel->is_set()) break;
        int running = 0;
        const CURLMcode mc = curl_multi_perform(m, &running);
        if (collect_done(m, active, on_done)) break;
        if (mc != CURLM_OK) {
            fail_unfinished(ts, curl_multi_strerror(mc));
            break;
        }
        if (active == 0) break;
        curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
}

#ifdef __linux__
// A wait that costs only what changed: curl says which sockets it waits on (and for what) and when
// its next timeout falls, the sockets sit in an epoll set of our own, and each wake-up hands curl
// just the sockets that are ready. A delay test of a thousand nodes would otherwise have curl walk
// every transfer and poll every socket for each answer that arrives. An eventfd in the same set
// wakes the wait for a cancel.
class SocketWait {
public:
    // None when the epoll set or the eventfd cannot be made (out of descriptors): the run then
    // waits by polling.
    static std::unique_ptr<SocketWait> attach(CURLM* m) {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) return nullptr;
        const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake;
        if (wake < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
            if (wake >= 0) close(wake);
            close(ep);
            return nullptr;
        }
        std::unique_ptr<SocketWait> w(new SocketWait(m, ep, wake));
        curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &SocketWait::on_socket);
        curl_multi_setopt(m, CURLMOPT_SOCKETDATA, w.get());
        curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &SocketWait::on_timer);
        curl_multi_setopt(m, CURLMOPT_TIMERDATA, w.get());
        return w;
    }

    // The multi handle outlives this: it must not call back into a closed set.
    ~SocketWait() {
        curl_multi_setopt(m_, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(m_, CURLMOPT_SOCKETDATA, nullptr);
        curl_multi_setopt(m_, CURLMOPT_TIMERFUNCTION, nullptr);
        curl_multi_setopt(m_, CURLMOPT_TIMERDATA, nullptr);
        close(wake_);
        close(ep_);
    }
    SocketWait(const SocketWait&) = delete;
    SocketWait& operator=(const SocketWait&) = delete;

    void run(std::vector<std::unique_ptr<Transfer>>& ts, std::size_t& active, const StopSignal* cancel,
             const DoneFn& on_done) {
        const CancelWake woken(cancel, [this] { wake(); });
        std::array<epoll_event, 128> events{};
        while (active > 0) {
            if (cancel && cancel->is_set()) break;
            const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), wait_ms());
            if (n < 0 && errno != EINTR) {
                fail_unfinished(ts, std::string("waiting for the sockets failed: ") + std::strerror(errno));
                break;
            }
            CURLMcode mc = CURLM_OK;
            int running = 0;
            for (int i = 0; i < n && mc == CURLM_OK; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_) {
                    std::uint64_t count = 0;
                    while (read(wake_, &count, sizeof count) > 0) {}
                    continue;
                }
                // Errors and hang-ups are left for curl to find on its own read or write.
                const int ready = ((events[i].events & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                                  ((events[i].events & EPOLLOUT) ? CURL_CSELECT_OUT : 0);
                mc = curl_multi_socket_action(m_, fd, ready, &running);
            }
            if (mc == CURLM_OK && due()) {
                deadline_.reset();  // curl sets the next one from inside the call
                mc = curl_multi_socket_action(m_, CURL_SOCKET_TIMEOUT, 0, &running);
            }
            if (collect_done(m_, active, on_done)) break;
            if (mc != CURLM_OK) {
                fail_unfinished(ts, curl_multi_strerror(mc));
                break;
            }
        }
    }

private:
    using Steady = std::chrono::steady_clock;

    SocketWait(CURLM* m, int ep, int wake) : m_(m), ep_(ep), wake_(wake) {}

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
    }

    bool due() const { return deadline_ && Steady::now() >= *deadline_; }

    // Until curl's timeout, rounded up so that the wait never ends just short of it; -1: no timeout.
    int wait_ms() const {
        if (!deadline_) return -1;
        const auto left = *deadline_ - Steady::now();
        if (left <= Steady::duration::zero()) return 0;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
    }

    static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
        auto* w = static_cast<SocketWait*>(user);
        if (what == CURL_POLL_REMOVE) {
            epoll_ctl(w->ep_, EPOLL_CTL_DEL, s, nullptr);  // already gone when curl closed it first
            return 0;
        }
        epoll_event ev{};
        ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
        ev.data.fd = s;
        if (epoll_ctl(w->ep_, EPOLL_CTL_MOD, s, &ev) == 0) return 0;
        if (errno == ENOENT && epoll_ctl(w->ep_, EPOLL_CTL_ADD, s, &ev) == 0) return 0;
        return -1;  // curl fails the run rather than wait on a socket nobody watches
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* w = static_cast<SocketWait*>(user);
        if (timeout_ms < 0) {
            w->deadline_.reset();
        } else {
            w->deadline_ = Steady::now() + std::chrono::milliseconds(timeout_ms);
        }
        return 0;
    }

    CURLM* m_;
    int ep_;
    int wake_;
    std::optional<Steady::time_point> deadline_;
};
#endif

// Runs every transfer in `ts` on one multi handle until all are done or `cancel` is set. With
// `on_done`, each finished transfer's result is handed to it at once (and moved out); its true
// ends the run.
void run_all(std::vector<std::unique_ptr<Transfer>>& ts, const StopSignal* cancel, const DoneFn& on_done = {}) {
    global_init_once();
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) {
        fail_unfinished(ts, "cannot create a curl multi handle");
        return;
    }
    CURLM* m = multi.get();
#ifdef __linux__
    // Before any transfer is added: adding one already asks for a timeout.
    auto socket_wait = SocketWait::attach(m);
#endif
    std::size_t active = 0;
    bool won = false;
    for (auto& t : ts) {
        if (t->result) continue;
        if (auto err = setup(*t)) {
            t->result = fail(std::move(*err));
            if (on_done && on_done(*t)) {
                won = true;
                break;
            }
            continue;
        }
        if (curl_multi_add_handle(m, t->easy.get()) != CURLM_OK) {
            t->result = fail(HttpError{HttpError::Kind::Other, "cannot start the transfer"});
            continue;
        }
        t->attached = true;
        ++active;
    }

    if (!won) {
#ifdef __linux__
        if (socket_wait) {
            socket_wait->run(ts, active, cancel, on_done);
        } else {
            wait_polling(m, ts, active, cancel, on_done);
        }
#else
        wait_polling(m, ts, active, cancel, on_done);
#endif
    }

    for (auto& t : ts) {
        if (t->attached) {
            curl_multi_remove_handle(m, t->easy.get());
            t->attached = false;
        }
        if (t->easy && !t->result) {
            if (t->on_line) {
                // A cancelled stream ends normally: status and headers of what was received.
                long code = 0;
                curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
                t->response.status = code;
                t->result = std::move(t->response);
            } else {
                t->result = fail(HttpError{HttpError::Kind::Other, "cancelled"});
            }
        }
    }
}

}  // namespace

std::string_view to_string(HttpMethod m) {
    switch (m) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Head: return "HEAD";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Patch: return "PATCH";
        case HttpMethod::Delete: return "DELETE";
    }
    return "GET";
}

std::string_view to_string(HttpError::Kind k) {
    switch (k) {
        case HttpError::Kind::Timeout: return "timeout";
        case HttpError::Kind::Connect: return "connect";
        case HttpError::Kind::Tls: return "tls";
        case HttpError::Kind::Invalid: return "invalid";
        case HttpError::Kind::Other: return "other";
    }
    return "other";
}

std::string HttpError::display() const { return std::string(to_string(kind)) + ": " + text; }

HttpRequest& HttpRequest::json_body(const nlohmann::json& json) {
    body = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::erase_if(headers, [](const auto& h) { return iequals(h.first, "Content-Type"); });
    headers.emplace_back("Content-Type", "application/json");
    return *this;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

Result<nlohmann::json, std::string> HttpResponse::json() const {
    auto parsed = utils::json::parse_external(body);
    if (!parsed.ok()) return fail("response is not valid JSON: " + parsed.error());
    return std::move(parsed).value();
}

std::optional<std::string> check_request(const HttpRequest& r) {
    // Texts never repeat the URL: it may carry a token.
    if (r.url.empty()) return "empty URL";
    if (has_control_or_space(r.url)) return "URL contains a space or control character";
    auto scheme = url_scheme(r.url);
    if (!scheme.ok()) return "malformed URL: " + scheme.error();
    if (scheme.value() != "http" && scheme.value() != "https") {
        return "unsupported URL scheme \"" + scheme.value() + "\" (only http and https are allowed)";
    }
    for (const auto& [name, value] : r.headers) {
        if (!is_token(name)) return "invalid header name \"" + std::string(has_control_char(name) ? "?" : name) + "\"";
        if (has_control_char(value)) return "header \"" + name + "\" has a control character in its value";
    }
    if (has_control_char(r.user_agent)) return "user agent has a control character";
    if (r.proxy.kind == ProxyChoice::Kind::Explicit) {
        if (r.proxy.url.empty()) return "explicit proxy without an address";
        if (has_control_or_space(r.proxy.url)) return "proxy address contains a space or control character";
        auto ps = url_scheme(r.proxy.url);
        if (!ps.ok()) return "malformed proxy address: " + ps.error();
        if (proxy_scheme_ok(ps.value()).empty()) return "unsupported proxy scheme \"" + ps.value() + "\"";
    }
    return std::nullopt;
}

namespace {

// One request on a handle of the pool, run by the easy interface so that the handle's own
// connection cache (and with it the kept-alive connection) survives for the next request.
HttpResult perform_pooled(const HttpRequest& request) {
    global_init_once();
    HttpConnectionPool::Impl& pool = request.pool->impl();
    Transfer t;
    t.request = &request;
    t.easy.reset(pool.take());
    if (auto err = setup(t)) {
        if (t.easy) pool.give_back(t.easy.release());
        return fail(std::move(*err));
    }
    const CURLcode rc = curl_easy_perform(t.easy.get());
    HttpResult result = finish(t, rc);
    pool.give_back(t.easy.release());
    return result;
}

}  // namespace

HttpResult perform(const HttpRequest& request) {
    if (request.pool) return perform_pooled(request);
    std::vector<std::unique_ptr<Transfer>> ts;
    ts.push_back(std::make_unique<Transfer>());
    ts[0]->request = &request;
    run_all(ts, nullptr);
    return std::move(*ts[0]->result);
}

std::vector<HttpResult> perform_all(const std::vector<HttpRequest>& requests, const StopSignal* cancel) {
    std::vector<std::unique_ptr<Transfer>> ts;
    ts.reserve(requests.size());
    for (const auto& r : requests) {
        ts.push_back(std::make_unique<Transfer>());
        ts.back()->request = &r;
    }
    run_all(ts, cancel);
    std::vector<HttpResult> out;
    out.reserve(ts.size());
    for (auto& t : ts) out.push_back(std::move(*t->result));
    return out;
}

std::size_t perform_each(const std::vector<HttpRequest>& requests, const DoneHandler& on_done,
                         const StopSignal* cancel) {
    std::vector<std::unique_ptr<Transfer>> ts;
    ts.reserve(requests.size());
    for (const auto& r : requests) {
        ts.push_back(std::make_unique<Transfer>());
        ts.back()->request = &r;
    }
    std::size_t handed = 0;
    run_all(ts, cancel, [&](Transfer& t) {
        ++handed;
        std::size_t i = 0;
        while (ts[i].get() != &t) ++i;
        HttpResult r = std::move(*t.result);
        t.result = fail(HttpError{HttpError::Kind::Other, "handed over"});
        return on_done(i, std::move(r));
    });
    return handed;
}

HttpResult perform_lines(const HttpRequest& request, const LineHandler& on_line, const StopSignal* cancel) {
    std::vector<std::unique_ptr<Transfer>> ts;
    ts.push_back(std::make_unique<Transfer>());
    ts[0]->request = &request;
    ts[0]->on_line = &on_line;
    run_all(ts, cancel);
    if (ts[0]->handler_error) std::rethrow_exception(ts[0]->handler_error);
    return std::move(*ts[0]->result);
}

}  // namespace tavrel::utils
