// The core configuration record: built from settings on free ports, written with its header,
// kept private to this machine (loopback controller with the installation's secret).
#include <gtest/gtest.h>

#include "support/temp_env.hpp"

#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_files_lock.hpp"
#include "config/mihomo.hpp"
#include "config/runtime_config.hpp"
#include "utils/fs.hpp"
#include "utils/logger.hpp"
#include "utils/yaml.hpp"

using namespace tavrel;
using namespace tavrel::config;
namespace fs = std::filesystem;
namespace yaml = tavrel::utils::yaml;

namespace {

using tavrel::testing::ScopedEnv;

using tavrel::testing::TempDir;

std::vector<std::string> keys_of(const yaml::Node& map) {
    std::vector<std::string> out;
    for (const auto& e : map.entries()) out.push_back(e.key.text());
    return out;
}

// The log lines written while it lives (DEBUG and up), read back from the day's file.
struct LogLine {
    std::string level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    LogCapture() {
        utils::reset_logger_for_tests();
        ok_ = utils::init_logger(utils::LoggerConfig{utils::LogLevel::Debug, dir_.path()}).ok();
    }
    ~LogCapture() { utils::reset_logger_for_tests(); }
    bool ok() const { return ok_; }

    // The lines of this module, without the logger's own.
    std::vector<LogLine> lines() const {
        std::vector<LogLine> out;
        for (const auto& file : fs::directory_iterator(dir_.path())) {
            const std::string text = utils::read_file(file.path()).value();
            std::size_t start = 0;
            for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
                auto record = utils::decode_log_line(text.substr(start, nl - start));
                if (!record.ok()) continue;
                auto j = nlohmann::json::parse(record.value());
                if (j["target"] != kMihomoLogTarget) continue;
                out.push_back({j["level"], j["target"], j["fields"]["message"]});
            }
        }
        return out;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) out.push_back(l.level + " " + l.message);
        return out;
    }

private:
    TempDir dir_;
    ScopedEnv filter_{utils::kLogFilterVariable, std::nullopt};
    bool ok_ = false;
};

// A real listener on 127.0.0.1, as another program holding a port would be.
class Held {
public:
    explicit Held(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Held() { release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The first of `n` consecutive ports that are all free now (the OS picks where to look).
std::uint16_t free_run(int n) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::uint16_t base;
        {
            Held probe(0);
            base = probe.port();
        }
        if (base == 0 || base > 65535 - n) continue;
        bool all = true;
        for (int i = 0; i < n && all; ++i) all = is_port_available(static_cast<std::uint16_t>(base + i));
        if (all) return base;
    }
    ADD_FAILURE() << "no run of " << n << " free ports";
    return 0;
}

std::string fixture_text() {
    const char* src = std::getenv("TAVREL_SOURCE_DIR");
    fs::path root = src ? fs::path(src) : fs::path(__FILE__).parent_path().parent_path().parent_path();
    return utils::read_file(root / "tests" / "fixtures" / "subscription.yaml").value();
}

// Same kinds, texts, styles and tags all the way down: what a reader of either sees is the same.
void expect_same_nodes(const yaml::Node& a, const yaml::Node& b, const std::string& where) {
    EXPECT_TRUE(a == b) << where;
    EXPECT_EQ(a.scalar_type(), b.scalar_type()) << where;
}

// Each test gets its own application folders; the default ports count as held by our own core
// (held_) so the defaults never depend on what else runs on this machine.
class MihomoFixture : public ::testing::Test {
protected:
    fs::path data_dir() const { return *folders_.data; }

    const std::vector<std::uint16_t> held_{7890, 9090};

    TempDir dir_;
    const Folders folders_ = Folders::under(dir_.path());
};

TEST_F(MihomoFixture, DefaultSettingsGiveTheDefaultRecord) {
    const MihomoConfig c = MihomoConfig::from_settings(UserSettings{}, folders_, held_);
    EXPECT_EQ(c.mixed_port, 7890);
    EXPECT_FALSE(c.allow_lan);
    EXPECT_TRUE(c.ipv6);
    EXPECT_TRUE(c.unified_delay);
    EXPECT_EQ(c.mode, "rule");
    EXPECT_EQ(c.log_level, "info");
    EXPECT_EQ(c.external_controller, "127.0.0.1:9090");
    ASSERT_TRUE(c.secret.has_value());
    EXPECT_EQ(*c.secret, controller_secret(folders_).value());
    EXPECT_FALSE(c.tun.has_value());
    EXPECT_EQ(c.dns, default_tun_dns());
    EXPECT_EQ(c.rules, std::vector<std::string>{"MATCH,DIRECT"});
    EXPECT_FALSE(c.proxies || c.proxy_groups || c.rule_providers || c.proxy_providers);
}

TEST_F(MihomoFixture, SavedDefaultFileHasHeaderKeysInOrderAndIsPrivate) {
    const fs::path path = data_dir() / "mihomo" / "config.yaml";
    ASSERT_TRUE(save_mihomo_config(path, MihomoConfig::from_settings(UserSettings{}, folders_, held_), folders_).ok());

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
    EXPECT_EQ(doc.find("secret")->text(), controller_secret(folders_).value());
    EXPECT_EQ(doc.find("dns")->find("listen")->text(), "127.0.0.1:1053");

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file carries the controller secret";
}

// ---- from settings -----------------------------------------------------------------------------

TEST_F(MihomoFixture, SettingsFieldsMapOntoTheRecord) {
    UserSettings s;
    s.proxy.allow_lan = true;
    s.proxy.ipv6 = false;
    s.proxy.mode = "global";
    const MihomoConfig c = MihomoConfig::from_settings(s, folders_, held_);
    EXPECT_TRUE(c.allow_lan);
    EXPECT_FALSE(c.ipv6);
    EXPECT_EQ(c.mode, "global");
    EXPECT_FALSE(c.tun.has_value());
    // TUN off: the DNS section is the built-in one, whatever the proxy's ipv6 says.
    EXPECT_EQ(c.dns, default_tun_dns());
    EXPECT_EQ(c.dns->fake_ip_filter->size(), 8u);
}

TEST_F(MihomoFixture, LogLevelsAreWrittenInMihomosWords) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"warn", "warning"}, {"trace", "debug"}, {"info", "info"}, {"error", "error"}, {"debug", "debug"},
    };
    for (const auto& [given, written] : cases) {
        UserSettings s;
        s.general.log_level = given;
        EXPECT_EQ(MihomoConfig::from_settings(s, folders_, held_).log_level, written) << given;
    }
}

