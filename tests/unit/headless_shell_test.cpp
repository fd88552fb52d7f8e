// The headless shell: its event record, fake windows and exit.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/headless/headless_shell.hpp"

namespace tavrel {
namespace {

using nlohmann::ordered_json;
using shell::headless::HeadlessShell;
using namespace std::chrono_literals;

TEST(HeadlessShellTest, EmitReachesSubscribersAndTheRecord) {
    HeadlessShell shell;
    std::vector<std::string> seen;
    auto id =
        shell.subscribe([&](const shell::headless::EmittedEvent& e) { seen.push_back(e.event + e.payload.dump()); });
    ASSERT_TRUE(shell.emit("window-visibility", ordered_json{{"visible", false}}).ok());
    shell.unsubscribe(id);
    ASSERT_TRUE(shell.emit("traffic-update", ordered_json{{"up", 1}}).ok());
    // The expected text is the event name directly followed by the compact JSON payload. The
    // second event is absent because it was emitted after unsubscribing, though the record below
    // still holds it.
    EXPECT_EQ(seen, std::vector<std::string>{R"(window-visibility{"visible":false})"});
    const auto record = shell.emitted();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[1].event, "traffic-update");
}

// The record stays within its limit, keeping the newest; a limit of 0 (the harness, which only
// streams events) keeps none, and subscribers still get every event.
TEST(HeadlessShellTest, TheRecordIsBoundedByItsLimit) {
    struct Case {
        std::size_t limit;
        std::size_t kept_after_ten;
        const char* newest;
    };
    // Ten events, e0 to e9, go through each shell, so whenever something is kept the last entry
    // must be e9.
    for (const Case& c : {Case{0, 0, nullptr}, Case{4, 4, "e9"}, Case{3, 3, "e9"}}) {
        HeadlessShell shell(c.limit);
        int heard = 0;
        (void)shell.subscribe([&](const shell::headless::EmittedEvent&) { ++heard; });
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(shell.emit("e" + std::to_string(i), ordered_json::object()).ok());
        const auto record = shell.emitted();
        EXPECT_EQ(heard, 10) << "limit " << c.limit;
        // An upper bound, not an exact count: a shell may hold fewer than its limit, as long as
        // the newest event is there.
        EXPECT_LE(record.size(), c.kept_after_ten) << "limit " << c.limit;
        if (c.newest != nullptr) {
            // Must stop the test here, since back() on an empty record is undefined.
            ASSERT_FALSE(record.empty()) << "limit " << c.limit;
            EXPECT_EQ(record.back().event, c.newest) << "limit " << c.limit;
        } else {
            EXPECT_TRUE(record.empty()) << "limit " << c.limit;
        }
    }
}

TEST(HeadlessShellTest, FakeWindowsRecordOperationsAndUnknownLabelsFail) {
    HeadlessShell shell;
    // An unknown label is a plain false for window_exists, but an error for calls that act on a
    // window or read its state.
    EXPECT_FALSE(shell.window_exists("main"));
    EXPECT_FALSE(shell.show_window("main").ok());
    EXPECT_FALSE(shell.is_minimized("main").ok());
    shell.add_window("main", {.visible = false});
    ASSERT_TRUE(shell.set_minimized("main", true).ok());
    EXPECT_TRUE(shell.is_minimized("main").value());
    ASSERT_TRUE(shell.show_window("main").ok());
    EXPECT_TRUE(shell.is_visible("main").value());
    // Showing a window also ends its minimised state, which was set above.
    EXPECT_FALSE(shell.is_minimized("main").value());
    ASSERT_TRUE(shell.hide_window("main").ok());
    EXPECT_FALSE(shell.is_visible("main").value());
    // Minimising changes the state without adding an entry, so show and hide are the whole list.
    EXPECT_EQ(shell.window("main")->operations, (std::vector<std::string>{"show", "hide"}));
}

TEST(HeadlessShellTest, ExitIsRecordedOnceAndWakesTheWaiter) {
    HeadlessShell shell;
    EXPECT_FALSE(shell.exit_code().has_value());
    // The async policy is needed: a deferred task would run only inside get(), and wait_for would
    // never report ready. The waiter may begin before or after exit(), and both orders must give
    // the code.
    auto waiter = std::async(std::launch::async, [&] { return shell.wait_for_exit(); });
    shell.exit(3);
    // The first code wins, so this call must not replace the 3.
    shell.exit(0);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 3);
    EXPECT_EQ(shell.exit_code(), 3);
}

}  // namespace
}  // namespace tavrel
