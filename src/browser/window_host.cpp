/*
 * Decides which addresses the browser window may load, passes system proxy changes on to a window
 * host, and implements the in-memory host that tests use. That host keeps its windows in a map by
 * label and its calls in an ordered list, both under one mutex. Errors set by a test stay in force
 * until they are replaced or set to none.
 */
#include "browser/window_host.hpp"

#include <fmt/format.h>

#include "state/app_state.hpp"
#include "utils/url.hpp"

namespace tavrel::browser {

bool browser_may_load(std::string_view address) {
    auto url = utils::parse_url(address);
    if (!url.ok()) return false;
    const std::string& scheme = url.value().scheme;
    // The two web schemes pass with any address, while about:blank must match as a whole, so
    // another about: page is refused.
    return scheme == "http" || scheme == "https" || url.value().href() == "about:blank";
}

std::uint64_t follow_system_proxy(state::AppState& state, std::shared_ptr<BrowserWindowHost> host) {
    // The callback owns a share of the host, which keeps it alive for as long as the subscription
    // holds the callback.
    return state.system_proxy.subscribe([host = std::move(host)](const state::SystemProxyState& s) {
        // An enabled proxy with port 0 has nowhere to connect to, so it is treated like a disabled
        // one and pages go direct.
        if (s.enabled && s.port != 0) {
            host->set_proxy(BrowserProxy{s.host, s.port});
        } else {
            host->set_proxy(std::nullopt);
        }
    });
}

namespace {
std::string not_found(std::string_view label) { return fmt::format("window not found: {}", label); }
}  // namespace

bool RecordingWindowHost::window_exists(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows_.find(label) != windows_.end();
}

Result<bool, std::string> RecordingWindowHost::is_visible(std::string_view label) {
    std::lock_guard lock(mutex_);
    // The scripted error comes before the lookup, so it is returned even for an unknown label. The
    // query itself is not noted in the operations.
    if (visibility_error_) return fail(*visibility_error_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(not_found(label));
    return it->second.visible;
}

Status<std::string> RecordingWindowHost::focus(std::string_view label) {
    std::lock_guard lock(mutex_);
    // Noted before the lookup, so a test also sees attempts on windows that don't exist.
    operations_.push_back(fmt::format("focus {}", label));
    if (windows_.find(label) == windows_.end()) return fail(not_found(label));
    return Unit{};
}

Status<std::string> RecordingWindowHost::request_close(std::string_view label) {
    std::lock_guard lock(mutex_);
    operations_.push_back(fmt::format("close {}", label));
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(not_found(label));
    // The record goes at once, so window_exists is already false when this returns; a real window
    // may take longer to close.
    windows_.erase(it);
    return Unit{};
}

Status<std::string> RecordingWindowHost::build(const BrowserWindowSpec& spec) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        // The hook is copied under the lock and run after its release. A hook that calls back into
        // this host, or blocks while another thread does, would otherwise deadlock.
        hook = build_hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    // Comes after the hook, so a build held open by a test is not yet in the list. A build that
    // then fails is listed but leaves no window.
    operations_.push_back(fmt::format("build {} {}", spec.label, spec.url));
    if (build_error_) return fail(*build_error_);
    Window w;
    w.url = spec.url;
    w.title = spec.title;
    w.width = spec.width;
    w.height = spec.height;
    // Building with a label already in use replaces the old record, including its collected
    // scripts.
    windows_.insert_or_assign(spec.label, std::move(w));
    return Unit{};
}

Status<std::string> RecordingWindowHost::evaluate_script(std::string_view label, std::string_view script) {
    std::lock_guard lock(mutex_);
    operations_.push_back(fmt::format("script {}", label));
    // A script that fails this way is noted as an operation, but its text is not added to the
    // window's scripts.
    if (script_error_) return fail(*script_error_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(not_found(label));
    it->second.scripts.emplace_back(script);
    return Unit{};
}

Result<std::string, std::string> RecordingWindowHost::current_url(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(not_found(label));
    // This is the address from the build or from set_url; scripts are only stored, so a navigation
    // script doesn't change it.
    return it->second.url;
}

Status<std::string> RecordingWindowHost::clear_browsing_data() {
    std::lock_guard lock(mutex_);
    operations_.push_back("clear");
    if (clear_error_) return fail(*clear_error_);
    return Unit{};
}

void RecordingWindowHost::on_build(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    build_hook_ = std::move(hook);
}

void RecordingWindowHost::fail_clearing_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    clear_error_ = std::move(error);
}

void RecordingWindowHost::set_proxy(std::optional<BrowserProxy> proxy) {
    std::lock_guard lock(mutex_);
    // The text is made before the move on the next line, which would leave the proxy's host string
    // unspecified.
    operations_.push_back(proxy ? fmt::format("proxy {}:{}", proxy->host, proxy->port) : std::string("proxy none"));
    proxy_ = std::move(proxy);
}

void RecordingWindowHost::user_closes(std::string_view label) {
    std::lock_guard lock(mutex_);
    // Leaves no "close" entry, which lets a test tell the user's closing from the program's. An
    // unknown label is ignored.
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

void RecordingWindowHost::set_visible(std::string_view label, bool visible) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.visible = visible;
}

void RecordingWindowHost::set_url(std::string_view label, std::string url) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.url = std::move(url);
}

void RecordingWindowHost::fail_builds_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    build_error_ = std::move(error);
}

void RecordingWindowHost::fail_scripts_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    script_error_ = std::move(error);
}

void RecordingWindowHost::fail_visibility_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    visibility_error_ = std::move(error);
}

std::optional<RecordingWindowHost::Window> RecordingWindowHost::window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    // Returns a copy, so the caller can read it after the lock is released while other threads
    // change the window.
    return it->second;
}

std::vector<std::string> RecordingWindowHost::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

std::optional<BrowserProxy> RecordingWindowHost::proxy() const {
    std::lock_guard lock(mutex_);
    return proxy_;
}

std::size_t RecordingWindowHost::window_count() const {
    std::lock_guard lock(mutex_);
    return windows_.size();
}

}  // namespace tavrel::browser