TEST_F(MihomoFixture, TunSectionFollowsSettings) {
    struct Case {
        std::string stack;
        bool strict_route;
        std::string interface_name;
        std::string expected_stack;
    };
    const std::vector<Case> cases = {
        {"system", false, "tun9", "gvisor"},
        {"gvisor", true, "Mihomo", "gvisor"},
        {"mixed", false, "utun", "mixed"},
    };
    for (const auto& c : cases) {
        UserSettings s;
        s.tun.enable = true;
        s.tun.stack = c.stack;
        s.tun.strict_route = c.strict_route;
        s.tun.interface_name = c.interface_name;
        s.tun.auto_route = false;
        s.tun.auto_detect_interface = false;
        s.tun.dns_hijack = {"any:53", "tcp://any:53"};
        s.tun.mtu = 1500;
        s.proxy.ipv6 = false;
        const MihomoConfig m = MihomoConfig::from_settings(s, folders_, held_);
        ASSERT_TRUE(m.tun.has_value()) << c.stack;
        EXPECT_TRUE(m.tun->enable);
        EXPECT_EQ(m.tun->stack, c.expected_stack);
        EXPECT_EQ(m.tun->device, "Mihomo") << "the interface name setting is not used";
        EXPECT_TRUE(m.tun->strict_route) << "always strict";
        EXPECT_FALSE(m.tun->auto_route);
        EXPECT_FALSE(m.tun->auto_detect_interface);
        EXPECT_EQ(m.tun->dns_hijack, (std::vector<std::string>{"any:53", "tcp://any:53"}));
        EXPECT_EQ(m.tun->mtu, 1500u);
        // And the DNS section in its TUN form.
        EXPECT_EQ(m.dns->ipv6, false);
        EXPECT_EQ(m.dns->fake_ip_filter->size(), 15u);
    }
}

// ---- ports, with real listeners ------------------------------------------------------------------

TEST_F(MihomoFixture, ProbeAndSearchSkipHeldAndChosenPorts) {
    const std::uint16_t p = free_run(4);
    ASSERT_NE(p, 0);
    Held a(p), b(p + 1);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_FALSE(is_port_available(p));
    EXPECT_FALSE(is_port_available(p + 1));
    EXPECT_TRUE(is_port_available(p + 2));

    EXPECT_EQ(find_free_port(p, {}), p + 2);
    EXPECT_EQ(find_free_port(p, {static_cast<std::uint16_t>(p + 2)}), p + 3);
    EXPECT_EQ(find_free_port(p + 2, {}), p + 2) << "the start port is probed first";
    // Nothing free up to the top: the configured port stays.
    EXPECT_EQ(find_free_port(65535, {65535}), 65535);

    a.release();
    EXPECT_TRUE(is_port_available(p));
}

