#pragma once
// A test with XDG data and configuration folders of its own under a temp folder; no application
// handle is set until the test sets one.
#include <gtest/gtest.h>

#include "paths.hpp"
#include "temp_env.hpp"

namespace tavrel::testing {

class AppDirsTest : public ::testing::Test {
protected:
    TempDir dir_;
    ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};

    // The folders a context set up under these variables gets, for code handed them directly.
    Folders folders() const { return Folders::under(dir_.path()); }
};

}  // namespace tavrel::testing
