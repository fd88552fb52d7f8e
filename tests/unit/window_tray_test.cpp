// Window events and the tray, under the headless shell: what a close, a focus change, a click on
// the tray icon or a menu item does to the main window and which "window-visibility" events the
// page receives.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib.hpp"
#include "platform/linux/status_notifier.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/window_events.hpp"
#include "state/app_state.hpp"
#include "support/temp_env.hpp"
#include "tray.hpp"
#include "utils/clock.hpp"
#include "utils/logger.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::CloseDecision;
using shell::TrayButton;
using shell::TrayButtonState;
using shell::TrayIconEvent;
using shell::TrayMenuEntry;
using shell::WindowEvent;
using shell::headless::FakeWindow;
using shell::headless::HeadlessShell;

// The "visible" values of the window-visibility events emitted so far, in order.
std::vector<bool> visibility_events(const HeadlessShell& shell) {
    // The list covers everything emitted since the shell was made, as nothing is cleared between
    // calls. Any other event name fails the calling test, and so does a payload with more than the
    // one "visible" member.
    std::vector<bool> out;
    for (const auto& e : shell.emitted()) {
        EXPECT_EQ(e.event, "window-visibility");
        EXPECT_EQ(e.payload.size(), 1u) << e.payload.dump();
        out.push_back(e.payload.at("visible").get<bool>());
    }
    return out;
}

// One row of the table below: the window's state before the event, then the answer expected from
// the handler, the calls it should make on that window and the visibility values it should emit.
struct WindowCase {
    const char* what;
    std::string label;
    FakeWindow window;
    WindowEvent event;
    CloseDecision decision;
    std::vector<std::string> operations;
    std::vector<bool> events;
};

TEST(WindowEvents, ByLabelAndEvent) {
    FakeWindow shown;
    FakeWindow minimized;
    minimized.minimized = true;
    // Losing focus alone does not say whether the window can still be seen, so the handler asks
    // whether it is minimised. The same Unfocused event therefore emits nothing for the shown
    // window and false for the minimised one. A close is held back only for "main"; "browser-1"
    // may really close.
    const std::vector<WindowCase> cases = {
        {"closing the main window hides it",
         "main",
         shown,
         WindowEvent::CloseRequested,
         CloseDecision::Prevent,
         {"hide"},
         {false}},
        {"another window closes", "browser-1", shown, WindowEvent::CloseRequested, CloseDecision::Proceed, {}, {}},
        {"focus gained", "main", shown, WindowEvent::Focused, CloseDecision::Proceed, {}, {true}},
        {"the browser's focus counts too",
         "browser-1",
         shown,
         WindowEvent::Focused,
         CloseDecision::Proceed,
         {},
         {true}},
        {"focus lost to another window", "main", shown, WindowEvent::Unfocused, CloseDecision::Proceed, {}, {}},
        {"focus lost while minimised", "main", minimized, WindowEvent::Unfocused, CloseDecision::Proceed, {}, {false}},
        {"the browser minimised", "browser-1", minimized, WindowEvent::Unfocused, CloseDecision::Proceed, {}, {false}},
        {"moved, resized, ...", "main", shown, WindowEvent::Other, CloseDecision::Proceed, {}, {}},
    };
    for (const auto& c : cases) {
        // A new shell for each row keeps operations and events from adding up across rows.
        HeadlessShell shell;
        shell.add_window(c.label, c.window);
        EXPECT_EQ(shell::on_window_event(shell, c.label, c.event), c.decision) << c.what;
        EXPECT_EQ(shell.window(c.label)->operations, c.operations) << c.what;
        EXPECT_EQ(visibility_events(shell), c.events) << c.what;
        // Hiding or closing a window must not end the program; that is left to the quit item of
        // the tray menu.
        EXPECT_FALSE(shell.exit_code().has_value()) << c.what;
    }
}

