// The application's data and configuration folders and the rule that picks a base folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib.hpp"
#include "paths.hpp"
#include "platform/dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/shell.hpp"
#include "support/app_dirs.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using shell::headless::HeadlessShell;

using AppDirs = tavrel::testing::AppDirsTest;

TEST_F(AppDirs, FailWhileTheHandleIsEmptyEvenIfTheFolderExists) {
    fs::create_directories(dir_.path() / "data" / "com.core.Tavrel");
    auto data = app_data_dir();
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error().code(), "E3003");
    EXPECT_EQ(data.error().text(), "Cannot determine data directory");
    auto config = app_config_dir();
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().text(), "Cannot determine config directory");
}

TEST_F(AppDirs, FollowTheXdgVariablesOnceTheHandleIsSet) {
    auto shell = std::make_shared<HeadlessShell>();
    shell::AppHandleCell cell;
    ASSERT_TRUE(cell.set(shell::AppHandle(shell)));
    EXPECT_FALSE(cell.set(shell::AppHandle(std::make_shared<HeadlessShell>()))) << "set at most once";
    EXPECT_EQ(&cell.get()->shell(), shell.get());

    EXPECT_EQ(app_data_dir().value(), dir_.path() / "data" / "com.core.Tavrel");
    EXPECT_EQ(app_config_dir().value(), dir_.path() / "config" / "com.core.Tavrel");
    EXPECT_EQ(choose_log_dir(), dir_.path() / "data" / "com.core.Tavrel" / "logs");
}

TEST(BaseDirRule, XdgValueThenHomeThenNothing) {
    struct Case {
        std::optional<std::string_view> xdg;
        std::optional<std::string_view> home;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {"/x/data", "/home/u", fs::path("/x/data")},
        {"", "/home/u", fs::path("/home/u/.local/share")},
        {"relative/dir", "/home/u", fs::path("/home/u/.local/share")},  // relative XDG values are ignored
        {std::nullopt, "/home/u", fs::path("/home/u/.local/share")},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, "not/absolute", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::resolve_base_dir(c.xdg, c.home, ".local/share"), c.expected)
            << c.xdg.value_or("<unset>") << " " << c.home.value_or("<unset>");
    }
}

}  // namespace
}  // namespace tavrel