TEST_F(MihomoFixture, OccupiedPortsMoveUpwardAndAreLogged) {
    struct Case {
        const char* what;
        int held;   // offsets from the base that another program holds
        int mixed;  // configured offsets
        int controller;
        int want_mixed;  // chosen offsets
        int want_controller;
        std::vector<std::string> log;  // with {m} {c} for the configured ports
    };
    const std::vector<Case> cases = {
        {"both free", -1, 0, 2, 0, 2, {}},
        {"mixed taken",
         0,
         0,
         3,
         1,
         3,
         {"WARN Port {m} is occupied, searching for alternative...", "INFO Mixed port changed: {m} -> {m+1}"}},
        // The mixed port moves onto the controller's port, which then counts as occupied.
        {"mixed moves onto controller",
         0,
         0,
         1,
         1,
         2,
         {"WARN Port {m} is occupied, searching for alternative...",
          "WARN Port {c} is occupied, searching for alternative...", "INFO Mixed port changed: {m} -> {m+1}",
          "INFO Controller port changed: {c} -> {c+1}"}},
        {"controller equals mixed",
         -1,
         0,
         0,
         0,
         1,
         {"WARN Port {c} is occupied, searching for alternative...", "INFO Controller port changed: {c} -> {c+1}"}},
    };
    for (const auto& c : cases) {
        const std::uint16_t base = free_run(5);
        ASSERT_NE(base, 0);
        std::optional<Held> other;
        if (c.held >= 0) {
            other.emplace(base + c.held);
            ASSERT_TRUE(other->ok());
        }
        UserSettings s;
        s.proxy.mixed_port = base + c.mixed;
        s.proxy.controller_port = base + c.controller;
        LogCapture log;
        ASSERT_TRUE(log.ok());
        const MihomoConfig m = MihomoConfig::from_settings(s, folders_);
        EXPECT_EQ(m.mixed_port, base + c.want_mixed) << c.what;
        EXPECT_EQ(m.external_controller, fmt::format("127.0.0.1:{}", base + c.want_controller)) << c.what;
        EXPECT_EQ(m.controller_port(), base + c.want_controller) << c.what;

        std::vector<std::string> want;
        for (std::string line : c.log) {
            const int mp = s.proxy.mixed_port, cp = s.proxy.controller_port;
            for (auto [key, value] : {std::pair{"{m+1}", mp + 1}, {"{c+1}", cp + 1}, {"{m}", mp}, {"{c}", cp}})
                for (std::size_t at; (at = line.find(key)) != std::string::npos;)
                    line.replace(at, std::string_view(key).size(), std::to_string(value));
            want.push_back(line);
        }
        auto got = log.messages();
        std::erase_if(got, [](const std::string& l) { return l.starts_with("DEBUG"); });
        EXPECT_EQ(got, want) << c.what;
    }
}

TEST_F(MihomoFixture, PortsHeldByOurOwnCoreStayPut) {
    const std::uint16_t p = free_run(4);
    ASSERT_NE(p, 0);
    // Our core listens on both ports, as it does while running.
    Held mixed(p), controller(p + 1);
    ASSERT_TRUE(mixed.ok() && controller.ok());
    UserSettings s;
    s.proxy.mixed_port = p;
    s.proxy.controller_port = p + 1;

    const std::vector<std::uint16_t> ours{p, static_cast<std::uint16_t>(p + 1)};
    LogCapture log;
    ASSERT_TRUE(log.ok());
    MihomoConfig kept = MihomoConfig::from_settings(s, folders_, ours);
    EXPECT_EQ(kept.mixed_port, p);
    EXPECT_EQ(kept.controller_port(), p + 1);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(detail::find_free_port_with(p, {}, ours), p);

    // Once it has stopped, the same listeners belong to someone else.
    MihomoConfig moved = MihomoConfig::from_settings(s, folders_);
    EXPECT_EQ(moved.mixed_port, p + 2);
    EXPECT_EQ(moved.controller_port(), p + 3);
}

// ---- YAML form and the file ----------------------------------------------------------------------

TEST(MihomoYaml, AbsentPartsAreLeftOutPresentOnesWrittenEvenWhenEmpty) {
    MihomoConfig c;
    EXPECT_EQ(keys_of(to_yaml_node(c)), (std::vector<std::string>{"mixed-port", "allow-lan", "ipv6", "unified-delay",
                                                                  "mode", "log-level", "external-controller"}));

    c.rules = std::vector<std::string>{};
    ProxyGroup g, h;
    g.name = "G";
    g.type = "select";
    h.name = "H";
    h.type = "url-test";
    h.interval = 0;
    c.proxy_groups = std::vector<ProxyGroup>{g, h};
    c.tun = TunConfig{};
    c.dns = DnsConfig{};
    c.rule_providers = NamedMap<RuleProvider>{};
    const std::string text = to_yaml_text(c).value();
    const yaml::Node doc = yaml::parse(text).value();
    EXPECT_EQ(doc.find("rules")->kind(), yaml::Kind::Sequence);
    EXPECT_EQ(doc.find("rules")->size(), 0u);
    EXPECT_EQ(doc.find("rule-providers")->kind(), yaml::Kind::Mapping);
    EXPECT_EQ(keys_of(doc.find("proxy-groups")->items()[0]), (std::vector<std::string>{"name", "type"}));
    EXPECT_EQ(doc.find("proxy-groups")->items()[1].find("interval")->text(), "0");
    EXPECT_EQ(keys_of(*doc.find("tun")), (std::vector<std::string>{"enable", "stack", "auto-route", "strict-route",
                                                                   "auto-detect-interface", "dns-hijack"}));
    EXPECT_EQ(keys_of(*doc.find("dns")), std::vector<std::string>{"enable"});
    EXPECT_EQ(doc.find("proxy-groups")->items()[1].find("interval")->scalar_type(), yaml::ScalarType::Int);
}