// The two events treat a failure differently. An unanswered minimised query leaves the state
// unknown, so nothing is reported. A close of "main" is still prevented and reported as hidden
// although there is no window to hide.
TEST(WindowEvents, AFailedMinimisedQueryEmitsNothing) {
    HeadlessShell shell;  // no window at all: every query fails
    EXPECT_EQ(shell::on_window_event(shell, "main", WindowEvent::Unfocused), CloseDecision::Proceed);
    EXPECT_EQ(shell::on_window_event(shell, "main", WindowEvent::CloseRequested), CloseDecision::Prevent);
    EXPECT_EQ(visibility_events(shell), (std::vector<bool>{false})) << "the hide fails, the event still goes out";
}

class Tray : public ::testing::Test {
protected:
    void SetUp() override { shell_->add_window("main"); }

    void menu(std::string_view id) {
        // The last argument runs the handler's deferred work at once on this thread, so its
        // effects can be checked as soon as menu() returns.
        handle_tray_menu_event(*shell_, record_, id, [](std::function<void()> f) { f(); });
    }
    // The defaults describe the release of the left button, which is the event that counts as a
    // plain click.
    void icon(TrayIconEvent::Kind kind, TrayButton button = TrayButton::Left,
              TrayButtonState state = TrayButtonState::Up) {
        handle_tray_icon_event(*shell_, TrayIconEvent{kind, button, state});
    }

    std::shared_ptr<HeadlessShell> shell_ = std::make_shared<HeadlessShell>();
    // The handlers change this record and the tests read it back, so both sides hold the same
    // locked object.
    TrayRecord record_ = std::make_shared<state::Locked<TrayState>>();
};

TEST_F(Tray, TheMenuAtStartAndAsTheRecordWouldMakeIt) {
    using K = TrayMenuEntry::Kind;
    // The node entry has false in its fourth field because it only shows text and is not there to
    // be clicked.
    const std::vector<TrayMenuEntry> at_start = {
        {K::Item, "show_window", "显示窗口", true, false},
        {K::Separator, "", "", true, false},
        {K::Item, "connect", "连接", true, false},
        {K::Item, "current_node", "未选择节点", false, false},
        {K::Separator, "", "", true, false},
        {K::Check, "system_proxy", "系统代理", true, false},
        {K::Check, "tun_mode", "TUN 模式", true, false},
        {K::Separator, "", "", true, false},
        {K::Item, "quit", "退出", true, false},
    };
    EXPECT_EQ(tray_menu(TrayState{}), at_start);

    // The record's values are, in order, the node name, connected, system proxy and TUN mode.
    // Connecting replaces the "connect" entry with "disconnect" at the same index, so the indices
    // of the entries after it do not move.
    const auto connected = tray_menu(TrayState{"HK 01", true, true, false});
    EXPECT_EQ(connected[2], (TrayMenuEntry{K::Item, "disconnect", "断开连接", true, false}));
    EXPECT_EQ(connected[3], (TrayMenuEntry{K::Item, "current_node", "当前节点: HK 01", false, false}));
    EXPECT_TRUE(connected[5].checked);
    EXPECT_FALSE(connected[6].checked);
}

