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
    EXPECT_EQ(seen, std::vector<std::string>{R"(window-visibility{"visible":false})"});
    const auto record = shell.emitted();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[1].event, "traffic-update");
}

TEST(HeadlessShellTest, FakeWindowsRecordOperationsAndUnknownLabelsFail) {
    HeadlessShell shell;
    EXPECT_FALSE(shell.window_exists("main"));
    EXPECT_FALSE(shell.show_window("main").ok());
    EXPECT_FALSE(shell.is_minimized("main").ok());
    shell.add_window("main", {.visible = false});
    ASSERT_TRUE(shell.set_minimized("main", true).ok());
    EXPECT_TRUE(shell.is_minimized("main").value());
    ASSERT_TRUE(shell.show_window("main").ok());
    EXPECT_TRUE(shell.is_visible("main").value());
    EXPECT_FALSE(shell.is_minimized("main").value());
    ASSERT_TRUE(shell.hide_window("main").ok());
    EXPECT_FALSE(shell.is_visible("main").value());
    EXPECT_EQ(shell.window("main")->operations, (std::vector<std::string>{"show", "hide"}));
}

TEST(HeadlessShellTest, ExitIsRecordedOnceAndWakesTheWaiter) {
    HeadlessShell shell;
    EXPECT_FALSE(shell.exit_code().has_value());
    auto waiter = std::async(std::launch::async, [&] { return shell.wait_for_exit(); });
    shell.exit(3);
    shell.exit(0);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 3);
    EXPECT_EQ(shell.exit_code(), 3);
}

}  // namespace
}  // namespace tavrel