TEST(MihomoYaml, TextsThatLookLikeOtherTypesStayTexts) {
    MihomoConfig c;
    c.mode = "true";
    c.log_level = "123";
    c.rules = std::vector<std::string>{"null", "1e3", "no", "~", ""};
    const yaml::Node doc = yaml::parse(to_yaml_text(c).value()).value();
    EXPECT_EQ(doc.find("mode")->scalar_type(), yaml::ScalarType::String);
    EXPECT_EQ(doc.find("log-level")->scalar_type(), yaml::ScalarType::String);
    for (const auto& item : doc.find("rules")->items()) EXPECT_EQ(item.scalar_type(), yaml::ScalarType::String);
    EXPECT_EQ(doc.find("mixed-port")->scalar_type(), yaml::ScalarType::Int);
    EXPECT_EQ(doc.find("ipv6")->scalar_type(), yaml::ScalarType::Bool);
}

TEST(MihomoYaml, HeaderNamesTheLocalTimeOfWriting) {
    std::tm t{};
    t.tm_year = 2025 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 1;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    EXPECT_EQ(config_header(t), "# Brimvale Mihomo Configuration\n# Generated at: 2025-03-01 14:05:09\n\n");
    const std::string text = render_mihomo_config(MihomoConfig{}, t).value();
    EXPECT_TRUE(text.starts_with(config_header(t) + "mixed-port: 7890\n")) << text;
}

TEST_F(MihomoFixture, WrittenFilesKeepTheCoreToThisMachine) {
    struct Case {
        std::string controller;
        std::optional<std::string> listen;
        std::string want_controller;
        std::optional<std::string> want_listen;
    };
    const std::vector<Case> cases = {
        {"0.0.0.0:19090", "0.0.0.0:5353", "127.0.0.1:19090", "127.0.0.1:5353"},
        {":9091", ":1053", "127.0.0.1:9091", "127.0.0.1:1053"},
        {"[::]:9092", "[::1]:53", "127.0.0.1:9092", "[::1]:53"},
        {"garbage", "0.0.0.0", "127.0.0.1:9090", "127.0.0.1:1053"},
        {"127.0.0.1:9093", std::nullopt, "127.0.0.1:9093", std::nullopt},
    };
    const fs::path path = data_dir() / "runtime.yaml";
    for (const auto& c : cases) {
        MihomoConfig m;
        m.external_controller = c.controller;
        m.secret = "chosen-by-someone-else";
        m.dns = DnsConfig{};
        m.dns->listen = c.listen;
        ASSERT_TRUE(save_mihomo_config(path, m, folders_).ok());
        const yaml::Node doc = yaml::parse(utils::read_file(path).value()).value();
        EXPECT_EQ(doc.find("external-controller")->text(), c.want_controller) << c.controller;
        EXPECT_EQ(doc.find("secret")->text(), controller_secret(folders_).value()) << c.controller;
        const yaml::Node* listen = doc.find("dns")->find("listen");
        EXPECT_EQ(listen ? std::optional<std::string>(listen->text()) : std::nullopt, c.want_listen) << c.controller;
    }
}

TEST_F(MihomoFixture, SaveFailuresNameTheStep) {
    ASSERT_TRUE(utils::ensure_dir(data_dir()).ok());
    ASSERT_TRUE(utils::write_file_atomic(data_dir() / "plain-file", "x").ok());
    auto bad_dir = save_mihomo_config(data_dir() / "plain-file" / "config.yaml", MihomoConfig{}, folders_);
    ASSERT_FALSE(bad_dir.ok());
    EXPECT_EQ(bad_dir.error().code(), "E3003");
    EXPECT_TRUE(bad_dir.error().text().starts_with("Failed to create config directory: ")) << bad_dir.error().text();

    fs::create_directories(data_dir() / "a-folder");
    auto bad_file = save_mihomo_config(data_dir() / "a-folder", MihomoConfig{}, folders_);
    ASSERT_FALSE(bad_file.ok());
    EXPECT_TRUE(bad_file.error().text().starts_with("Failed to write config file: ")) << bad_file.error().text();

    MihomoConfig bad_text;
    bad_text.mode = "\xff\xfe";
    auto bad_yaml = save_mihomo_config(data_dir() / "c.yaml", bad_text, folders_);
    ASSERT_FALSE(bad_yaml.ok());
    EXPECT_TRUE(bad_yaml.error().text().starts_with("Failed to serialize config: ")) << bad_yaml.error().text();
    EXPECT_FALSE(fs::exists(data_dir() / "c.yaml"));

    // No data directory, no secret: nothing is written rather than an open controller.
    auto no_secret = save_mihomo_config(dir_.path() / "x" / "config.yaml", MihomoConfig{}, Folders{});
    ASSERT_FALSE(no_secret.ok());
    EXPECT_TRUE(no_secret.error().text().starts_with("Failed to get controller secret: "));
    EXPECT_FALSE(fs::exists(dir_.path() / "x" / "config.yaml"));
}

TEST_F(MihomoFixture, SavingAgainRewritesTheWholeFileAndLogs) {
    const fs::path path = data_dir() / "deep" / "er" / "config.yaml";
    LogCapture log;
    ASSERT_TRUE(log.ok());
    MihomoConfig m;
    m.rules = std::vector<std::string>(50, "MATCH,DIRECT");
    ASSERT_TRUE(save_mihomo_config(path, m, folders_).ok());
    m.rules = std::vector<std::string>{"MATCH,DIRECT"};
    ASSERT_TRUE(save_mihomo_config(path, m, folders_).ok());
    const std::string text = utils::read_file(path).value();
    EXPECT_EQ(yaml::parse(text).value().find("rules")->size(), 1u);
    EXPECT_EQ(text.find("# Brimvale"), text.rfind("# Brimvale")) << "one header";
    const std::string saved = "INFO Mihomo config saved to \"" + path.string() + "\"";
    EXPECT_EQ(log.messages(), (std::vector<std::string>{saved, saved}));
}

