// The core configuration record: built from settings on free ports, written with its header,
// kept private to this machine (loopback controller with the installation's secret).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/mihomo.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/shell.hpp"
#include "utils/fs.hpp"
#include "utils/yaml.hpp"

using namespace tavrel;
using namespace tavrel::config;
namespace fs = std::filesystem;
namespace yaml = tavrel::utils::yaml;

namespace {

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tavrel-mihomo-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::vector<std::string> keys_of(const yaml::Node& map) {
    std::vector<std::string> out;
    for (const auto& e : map.entries()) out.push_back(e.key.text());
    return out;
}

// Each test gets its own data directory and the application handle that the directory lookup
// needs; the default ports count as held by our own core so the defaults never depend on what
// else runs on this machine.
class MihomoFixture : public ::testing::Test {
protected:
    void SetUp() override {
        shell::APP_HANDLE.reset_for_testing();
        ASSERT_TRUE(shell::APP_HANDLE.set(shell::AppHandle(std::make_shared<shell::headless::HeadlessShell>())));
        set_ports_held_by_own_core({7890, 9090});
    }
    void TearDown() override {
        set_ports_held_by_own_core({});
        shell::APP_HANDLE.reset_for_testing();
    }
    fs::path data_dir() const { return dir_.path() / "data" / "com.core.Tavrel"; }

    TempDir dir_;
    ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
};

TEST_F(MihomoFixture, DefaultSettingsGiveTheDefaultRecord) {
    const MihomoConfig c = MihomoConfig::from_settings(UserSettings{});
    EXPECT_EQ(c.mixed_port, 7890);
    EXPECT_FALSE(c.allow_lan);
    EXPECT_TRUE(c.ipv6);
    EXPECT_TRUE(c.unified_delay);
    EXPECT_EQ(c.mode, "rule");
    EXPECT_EQ(c.log_level, "info");
    EXPECT_EQ(c.external_controller, "127.0.0.1:9090");
    ASSERT_TRUE(c.secret.has_value());
    EXPECT_EQ(*c.secret, controller_secret().value());
    EXPECT_FALSE(c.tun.has_value());
    EXPECT_EQ(c.dns, default_tun_dns());
    EXPECT_EQ(c.rules, std::vector<std::string>{"MATCH,DIRECT"});
    EXPECT_FALSE(c.proxies || c.proxy_groups || c.rule_providers || c.proxy_providers);
}

TEST_F(MihomoFixture, SavedDefaultFileHasHeaderKeysInOrderAndIsPrivate) {
    const fs::path path = data_dir() / "mihomo" / "config.yaml";
    ASSERT_TRUE(save_mihomo_config(path, MihomoConfig::from_settings(UserSettings{})).ok());

    const std::string text = utils::read_file(path).value();
    ASSERT_TRUE(text.starts_with("# Brimvale Mihomo Configuration\n# Generated at: "));
    const auto third = text.find('\n', text.find('\n') + 1);
    ASSERT_NE(third, std::string::npos);
    EXPECT_EQ(third - text.find("Generated at: ") - 14, 19u) << "YYYY-MM-DD HH:MM:SS";
    EXPECT_EQ(text.substr(third, 2), "\n\n");

    auto doc = yaml::parse(text).value();
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"mixed-port", "allow-lan", "ipv6", "unified-delay", "mode",
                                                      "log-level", "external-controller", "secret", "dns", "rules"}));
    EXPECT_EQ(doc.find("external-controller")->text(), "127.0.0.1:9090");
    EXPECT_EQ(doc.find("secret")->text(), controller_secret().value());
    EXPECT_EQ(doc.find("dns")->find("listen")->text(), "127.0.0.1:1053");

    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file carries the controller secret";
}

}  // namespace
