// The application's data and configuration folders and the rule that picks a base folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings_file.hpp"
#include "lib.hpp"
#include "paths.hpp"
#include "platform/dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "support/app_dirs.hpp"
#include "support/temp_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using shell::headless::HeadlessShell;

using AppDirs = tavrel::testing::AppDirsTest;
using tavrel::testing::ScopedEnv;

// The folder is created first so that the failure can only come from the empty handle and not from
// a missing folder.
TEST_F(AppDirs, FailWhileTheHandleIsEmptyEvenIfTheFolderExists) {
    fs::create_directories(dir_.path() / "data" / "com.core.Tavrel");
    state::AppState app;
    // A fresh application state and default Folders must behave alike, so both go through the same
    // checks.
    for (const Folders& folders : {app.folders(), Folders{}}) {
        auto data = folders.data_dir();
        ASSERT_FALSE(data.ok());
        EXPECT_EQ(data.error().code(), "E3003");
        EXPECT_EQ(data.error().text(), "Cannot determine data directory");
        auto config = folders.config_dir();
        ASSERT_FALSE(config.ok());
        EXPECT_EQ(config.error().text(), "Cannot determine config directory");
    }
}

// The folders are fixed when the handle is set. XDG_DATA_HOME changes afterwards, yet the paths
// below still point to the first data folder.
TEST_F(AppDirs, FollowTheXdgVariablesOnceTheHandleIsSet) {
    auto shell = std::make_shared<HeadlessShell>();
    state::AppState app;
    ASSERT_TRUE(app.set_app_handle(shell::AppHandle(shell)));
    // A second handle changes neither the handle nor the folders.
    ScopedEnv elsewhere{"XDG_DATA_HOME", (dir_.path() / "elsewhere").string()};
    // The refused call comes after the variable has changed, so a version that recomputed the
    // folders here would show "elsewhere" below.
    EXPECT_FALSE(app.set_app_handle(shell::AppHandle(std::make_shared<HeadlessShell>()))) << "set at most once";
    // Compares addresses, which proves that the first shell is kept and not merely an equal one.
    EXPECT_EQ(&app.app_handle()->shell(), shell.get());

    const Folders folders = app.folders();
    EXPECT_EQ(folders, AppDirs::folders());
    EXPECT_EQ(folders.data_dir().value(), dir_.path() / "data" / "com.core.Tavrel");
    EXPECT_EQ(folders.config_dir().value(), dir_.path() / "config" / "com.core.Tavrel");
    // The log folder is derived from the data folder, so it follows the same choice.
    EXPECT_EQ(choose_log_dir(folders), dir_.path() / "data" / "com.core.Tavrel" / "logs");
}

// Folders passed along with the handle replace the ones taken from the XDG variables.
TEST_F(AppDirs, AContextCanBeGivenItsOwnFolders) {
    state::AppState app;
    const Folders own = Folders::under(dir_.path() / "own");
    ASSERT_TRUE(app.set_app_handle(shell::AppHandle(std::make_shared<HeadlessShell>()), own));
    EXPECT_EQ(app.folders(), own);
    // Setting the handle also reaches the settings: their file path has to lie under the given
    // configuration folder.
    EXPECT_EQ(app.settings().lock().value().manager().config_path, *own.config / "settings.yaml");
}

// An absolute XDG value is used as it is. Otherwise the suffix is added to an absolute home, and
// without one there is no result.
TEST(BaseDirRule, XdgValueThenHomeThenNothing) {
    struct Case {
        std::optional<std::string_view> xdg;
        std::optional<std::string_view> home;
        std::optional<fs::path> expected;
    };
    // An empty XDG value counts as unset: "" with /home/u gives /home/u/.local/share. An empty or
    // relative home counts as no home.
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
        // The suffix belongs to the home fallback alone; /x/data comes back without .local/share
        // added.
        EXPECT_EQ(platform::resolve_base_dir(c.xdg, c.home, ".local/share"), c.expected)
            << c.xdg.value_or("<unset>") << " " << c.home.value_or("<unset>");
    }
}

}  // namespace
}  // namespace tavrel