// ---- TUN DNS ---------------------------------------------------------------------------------------

TEST(MihomoTunDns, DefaultRecordAndItsTunForm) {
    const DnsConfig d = default_tun_dns();
    EXPECT_EQ(d.listen, "127.0.0.1:1053") << "never every interface";
    EXPECT_EQ(d.default_nameserver->size(), 3u);
    EXPECT_EQ(d.nameserver->size(), 2u);
    EXPECT_EQ(d.fallback->size(), 3u);
    EXPECT_EQ(d.fake_ip_filter->size(), 8u);
    EXPECT_EQ(d.fallback_filter->domain->size(), 5u);
    EXPECT_EQ(d.fallback_filter->geoip_code, "CN");

    MihomoConfig once;
    once.dns = default_tun_dns();
    apply_tun_dns(once, false);
    EXPECT_EQ(once.dns->ipv6, false);
    EXPECT_EQ(once.dns->enhanced_mode, "fake-ip");
    ASSERT_EQ(once.dns->fake_ip_filter->size(), 15u);
    EXPECT_EQ(std::vector<std::string>(once.dns->fake_ip_filter->begin(), once.dns->fake_ip_filter->begin() + 8),
              *d.fake_ip_filter);
    EXPECT_EQ(once.dns->fake_ip_filter->back(), "ntp.*.com");
    MihomoConfig twice = once;
    apply_tun_dns(twice, false);
    EXPECT_EQ(twice, once);

    MihomoConfig none;
    apply_tun_dns(none, true);
    ASSERT_TRUE(none.dns.has_value());
    EXPECT_EQ(none.dns->fake_ip_filter->size(), 15u);
}

TEST(MihomoTunDns, OverrideSectionsAreBroughtIntoTunForm) {
    struct Case {
        std::optional<std::string> mode;
        std::optional<std::string> range;
        std::optional<std::vector<std::string>> filter;
        std::string want_mode;
        std::string want_range;
        std::optional<std::size_t> want_filter_size;
    };
    const std::vector<Case> cases = {
        {"normal", std::nullopt, std::nullopt, "fake-ip", "198.18.0.1/16", std::nullopt},
        {"redir-host", "10.0.0.1/8", std::vector<std::string>{}, "redir-host", "10.0.0.1/8", 7},
        {std::nullopt, std::nullopt, std::vector<std::string>{"ntp.*.com", "a.lan"}, "fake-ip", "198.18.0.1/16", 8},
    };
    for (const auto& c : cases) {
        MihomoConfig m;
        m.dns = DnsConfig{};
        m.dns->enable = false;
        m.dns->listen = "0.0.0.0:53";
        m.dns->enhanced_mode = c.mode;
        m.dns->fake_ip_range = c.range;
        m.dns->fake_ip_filter = c.filter;
        apply_tun_dns(m, true);
        EXPECT_TRUE(m.dns->enable);
        EXPECT_EQ(m.dns->enhanced_mode, c.want_mode);
        EXPECT_EQ(m.dns->fake_ip_range, c.want_range);
        EXPECT_EQ(m.dns->listen, "0.0.0.0:53") << "left to the writer";
        EXPECT_EQ(m.dns->fake_ip_filter ? std::optional(m.dns->fake_ip_filter->size()) : std::nullopt,
                  c.want_filter_size);
        if (c.filter && !c.filter->empty()) {
            EXPECT_EQ(m.dns->fake_ip_filter->front(), "ntp.*.com") << "kept in place";
        }
    }
}

// ---- typed parts read from a subscription ------------------------------------------------------

TEST(MihomoRead, GroupsAndProvidersAreReadStrictly) {
    struct Case {
        const char* yaml;
        bool ok;
    };
    const std::vector<Case> groups = {
        {"{name: G, type: select}", true},
        {"{name: G, type: select, interval: 0, tolerance: 4294967295, url: ~, filter: x}", true},
        {"~", false},
        {"{name: 123, type: select}", false},
        {"{name: G}", false},
        {"{name: G, type: select, interval: '300'}", false},
        {"{name: G, type: select, interval: -1}", false},
        {"{name: G, type: select, interval: 4294967296}", false},
        {"{name: G, type: select, interval: 1.5}", false},
        {"{name: G, type: select, proxies: [a, 1]}", false},
        {"{name: G, type: select, proxies: a}", false},
        {"{name: !!str 123, type: !custom select}", true},
        {"[name, type]", false},
    };
    for (const auto& c : groups) EXPECT_EQ(read_proxy_group(yaml::parse(c.yaml).value()).ok(), c.ok) << c.yaml;

    auto g = read_proxy_group(yaml::parse("{name: G, type: select, url: ~, interval: 0, filter: x}").value()).value();
    ProxyGroup want;
    want.name = "G";
    want.type = "select";
    want.interval = 0;
    EXPECT_EQ(g, want);

    const std::vector<Case> providers = {
        {"{type: http, url: u, interval: 3600, health-check: {enable: true, url: u, interval: 300}}", true},
        {"{type: http, interval: '3600'}", false},
        {"{type: http, health-check: {url: u, interval: 300}}", false},
        {"{type: http, health-check: {enable: 'true', url: u, interval: 300}}", false},
        {"{type: http, health-check: ~}", true},
        {"{url: u}", false},
    };
    for (const auto& c : providers) EXPECT_EQ(read_proxy_provider(yaml::parse(c.yaml).value()).ok(), c.ok) << c.yaml;
    EXPECT_TRUE(read_rule_provider(yaml::parse("{type: http, behavior: domain, format: yaml}").value()).ok());
    EXPECT_FALSE(read_rule_provider(yaml::parse("{type: http}").value()).ok());
}

