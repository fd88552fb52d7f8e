/*
 * Keeps windows, tray and events in memory, so shell calls change records instead of a display.
 * One mutex guards these and the subscribers, while the exit code has its own mutex and condition
 * variable. Window changes go through one lookup helper that edits the fake under the lock.
 * Subscribers and tray handlers are copied under the lock but called after its release, so they
 * may call back into the shell.
 */
#include "shell/headless/headless_shell.hpp"

#include <fmt/format.h>

#include "commands/call.hpp"
#include "commands/dispatcher.hpp"

namespace tavrel::shell::headless {

std::uint64_t HeadlessShell::subscribe(Subscriber subscriber) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and rise, so the map's key order is also subscription order.
    std::uint64_t id = next_id_++;
    subscribers_.emplace(id, std::move(subscriber));
    return id;
}

void HeadlessShell::unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // An unknown id erases nothing. An emit that has already copied its targets can still call the
    // removed subscriber after this returns.
    subscribers_.erase(id);
}

std::vector<EmittedEvent> HeadlessShell::emitted() const {
    std::lock_guard lock(mutex_);
    return record_;
}

void HeadlessShell::clear_emitted() {
    std::lock_guard lock(mutex_);
    record_.clear();
}

Status<std::string> HeadlessShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    EmittedEvent e{std::string(event), payload};
    std::vector<Subscriber> targets;
    {
        std::lock_guard lock(mutex_);
        if (record_limit_ > 0) {
            // A full record drops its older half, rounded up, in one erase, so the rest is not
            // shifted on every event. With a limit of 4096, the 4097th event removes 2048 entries
            // and leaves 2049 after the push.
            if (record_.size() >= record_limit_)
                record_.erase(record_.begin(), record_.begin() + static_cast<std::ptrdiff_t>((record_limit_ + 1) / 2));
            record_.push_back(e);
        }
        targets.reserve(subscribers_.size());
        for (const auto& [id, s] : subscribers_) targets.push_back(s);
    }
    // Outside the lock, so a subscriber may itself emit or unsubscribe.
    for (const auto& s : targets) s(e);
    return Unit{};
}

void HeadlessShell::add_window(std::string label, FakeWindow window) {
    std::lock_guard lock(mutex_);
    // An existing label is overwritten whole, including its list of operations.
    windows_.insert_or_assign(std::move(label), std::move(window));
}

std::optional<FakeWindow> HeadlessShell::window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

// Runs `f` on the stored window with mutex_ held, so `f` must not call a method that takes this
// lock: the mutex is not recursive. An unknown label fails before `f` runs, and nothing is
// recorded.
template <class F>
Status<std::string> HeadlessShell::with_window(std::string_view label, F&& f) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(fmt::format("window not found: {}", label));
    f(it->second);
    return Unit{};
}

// Changes the flag without noting an operation, unlike minimize_window, and leaves focus as it
// was.
Status<std::string> HeadlessShell::set_minimized(std::string_view label, bool minimized) {
    return with_window(label, [&](FakeWindow& w) { w.minimized = minimized; });
}

bool HeadlessShell::window_exists(std::string_view label) const {
    std::lock_guard lock(mutex_);
    return windows_.find(label) != windows_.end();
}

Status<std::string> HeadlessShell::show_window(std::string_view label) {
    return with_window(label, [](FakeWindow& w) {
        w.visible = true;
        w.minimized = false;
        w.operations.emplace_back("show");
    });
}

Status<std::string> HeadlessShell::hide_window(std::string_view label) {
    return with_window(label, [](FakeWindow& w) {
        w.visible = false;
        w.focused = false;
        w.operations.emplace_back("hide");
    });
}

Status<std::string> HeadlessShell::focus_window(std::string_view label) {
    return with_window(label, [](FakeWindow& w) {
        w.focused = true;
        w.operations.emplace_back("focus");
    });
}

Result<bool, std::string> HeadlessShell::is_visible(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(fmt::format("window not found: {}", label));
    return it->second.visible;
}

