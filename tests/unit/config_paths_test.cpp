// The folder commands hand the folder to the desktop's opener as it is (existing or not), and the
// configuration summary names the file the core would run.
#include <gtest/gtest.h>

#include "commands/config_files.hpp"
#include "commands/registry.hpp"
#include "platform/folder_opener.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "system/services.hpp"
#include "utils/json.hpp"

namespace tavrel::commands {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Runs the folder commands against temporary directories and an opener that records paths, so they
// can be compared afterwards. SetUp gives the state a headless shell and the opener, then
// registers the handlers; call() runs a handler's sync function directly with that state, without
// a dispatcher. The configuration summary is tested apart from this, by calling
// current_config_info on files written to the data folder.
class ConfigPaths : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(state_->set_app_handle(shell::AppHandle(std::make_shared<shell::headless::HeadlessShell>())));
        state_->services().set_folder_opener(opener_);
        register_config_file_commands(registry_);
    }
    // The name must belong to a registered synchronous command, as the entry found is used without
    // a check.
    HandlerResult call(std::string_view name) {
        Args args{std::string(name)};
        args.set_state(state_);
        return registry_.find(name)->sync(args);
    }
    fs::path data() const { return dir_.path() / "data" / "com.core.Tavrel"; }

    // Must stay ahead of the two environment members, whose initialisers read its path; members
    // are built in declaration order and destroyed in reverse.
    TempDir dir_;
    ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
    std::shared_ptr<platform::RecordingFolderOpener> opener_ = std::make_shared<platform::RecordingFolderOpener>();
    CommandRegistry registry_;
    std::shared_ptr<state::AppState> state_ = state::make_app_state();
};

TEST_F(ConfigPaths, FoldersGoToTheOpenerAsTheyAre) {
    for (const char* name : {"open_config_dir", "open_log_dir", "open_cache_dir"}) {
        auto r = call(name);
        ASSERT_TRUE(r.ok()) << name;
        EXPECT_EQ(r.value(), nullptr);
    }
    // The paths are compared in call order: configuration, logs, cache. The cache command opens
    // the data folder itself.
    EXPECT_EQ(opener_->opened(),
              (std::vector<fs::path>{dir_.path() / "config" / "com.core.Tavrel", data() / "logs", data()}));
    EXPECT_FALSE(fs::exists(data())) << "nothing is created";
}

TEST_F(ConfigPaths, TheRuntimeFileWinsThenTheSubscription) {
    EXPECT_EQ(current_config_info(data()).active_config, "none");
    write_text(data() / "sub.yaml", "proxies: []\n");
    EXPECT_EQ(current_config_info(data()).active_config, (data() / "sub.yaml").string());
    // sub.yaml is still present, so this shows precedence: the runtime file becomes active while
    // hasSubscription stays true.
    write_text(data() / "runtime.yaml", "mode: rule\n");
    const auto info = utils::json::to_ordered_json(current_config_info(data()));
    // Comparing dumped text also fixes the order of the keys, which ordered_json keeps as written.
    EXPECT_EQ(info.dump(), nlohmann::ordered_json({{"activeConfig", (data() / "runtime.yaml").string()},
                                                   {"usingRuntime", true},
                                                   {"hasSubscription", true},
                                                   {"hasCustomRules", false}})
                               .dump());
}

}  // namespace
}  // namespace tavrel::commands