TEST(MihomoRead, DnsOverrideFile) {
    struct Case {
        std::string text;
        bool ok;
        bool has_dns;
    };
    const std::vector<Case> cases = {
        {"", false, false},
        {"dns:\n  enable: true\n---\ndns:\n  enable: true\n", false, false},
        {"---\n", true, false},
        {"~\n", false, false},
        {"- a\n", false, false},
        {"dns:\n  listen: 0.0.0.0:53\n", false, false},
        {"dns: ~\n", true, false},
        {"dns:\n", true, false},
        {"dns:\n  enable: 'true'\n", false, false},
        {"dns:\n  enable: true\n  enable: false\n", false, false},
        {"dns:\n  enable: true\n  listen: [a]\n", false, false},
        {"dns:\n  enable: true\n  hosts: {a: b}\n  listen: 1053\n  ipv6:\n", true, true},
        {"hosts:\n  a.lan: 10.0.0.1\n  b.lan: 1\n", true, false},
        {"hosts:\n  a.lan: [1]\n", false, false},
    };
    for (const auto& c : cases) {
        auto r = parse_dns_override(c.text);
        ASSERT_EQ(r.ok(), c.ok) << c.text;
        if (!r.ok()) {
            EXPECT_EQ(r.error().code(), "E5001");
            continue;
        }
        EXPECT_EQ(r.value().dns.has_value(), c.has_dns) << c.text;
    }
    auto full = parse_dns_override(
                    "# override\ndns:\n  enable: true\n  listen: 1053\n  ipv6:\n  enhanced-mode: redir-host\n"
                    "  nameserver: [1.1.1.1, 8.8.8.8]\n  fallback-filter:\n    geoip: true\n    ipcidr: [240.0.0.0/4]\n"
                    "hosts:\n  router.lan: 192.168.1.1\n")
                    .value();
    EXPECT_EQ(full.dns->listen, "1053");
    EXPECT_FALSE(full.dns->ipv6.has_value());
    EXPECT_EQ(full.dns->enhanced_mode, "redir-host");
    EXPECT_EQ(full.dns->nameserver, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(full.dns->fallback_filter->geoip, true);
    EXPECT_EQ(full.hosts, (NamedMap<std::string>{{"router.lan", "192.168.1.1"}}));
}

// ---- subscription merge --------------------------------------------------------------------------

TEST(SubscriptionParts, TheReadingRules) {
    struct Case {
        const char* what;
        std::string text;
        std::function<void(const yaml::Node&)> check;
    };
    auto names = [](const yaml::Node& doc, const char* section) {
        std::vector<std::string> out;
        for (const auto& item : doc.find(section)->items()) out.push_back(item.is_scalar() ? item.text() : "?");
        return out;
    };
    const std::vector<Case> cases = {
        {"proxies and rules, no groups", "proxies:\n  - {name: a, type: ss}\nrules:\n  - MATCH,a\n",
         [&](const yaml::Node& d) {
             EXPECT_EQ(d.find("proxy-groups"), nullptr);
             EXPECT_EQ(d.find("proxies")->items().size(), 1u);
             EXPECT_EQ(names(d, "rules"), std::vector<std::string>{"MATCH,a"});
         }},
        {"every group lacks a type", "proxy-groups:\n  - {name: a}\n  - {name: b}\n",
         [](const yaml::Node& d) {
             ASSERT_NE(d.find("proxy-groups"), nullptr);
             EXPECT_TRUE(d.find("proxy-groups")->items().empty());
         }},
        {"non-string rules dropped", "rules: [a, {b: c}, 1, true, ~, !!str 2, [x]]\n",
         [&](const yaml::Node& d) {
             EXPECT_EQ(names(d, "rules"), (std::vector<std::string>{"a", "2"}));
         }},
        {"values of the wrong kind are left out",
         "proxies: ~\nrules: {a: b}\nproxy-groups: x\nrule-providers: []\nproxy-providers: [a]\nmode: rule\n",
         [](const yaml::Node& d) {
             for (const char* key : {"proxies", "rules", "proxy-groups", "rule-providers", "proxy-providers"})
                 EXPECT_EQ(d.find(key), nullptr) << key;
             EXPECT_EQ(d.find("mode")->text(), "rule") << "everything else stays";
         }},
        {"tags are looked through", "proxies: !custom\n  - {name: a, type: ss}\nrules: !!seq [a]\n",
         [&](const yaml::Node& d) {
             EXPECT_EQ(d.find("proxies")->items().size(), 1u);
             EXPECT_EQ(names(d, "rules"), std::vector<std::string>{"a"});
         }},
        {"anchors and merge keys", "x: &m {type: url-test, url: u}\nproxy-groups:\n  - {<<: *m, name: G}\n",
         [](const yaml::Node& d) {
             ASSERT_EQ(d.find("proxy-groups")->items().size(), 1u);
             EXPECT_EQ(d.find("proxy-groups")->items()[0].find("type")->text(), "url-test");
         }},
        {"providers that do not read",
         "rule-providers: {a: {type: http, behavior: domain}, b: {type: 1}}\n"
         "proxy-providers: {p: {type: file, path: ./p.yaml}, q: [x]}\n",
         [](const yaml::Node& d) {
             EXPECT_NE(d.find("rule-providers")->find("a"), nullptr);
             EXPECT_EQ(d.find("rule-providers")->find("b"), nullptr);
             EXPECT_NE(d.find("proxy-providers")->find("p"), nullptr);
             EXPECT_EQ(d.find("proxy-providers")->find("q"), nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto doc = yaml::parse(c.text, subscription_parse_options());
        ASSERT_TRUE(doc.ok()) << doc.error().describe();
        keep_readable_parts(doc.value());
        c.check(doc.value());
    }
}

TEST(MihomoMerge, ProviderPathsOutsideTheCoreFolderAreDropped) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"./ruleset/reject.yaml", true},
        {"ruleset/a..b.yaml", true},
        {"..hidden/x", true},
        {"", true},
        {"../x.yaml", false},
        {"a/../../x", false},
        {"a\\..\\x", false},
        {"/etc/x", false},
        {"\\\\server\\share", false},
        {"C:\\x", false},
        {"c:x", false},
        {"~/x", false},
        {"..", false},
    };
    for (const auto& [path, safe] : cases) EXPECT_EQ(is_safe_provider_path(path), safe) << path;
}

TEST_F(MihomoFixture, FixtureSubscriptionBuildsARuntimeFileWithEveryTypeKept) {
    const std::string sub = fixture_text();
    ASSERT_TRUE(utils::ensure_dir(data_dir()).ok());
    ASSERT_TRUE(utils::write_file_atomic(data_dir() / "sub.yaml", sub).ok());
    LogCapture log;
    ASSERT_TRUE(log.ok());
    ConfigFiles files;
    auto built = build_runtime_config(files, data_dir(), UserSettings{}, SubscriptionUse::Required, held_);
    ASSERT_TRUE(built.ok()) << built.error();
    const fs::path runtime = data_dir() / "runtime.yaml";
    const std::string text = utils::read_file(runtime).value();
    const yaml::Node out = yaml::parse(text).value();

    // Groups: the unreadable ones left out, the rest as the panel wrote them.
    std::vector<std::string> groups;
    for (const auto& g : out.find("proxy-groups")->items()) groups.push_back(g.find("name")->text());
    EXPECT_EQ(groups, (std::vector<std::string>{"Auto", "Proxy", "Provided"}));
    EXPECT_EQ(out.find("proxy-groups")->items()[0].find("tolerance")->text(), "50");
    EXPECT_EQ(out.find("proxy-groups")->items()[1].find("icon")->text(), "https://example.net/icon.png");
    std::vector<std::string> rules;
    for (const auto& r : out.find("rules")->items()) rules.push_back(r.text());
    EXPECT_EQ(rules,
              (std::vector<std::string>{"RULE-SET,reject,REJECT", "DOMAIN-SUFFIX,example.org,Proxy", "MATCH,Proxy"}));
    // Providers in their order; every path inside the providers folder.
    std::vector<std::string> providers;
    for (const auto& e : out.find("rule-providers")->entries()) {
        providers.push_back(e.key.text());
        EXPECT_TRUE(e.value.find("path")->text().starts_with("providers/")) << e.key.text();
    }
    EXPECT_EQ(providers, (std::vector<std::string>{"reject", "climb", "absolute"}));
    EXPECT_EQ(out.find("rule-providers")->find("climb")->find("url")->text(), "https://example.net/climb.yaml");
    ASSERT_EQ(out.find("proxy-providers")->entries().size(), 1u);
    const std::vector<std::string> dropped = [&] {
        std::vector<std::string> out;
        for (const auto& m : log.messages())
            if (m.starts_with("WARN Dropped")) out.push_back(m.substr(0, m.find(':')));
        return out;
    }();
    EXPECT_EQ(dropped, (std::vector<std::string>{"WARN Dropped proxy group[2]", "WARN Dropped proxy group[3]",
                                                 "WARN Dropped rule[2]", "WARN Dropped rule[3]",
                                                 "WARN Dropped rule-providers.\"bad-interval\"",
                                                 "WARN Dropped proxy-providers.\"no-enable\""}));

    // Our settings, not the subscription's.
    EXPECT_EQ(out.find("mixed-port")->text(), "7890");
    EXPECT_EQ(out.find("allow-lan")->text(), "false");
    EXPECT_EQ(out.find("mode")->text(), "rule");
    EXPECT_EQ(out.find("log-level")->text(), "info");
    EXPECT_EQ(out.find("external-controller")->text(), "127.0.0.1:9090");
    EXPECT_EQ(out.find("secret")->text(), controller_secret(folders_).value());
    EXPECT_EQ(out.find("tun"), nullptr);
    EXPECT_TRUE(out.find("dns")->find("listen")->text().starts_with("127.0.0.1:"));

    // Every proxy node exactly as read: texts, styles, tags, so every value keeps its type.
    const yaml::Node in = yaml::parse(sub).value();
    const auto& want = in.find("proxies")->items();
    const auto& got = out.find("proxies")->items();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        expect_same_nodes(got[i], want[i], "proxy " + std::to_string(i));
        for (const auto& e : want[i].entries())
            expect_same_nodes(*got[i].find(e.key.text()), e.value, "proxy " + std::to_string(i) + " " + e.key.text());
    }
    const std::vector<std::pair<std::string, yaml::ScalarType>> types = {
        {"name", yaml::ScalarType::String},
        {"port", yaml::ScalarType::Int},
        {"password", yaml::ScalarType::String},
        {"udp", yaml::ScalarType::Bool},
    };
    for (const auto& [key, type] : types) EXPECT_EQ(got[0].find(key)->scalar_type(), type) << key;
    EXPECT_EQ(got[1].find("sni")->scalar_type(), yaml::ScalarType::Null);
    EXPECT_EQ(got[1].find("network")->scalar_type(), yaml::ScalarType::Null);
    EXPECT_EQ(got[1].find("skip-cert-verify")->scalar_type(), yaml::ScalarType::String);
    EXPECT_EQ(got[3].find("port")->scalar_type(), yaml::ScalarType::String) << "!!str 8080";
    EXPECT_EQ(got[3].find("password")->text(), "null");
    EXPECT_EQ(got[3].find("password")->scalar_type(), yaml::ScalarType::String);
    EXPECT_EQ(got[4].find("password")->text(), "multi\nline\n");
    // The quoting of the panel survives in the text itself.
    for (const char* line : {"password: \"0123\"", "name: \"123\"", "name: '1e3'", "password: 'it''s: a #secret'",
                             "name: \"no\"", "password: \"null\""})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Group members that look like numbers and booleans stay texts.
    for (const auto& member : out.find("proxy-groups")->items()[0].find("proxies")->items())
        EXPECT_EQ(member.scalar_type(), yaml::ScalarType::String) << member.text();
}