TEST_F(Tray, LeftClickTogglesDoubleClickShowsOtherButtonsDoNothing) {
    icon(TrayIconEvent::Kind::Click);  // visible -> hidden
    EXPECT_FALSE(shell_->window("main")->visible);
    icon(TrayIconEvent::Kind::Click);  // hidden -> shown and focused
    EXPECT_TRUE(shell_->window("main")->visible && shell_->window("main")->focused);
    icon(TrayIconEvent::Kind::DoubleClick);
    // A physical click arrives as a press and a release. If the press counted as well, one click
    // would toggle the window twice and leave it as it was.
    icon(TrayIconEvent::Kind::Click, TrayButton::Left, TrayButtonState::Down);
    icon(TrayIconEvent::Kind::Click, TrayButton::Right);
    icon(TrayIconEvent::Kind::DoubleClick, TrayButton::Right);
    icon(TrayIconEvent::Kind::Click, TrayButton::Middle);
    for (auto k : {TrayIconEvent::Kind::Enter, TrayIconEvent::Kind::Move, TrayIconEvent::Kind::Leave}) icon(k);

    // The first click gives "hide", the second "show" and "focus", and the double click "show" and
    // "focus" again, although the window is already visible. The seven other events add nothing.
    // Each of the three actions emits one visibility event, hence false, true, true.
    EXPECT_EQ(shell_->window("main")->operations, (std::vector<std::string>{"hide", "show", "focus", "show", "focus"}));
    EXPECT_EQ(visibility_events(*shell_), (std::vector<bool>{false, true, true}));
}

TEST_F(Tray, ClicksWithoutAMainWindowAreIgnored) {
    // This shell is used in place of the fixture's, which always has a "main" window. With nothing
    // to show or hide, no visibility may be reported to the page.
    HeadlessShell bare;
    handle_tray_icon_event(bare, TrayIconEvent{TrayIconEvent::Kind::Click, TrayButton::Left, TrayButtonState::Up});
    handle_tray_icon_event(bare,
                           TrayIconEvent{TrayIconEvent::Kind::DoubleClick, TrayButton::Left, TrayButtonState::Up});
    handle_tray_menu_event(bare, record_, "show_window");
    EXPECT_TRUE(bare.emitted().empty());
}

TEST_F(Tray, MenuItems) {
    menu("show_window");  // already visible: focused and reported again
    EXPECT_EQ(shell_->window("main")->operations, (std::vector<std::string>{"show", "focus"}));
    EXPECT_EQ(visibility_events(*shell_), (std::vector<bool>{true}));

    menu("connect");
    menu("system_proxy");
    menu("tun_mode");
    // The item is a switch, so the second click undoes the first. That is why the last value of
    // the record below is false while the system proxy stays true.
    menu("tun_mode");
    // An unknown id must leave the record as it is.
    menu("nonsense");
    EXPECT_EQ(record_->get(), (TrayState{std::nullopt, true, true, false}));
    menu("disconnect");
    EXPECT_FALSE(record_->get().connected);
    // None of them touches the window, the page or the process.
    EXPECT_EQ(shell_->window("main")->operations.size(), 2u);
    // The two operations and the one event counted here all come from the show_window click at the
    // start.
    EXPECT_EQ(shell_->emitted().size(), 1u);
    EXPECT_FALSE(shell_->exit_code().has_value());

    menu("quit");
    EXPECT_EQ(shell_->exit_code(), 0);
}

TEST_F(Tray, BuiltThroughTheShellWithHandlersThatDriveIt) {
    // init_tray has to hook the handlers up to the shell itself. The rest of the test sends its
    // events through the shell and not through the fixture's helpers, so a missing hook would
    // show.
    ASSERT_TRUE(init_tray(shell_, record_).ok());
    auto tray = shell_->tray();
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->id, "main");
    EXPECT_EQ(tray->tooltip, "Tavrel");
    EXPECT_EQ(tray->menu, tray_menu(TrayState{}));

    shell_->send_tray_icon_event({TrayIconEvent::Kind::Click, TrayButton::Left, TrayButtonState::Up});
    EXPECT_FALSE(shell_->window("main")->visible);
    shell_->click_tray_menu("show_window");
    EXPECT_TRUE(shell_->window("main")->visible);
    shell_->click_tray_menu("quit");
    EXPECT_EQ(shell_->exit_code(), 0);
    // Quitting sets the exit code without reporting a change of visibility, so just the hide and
    // the show are listed.
    EXPECT_EQ(visibility_events(*shell_), (std::vector<bool>{false, true}));

    // A second shell is set up to refuse a tray. init_tray must hand the shell's reason back
    // unchanged.
    auto failing = std::make_shared<HeadlessShell>();
    failing->fail_tray_with("no tray host");
    auto built = init_tray(failing, record_);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "no tray host");
}

