// Start-up: what setup_app does to the handle, the main window and the log folder.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "support/app_dirs.hpp"
#include "utils/logger.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using shell::headless::HeadlessShell;

using AppDirs = tavrel::testing::AppDirsTest;

TEST_F(AppDirs, SetupSetsTheHandleAndPreparesTheMainWindow) {
    auto shell = std::make_shared<HeadlessShell>();
    // The window starts hidden and exists before setup_app runs, so its visibility at the end
    // comes from the recorded "show".
    shell->add_window("main", {.visible = false});
    utils::reset_logger_for_tests();
    auto app = state::make_app_state();
    setup_app(shell, *app);
    utils::reset_logger_for_tests();

    // Addresses are compared: the handle must lead to this very shell object.
    EXPECT_EQ(&app->app_handle()->shell(), shell.get());
    const auto main = shell->window("main");
    // Comparing whole vectors fixes the order too, so decorations and shadow are off before the
    // window is shown, and no further operation may slip in.
    EXPECT_EQ(main->operations, (std::vector<std::string>{"decorations=false", "shadow=false", "show", "focus"}));
    EXPECT_TRUE(main->visible && main->focused);
    EXPECT_TRUE(fs::is_directory(dir_.path() / "data" / "com.core.Tavrel" / "logs"));
}

}  // namespace
}  // namespace tavrel
