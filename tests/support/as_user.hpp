#pragma once
// Cases that mean nothing to root (root writes into read-only folders, needs no consent): run as
// root, as CI does, the test runs itself again in a child process as the user nobody, through
// setpriv, and takes that run's verdict. Run as another user, the body runs here.
//
//   TEST(Suite, Case) {
//       if (tavrel::testing::rerun_as_user_who_is_not_root()) return;
//       ... the body, never as root ...
//   }
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spawn.hpp"

extern char** environ;

namespace tavrel::testing {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

// True when this process is root and has had the child run the test (its verdict recorded here);
// false when the caller is not root and should run the body itself.
inline bool rerun_as_user_who_is_not_root() {
    if (::geteuid() != 0) return false;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    char exe[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    EXPECT_GT(n, 0) << "cannot find this test program";
    if (n <= 0) return true;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    const SpawnedChild child =
        spawn_capturing({"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                         "--regid=" + std::to_string(kNoGroup), "--clear-groups", "--",
                         std::string(exe, static_cast<std::size_t>(n)), "--gtest_filter=" + name, "--gtest_color=no"},
                        env, STDOUT_FILENO);
    EXPECT_GT(child.pid, 0) << "setpriv (util-linux) did not start";
    if (child.pid <= 0) return true;
    std::string output;
    char buf[4096];
    for (ssize_t r; (r = ::read(child.out, buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(r));
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "as the user nobody:\n" << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << "as the user nobody, it did not run:\n"
                                                                     << output;
    return true;
}

}  // namespace tavrel::testing