TEST(TrayClicks, TheSecondActivationWithinTheDoubleClickTimeIsADoubleClick) {
    utils::ManualClock clock;
    platform::ActivateInterpreter clicks(clock, 400ms);
    using K = TrayIconEvent::Kind;
    struct Step {
        // The time since the previous step, not since the start, because the clock is advanced by
        // it each time.
        std::chrono::milliseconds after;
        K expected;
    };
    // The third activation comes 100 ms after the second, well within 400 ms, but is a click
    // because a double click uses up its pair. The fourth, 401 ms later, is a click as well and
    // starts a new pair. The last comes exactly 400 ms after it and still completes a double
    // click, so the limit is inclusive.
    const std::vector<Step> steps = {
        {0ms, K::Click},         {300ms, K::DoubleClick},  // a double click
        {100ms, K::Click},                                 // the pair is spent: a new click
        {401ms, K::Click},                                 // too late for a double click
        {400ms, K::DoubleClick},
    };
    for (const auto& s : steps) {
        clock.advance(s.after);
        const TrayIconEvent e = clicks.on_activate();
        EXPECT_EQ(e.kind, s.expected) << s.after.count();
        EXPECT_EQ(e.button, TrayButton::Left);
        // The button state is compared for clicks alone, since it has no expected value for a
        // double click.
        if (e.kind == K::Click) EXPECT_EQ(e.state, TrayButtonState::Up);
    }
}

// The setup hook goes on without a tray: the main window is still shown.
TEST(SetupWithoutTray, TheFailureIsLoggedAndTheWindowShown) {
    const tavrel::testing::TempDir tmp("tavrel-tray");
    const fs::path dir = tmp.path();
    auto shell = std::make_shared<HeadlessShell>();
    {
        // The variable has to be set before the logger is reset, so that the log opened next lands
        // in the temporary directory. The second reset comes before this object restores the
        // variable, so the logger used here does not live on into later tests.
        const tavrel::testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
        utils::reset_logger_for_tests();

        FakeWindow hidden;
        // Starting hidden makes the later visible check meaningful: the window can only have been
        // shown by setup_app.
        hidden.visible = false;
        shell->add_window("main", hidden);
        shell->fail_tray_with("no session bus");
        auto app = state::make_app_state();
        setup_app(shell, *app);
        utils::reset_logger_for_tests();
    }

    EXPECT_TRUE(shell->window("main")->visible);
    std::vector<std::string> messages;
    for (const auto& entry : fs::directory_iterator(dir / "data" / "com.core.Tavrel" / "logs")) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            // A log line is stored encoded and becomes JSON only after decoding; the text of the
            // message sits under "fields".
            auto record = utils::decode_log_line(line);
            ASSERT_TRUE(record.ok());
            std::string message = nlohmann::json::parse(record.value()).at("fields").at("message");
            // Which proxy store is chosen depends on the schemas this machine has installed.
            if (message.rfind("System proxy store: ", 0) == 0) continue;
            messages.push_back(std::move(message));
        }
    }
    // Only the end of the log is compared, so other messages may come before it. With seven
    // messages, for example, the first two are ignored.
    const std::vector<std::string> expected_tail = {
        "Tavrel starting...", "Global AppHandle initialized", "Initializing system tray...",
        "Failed to initialize system tray: no session bus", "Main window shown"};
    // This must be fatal: with fewer messages than expected, the iterator computed below would lie
    // before the start of the vector.
    ASSERT_GE(messages.size(), expected_tail.size());
    EXPECT_EQ(std::vector<std::string>(messages.end() - static_cast<long>(expected_tail.size()), messages.end()),
              expected_tail);
}

}  // namespace
}  // namespace tavrel