Result<bool, std::string> HeadlessShell::is_minimized(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(fmt::format("window not found: {}", label));
    return it->second.minimized;
}

Status<std::string> HeadlessShell::set_decorations(std::string_view label, bool on) {
    return with_window(label, [on](FakeWindow& w) {
        w.decorations = on;
        w.operations.emplace_back(on ? "decorations=true" : "decorations=false");
    });
}

Status<std::string> HeadlessShell::set_shadow(std::string_view label, bool on) {
    return with_window(label, [on](FakeWindow& w) {
        w.shadow = on;
        w.operations.emplace_back(on ? "shadow=true" : "shadow=false");
    });
}

Status<std::string> HeadlessShell::minimize_window(std::string_view label) {
    return with_window(label, [](FakeWindow& w) {
        w.minimized = true;
        w.focused = false;
        w.operations.emplace_back("minimize");
    });
}

Status<std::string> HeadlessShell::start_dragging(std::string_view label) {
    return with_window(label, [](FakeWindow& w) { w.operations.emplace_back("start_dragging"); });
}

Status<std::string> HeadlessShell::page_painted(std::string_view label, std::string_view background) {
    (void)background;
    return with_window(label, [](FakeWindow& w) { w.operations.emplace_back("painted"); });
}

Status<std::string> HeadlessShell::create_tray(TraySpec request) {
    std::lock_guard lock(mutex_);
    // The forced error is checked first and is not cleared here, so calls keep failing until
    // fail_tray_with gets nullopt. Either failure leaves the stored tray as it was.
    if (tray_error_) return fail(*tray_error_);
    if (tray_) return fail(std::string("the tray exists already"));
    tray_ = std::move(request);
    return Unit{};
}

std::optional<TraySpec> HeadlessShell::tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
}

void HeadlessShell::fail_tray_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    tray_error_ = std::move(error);
}

void HeadlessShell::click_tray_menu(std::string_view item_id) {
    std::function<void(std::string_view)> handler;
    {
        std::lock_guard lock(mutex_);
        if (!tray_) return;
        // The platform flips a check item's own mark before it reports the click.
        for (auto& entry : tray_->menu) {
            // A check entry stored with checked=false is already true when the handler runs, and
            // tray() shows the same. The handler gets the id even when it matches no entry.
            if (entry.id == item_id && entry.kind == TrayMenuEntry::Kind::Check) entry.checked = !entry.checked;
        }
        // Copied so that it can run without mutex_; called under the lock, a handler that uses
        // show_window would deadlock.
        handler = tray_->on_menu;
    }
    if (handler) handler(item_id);
}

void HeadlessShell::send_tray_icon_event(const TrayIconEvent& event) {
    std::function<void(const TrayIconEvent&)> handler;
    {
        std::lock_guard lock(mutex_);
        if (!tray_) return;
        handler = tray_->on_icon;
    }
    if (handler) handler(event);
}

void HeadlessShell::exit(int code) {
    {
        std::lock_guard lock(exit_mutex_);
        if (exit_code_) return;
        exit_code_ = code;
    }
    exit_cv_.notify_all();
}

std::optional<int> HeadlessShell::exit_code() const {
    std::lock_guard lock(exit_mutex_);
    return exit_code_;
}

int HeadlessShell::wait_for_exit() const {
    std::unique_lock lock(exit_mutex_);
    // The predicate covers an exit recorded before the wait began as well as spurious wake-ups.
    // The code is never reset, so later calls return at once.
    exit_cv_.wait(lock, [&] { return exit_code_.has_value(); });
    return *exit_code_;
}

void invoke(commands::Dispatcher& dispatcher, commands::Call call) {
    if (dispatcher.invoke_handler(call)) return;
    // The rejection goes out as a JSON string. With the replace handler, invalid UTF-8 in the name
    // becomes U+FFFD; the default strict handler would throw here instead of replying.
    call.reply(false, nlohmann::json(command_not_found_text(call.name))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace tavrel::shell::headless
