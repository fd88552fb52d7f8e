#pragma once
// A test with XDG data and configuration folders of its own under a temp folder, and an empty
// application handle before and after it.
#include <gtest/gtest.h>

#include "shell/shell.hpp"
#include "temp_env.hpp"

namespace tavrel::testing {

class AppDirsTest : public ::testing::Test {
protected:
    void SetUp() override { shell::APP_HANDLE.reset_for_testing(); }
    void TearDown() override { shell::APP_HANDLE.reset_for_testing(); }

    TempDir dir_;
    ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
};

}  // namespace tavrel::testing
