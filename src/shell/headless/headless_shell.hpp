#pragma once
// A shell without a display, for tests and the loopback harness. Events go to subscribers (the
// harness streams them to its clients) and to a bounded record that tests can read back. Windows
// are recorded fakes: they exist only when a test adds them, and every operation on them is noted.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace tavrel::commands {
class Dispatcher;
struct Call;
}  // namespace tavrel::commands

namespace tavrel::shell::headless {

struct EmittedEvent {
    std::string event;
    nlohmann::ordered_json payload;
};

struct FakeWindow {
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    bool decorations = true;
    bool shadow = true;
    std::vector<std::string> operations;  // "show", "hide", "focus", "decorations=false", ...
};

class HeadlessShell final : public Shell {
public:
    using Subscriber = std::function<void(const EmittedEvent&)>;
    static constexpr std::size_t kRecordLimit = 4096;

    // `record_limit` 0 keeps no record: a shell whose events only go to subscribers (the harness
    // streams them) would otherwise hold thousands of events it never reads.
    explicit HeadlessShell(std::size_t record_limit = kRecordLimit) : record_limit_(record_limit) {}

    // Subscribers are called on the emitting thread, in subscription order, and must not block.
    std::uint64_t subscribe(Subscriber subscriber);
    void unsubscribe(std::uint64_t id);

    // The most recent events (at most the record limit), oldest first.
    std::vector<EmittedEvent> emitted() const;
    void clear_emitted();

    // Fake windows for tests.
    void add_window(std::string label, FakeWindow window = {});
    std::optional<FakeWindow> window(std::string_view label) const;
    Status<std::string> set_minimized(std::string_view label, bool minimized);

    // The tray as built by create_tray (absent before), and its two handlers driven by hand, as
    // the platform would call them.
    std::optional<TraySpec> tray() const;
    void click_tray_menu(std::string_view item_id);
    void send_tray_icon_event(const TrayIconEvent& event);
    // Makes the next create_tray fail with `error` (nullopt: succeed).
    void fail_tray_with(std::optional<std::string> error);

    // Shell interface.
    Status<std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    bool window_exists(std::string_view label) const override;
    Status<std::string> show_window(std::string_view label) override;
    Status<std::string> hide_window(std::string_view label) override;
    Status<std::string> focus_window(std::string_view label) override;
    Result<bool, std::string> is_visible(std::string_view label) const override;
    Result<bool, std::string> is_minimized(std::string_view label) const override;
    Status<std::string> set_decorations(std::string_view label, bool on) override;
    Status<std::string> set_shadow(std::string_view label, bool on) override;
    Status<std::string> minimize_window(std::string_view label) override;
    Status<std::string> start_dragging(std::string_view label) override;
    Status<std::string> page_painted(std::string_view label, std::string_view background) override;
    Status<std::string> create_tray(TraySpec request) override;

    // The first call records the code and wakes the waiters; later calls change nothing.
    void exit(int code) override;
    std::optional<int> exit_code() const;
    int wait_for_exit() const;

private:
    template <class F>
    Status<std::string> with_window(std::string_view label, F&& f);

    mutable std::mutex mutex_;
    std::map<std::uint64_t, Subscriber> subscribers_;
    std::uint64_t next_id_ = 1;
    const std::size_t record_limit_;
    std::vector<EmittedEvent> record_;
    std::map<std::string, FakeWindow, std::less<>> windows_;
    std::optional<TraySpec> tray_;
    std::optional<std::string> tray_error_;

    mutable std::mutex exit_mutex_;
    mutable std::condition_variable exit_cv_;
    std::optional<int> exit_code_;
};

// Routes one page call through the dispatcher; a name the dispatcher does not handle is rejected
// here with "Command {name} not found", as the real shell does.
void invoke(commands::Dispatcher& dispatcher, commands::Call call);

}  // namespace tavrel::shell::headless
