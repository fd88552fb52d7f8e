#pragma once
// What the in-app browser needs of the windowing system, by window label: a plain top-level window
// with a web view of its own and no command bridge. The GTK shell implements it with WebKitGTK;
// RecordingWindowHost is the fake the tests drive. Every operation may be called from any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace tavrel::browser {

// The properties a new browser window is built with.
struct BrowserWindowSpec {
    std::string label;
    std::string url;  // an address the navigation policy admits
    std::string title;
    double width = 0;
    double height = 0;
    double min_width = 360;
    double min_height = 400;
    bool center = true;
};

// Where the browser's pages go: straight out, or through an HTTP proxy.
struct BrowserProxy {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const BrowserProxy&) const = default;
};

class BrowserWindowHost {
public:
    virtual ~BrowserWindowHost() = default;

    virtual bool window_exists(std::string_view label) = 0;
    virtual Result<bool, std::string> is_visible(std::string_view label) = 0;
    virtual Status<std::string> focus(std::string_view label) = 0;
    // Asks the window to close; returns at once.
    virtual Status<std::string> request_close(std::string_view label) = 0;
    // Returns once the window exists (window_exists finds it) or with the reason it does not.
    virtual Status<std::string> build(const BrowserWindowSpec& spec) = 0;
    // Hands a script to the page; returns without waiting for it to run.
    virtual Status<std::string> evaluate_script(std::string_view label, std::string_view script) = 0;
    // The address the page shows.
    virtual Result<std::string, std::string> current_url(std::string_view label) = 0;
    // Deletes everything the browser's pages have stored (cookies, storage, caches, databases),
    // whether or not a window is open, and returns once that is done.
    virtual Status<std::string> clear_browsing_data() = 0;
    // The proxy every browser page uses from now on (none: direct).
    virtual void set_proxy(std::optional<BrowserProxy> proxy) = 0;
};

// Pages in the browser window may load these addresses only: http, https and about:blank.
bool browser_may_load(std::string_view address);

// Sends the browser's pages through the system proxy while Tavrel has it on, straight out
// otherwise, from now on. Returns the subscription (state.system_proxy.unsubscribe ends it).
}  // namespace tavrel::browser
namespace tavrel::state {
class AppState;
}
namespace tavrel::browser {
std::uint64_t follow_system_proxy(state::AppState& state, std::shared_ptr<BrowserWindowHost> host);

// A fake host: windows are records, every operation is noted ("build isolated_browser_0 https://...",
// "focus ...", "script ...", "close ...", "clear", "proxy 127.0.0.1:7890" / "proxy none"), and
// failures can be scripted.
class RecordingWindowHost final : public BrowserWindowHost {
public:
    struct Window {
        std::string url;
        std::string title;
        double width = 0;
        double height = 0;
        bool visible = true;
        std::vector<std::string> scripts;
    };

    bool window_exists(std::string_view label) override;
    Result<bool, std::string> is_visible(std::string_view label) override;
    Status<std::string> focus(std::string_view label) override;
    Status<std::string> request_close(std::string_view label) override;
    Status<std::string> build(const BrowserWindowSpec& spec) override;
    Status<std::string> evaluate_script(std::string_view label, std::string_view script) override;
    Result<std::string, std::string> current_url(std::string_view label) override;
    Status<std::string> clear_browsing_data() override;
    void set_proxy(std::optional<BrowserProxy> proxy) override;

    // Test controls.
    void user_closes(std::string_view label);
    void set_visible(std::string_view label, bool visible);
    void set_url(std::string_view label, std::string url);
    void fail_builds_with(std::optional<std::string> error);
    void fail_scripts_with(std::optional<std::string> error);
    void fail_visibility_with(std::optional<std::string> error);
    void fail_clearing_with(std::optional<std::string> error);
    // Runs inside every build before it returns (outside the fake's lock): lets a test hold a
    // build open.
    void on_build(std::function<void()> hook);
    std::optional<Window> window(std::string_view label) const;
    std::vector<std::string> operations() const;
    std::optional<BrowserProxy> proxy() const;
    std::size_t window_count() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Window, std::less<>> windows_;
    std::vector<std::string> operations_;
    std::optional<std::string> build_error_;
    std::optional<std::string> script_error_;
    std::optional<std::string> visibility_error_;
    std::optional<std::string> clear_error_;
    std::function<void()> build_hook_;
    std::optional<BrowserProxy> proxy_;
};

}  // namespace tavrel::browser