// ---- the controller secret and raw documents -------------------------------------------------------

TEST(MihomoSecret, MadeOnceKeptPrivateAndRepaired) {
    TempDir dir;
    const fs::path file = dir.path() / "data" / std::string(kControllerSecretFile);
    const std::string first = controller_secret_in(dir.path() / "data").value();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(controller_secret_in(dir.path() / "data").value(), first) << "read back, not made again";

    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(controller_secret_in(dir.path() / "data").value(), first);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a widened mode is narrowed again";

    EXPECT_NE(controller_secret_in(dir.path() / "other").value(), first) << "one per installation";

    for (const char* damaged : {"", "short", "zz"}) {
        ASSERT_TRUE(utils::write_file_atomic(file, damaged).ok());
        const std::string fresh = controller_secret_in(dir.path() / "data").value();
        EXPECT_EQ(fresh.size(), 64u) << damaged;
        EXPECT_EQ(utils::read_file(file).value(), fresh);
    }
}

TEST(MihomoSecret, NeedsTheDataDirectory) {
    auto r = controller_secret(Folders{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), AppError::runtime("Cannot determine data directory").display());
}

TEST(MihomoSecret, RawSubscriptionDocumentsAreSecuredTheSameWay) {
    yaml::Node doc = yaml::parse(fixture_text() +
                                 "external-controller-unix: /tmp/mihomo.sock\n"
                                 "external-controller-tls: 0.0.0.0:9443\n")
                         .value();
    secure_document_for_desktop(doc, 9091, "s3cret");
    EXPECT_EQ(doc.find("external-controller")->text(), "127.0.0.1:9091");
    EXPECT_EQ(doc.find("secret")->text(), "s3cret");
    EXPECT_EQ(doc.find("external-controller-unix"), nullptr);
    EXPECT_EQ(doc.find("external-controller-tls"), nullptr);
    EXPECT_EQ(doc.find("dns")->find("listen")->text(), "127.0.0.1:53");
    const yaml::Node* rp = doc.find("rule-providers");
    EXPECT_EQ(rp->find("reject")->find("path")->text(), "./ruleset/reject.yaml");
    EXPECT_EQ(rp->find("climb")->find("path"), nullptr);
    EXPECT_EQ(rp->find("absolute")->find("path"), nullptr);
    EXPECT_EQ(doc.find("proxy-providers")->find("remote")->find("path")->text(), "./providers/remote.yaml");

    yaml::Node list = yaml::parse("- a\n").value();
    secure_document_for_desktop(list, 9091, "s3cret");
    EXPECT_EQ(list.size(), 1u) << "not a configuration: left alone";
}

}  // namespace
