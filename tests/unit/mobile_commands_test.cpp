// The fourteen mobile commands and the VPN plug-in on the desktop: every answer and rejection byte
// for byte, the record readers' refusals, and the plug-in's naming through the page bridge.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "lib.hpp"
#include "mobile/records.hpp"
#include "platform/url_opener.hpp"
#include "plugins/vpn_plugin.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/plugins.hpp"
#include "state/app_state.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One command's outcome as the tests compare it: the flag and the text its reply callback
// received.
struct Answer {
    bool ok = false;
    std::string text;
};

// Runs one command through the dispatcher and blocks until its reply arrives. The promise is
// shared with the callback because this function can give up and return first; a late reply then
// still writes into a live promise. A command that replied twice would make set_value throw
// std::future_error. Each call gets its own fresh application state, so nothing kept there passes
// from one table row to the next.
Answer call(commands::Dispatcher& d, std::string name, json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    commands::Call c{std::move(name), std::move(args),
                     [promise](bool ok, std::string text) {
                         promise->set_value({ok, std::move(text)});
                     },
                     state::make_app_state()};
    shell::headless::invoke(d, std::move(c));
    // Taking the future after the invocation loses nothing: a reply already given is kept in the
    // promise's shared state and is ready at once.
    auto f = promise->get_future();
    if (f.wait_for(10s) != std::future_status::ready) return {false, "<no answer>"};
    return f.get();
}

// Builds a dispatcher over the full command registry whose runner executes each task on the
// calling thread, before the hand-over returns, so no worker thread takes part in these tests.
commands::Dispatcher inline_dispatcher() {
    return commands::Dispatcher(build_command_registry(), [](std::function<void()> task) { task(); });
}

// Gives a text the JSON form in which rejections are compared, with surrounding quotes and
// escapes: abc becomes five characters, the quotes included.
std::string quoted(const std::string& s) { return json(s).dump(); }

// One table row, shared by the command test and the plug-in test. The answer owns its text, unlike
// the other fields, because rejections are put together at run time by quoted().
struct Case {
    const char* command;
    const char* args;
    bool ok;
    std::string answer;
};

// Answers are compared as raw text and not as parsed JSON, so even a changed field order or an
// added field fails a row. Commands that would have to act on the VPN or the proxy reject, while
// the getters resolve with neutral values.
TEST(MobileCommands, DesktopAnswersByteForByte) {
    auto d = inline_dispatcher();
    const std::string vpn = quoted("Runtime error: VPN service is only available on mobile platforms");
    const std::string android = quoted("Per-app proxy is only available on Android");
    const std::string ios = quoted("On-Demand VPN is only available on iOS");
    // The set_on_demand_rules rows send the configuration in three shapes: an object, the
    // two-element array [enabled, rules], and the bare list of rules. All must end in the iOS
    // rejection; a shape the reader did not accept would give an argument error instead. The
    // get_installed_apps rows likewise show that includeSystem may be absent, null or a boolean.
    const Case cases[] = {
        {"start_vpn_service", "{}", false, vpn},
        {"stop_vpn_service", "{}", false, vpn},
        {"get_vpn_status", "{}", true,
         R"({"status":"unsupported","currentNode":null,"uploadBytes":0,"downloadBytes":0,"connectedAt":null,"lastError":null})"},
        {"set_allowed_apps", R"({"apps":[]})", false, android},
        {"set_disallowed_apps", R"({"apps":["a","b"]})", false, android},
        {"set_per_app_proxy_config", R"({"config":{"enabled":true,"bypassMode":false,"apps":["x"]}})", false, android},
        {"get_per_app_proxy_config", "{}", true, R"({"enabled":false,"bypassMode":false,"apps":[]})"},
        {"get_installed_apps", "{}", true, "[]"},
        {"get_installed_apps", R"({"includeSystem":null})", true, "[]"},
        {"get_installed_apps", R"({"includeSystem":true})", true, "[]"},
        {"set_on_demand_enabled", R"({"enabled":true})", false, ios},
        {"set_on_demand_rules",
         R"({"config":{"enabled":false,"rules":[{"action":{"ignore":null},"ssidMatch":[],"dnsSearchDomainMatch":[],"dnsServerAddressMatch":[]}]}})",
         false, ios},
        {"set_on_demand_rules", R"({"config":[true,[]]})", false, ios},
        // The list of rules alone, as one piece of the page sends it.
        {"set_on_demand_rules",
         R"({"config":[{"action":{"ignore":null},"ssidMatch":[],"dnsSearchDomainMatch":[],"dnsServerAddressMatch":[]}]})",
         false, ios},
        {"set_on_demand_rules", R"({"config":[]})", false, ios},
        {"get_on_demand_rules", "{}", true, R"({"enabled":false,"rules":[]})"},
        {"get_mobile_platform_info", "{}", true,
         R"({"platform":"desktop","osName":"windows","osVersion":"","deviceModel":null,"manufacturer":null,"isTablet":false,"isTv":false,"sdkVersion":null,"supportsVpn":false,"supportsPerAppProxy":false,"supportsOnDemand":false})"},
        {"get_battery_status", "{}", true,
         R"({"level":100,"isCharging":false,"isLowPowerMode":false,"isIgnoringBatteryOptimization":false})"},
        {"request_battery_optimization_exemption", "{}", true, "true"},
    };
    for (const auto& c : cases) {
        // Several rows share a command name, so the trace carries the arguments too; without them
        // a failure could not be tied to its row.
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        const Answer a = call(d, c.command, json::parse(c.args));
        EXPECT_EQ(a.ok, c.ok);
        EXPECT_EQ(a.text, c.answer);
    }
}

// Each row is valid JSON of the wrong shape: a text or a number where a boolean belongs, a missing
// argument, and a rule without ssidMatch.
TEST(MobileCommands, MalformedArgumentsAreRefusedByTheArgumentReading) {
    auto d = inline_dispatcher();
    const std::pair<const char*, const char*> refused[] = {
        {"set_on_demand_enabled", R"({"enabled":"true"})"},
        {"get_installed_apps", R"({"includeSystem":1})"},
        {"set_allowed_apps", R"({})"},
        {"set_on_demand_rules",
         R"({"config":{"enabled":true,"rules":[{"action":"connect","dnsSearchDomainMatch":[],"dnsServerAddressMatch":[]}]}})"},
    };
    for (auto [command, args] : refused) {
        const Answer a = call(d, command, json::parse(args));
        EXPECT_FALSE(a.ok) << command;
        // The flag proves little here, since set_allowed_apps and the on-demand setters reject on
        // the desktop even with good arguments. Only this wording shows that the refusal came from
        // reading the arguments, ahead of the platform check.
        EXPECT_NE(a.text.find("invalid args"), std::string::npos) << a.text;
    }
    // Index 3 is the rule without ssidMatch, so a row inserted before it would make this check
    // read other arguments.
    const Answer missing = call(d, "set_on_demand_rules", json::parse(refused[3].second));
    EXPECT_NE(missing.text.find("missing field `ssidMatch`"), std::string::npos) << missing.text;
}

// Reads the records directly, without a dispatcher, so the reader's error can be compared in full
// and not just searched for in a command's rejection.
TEST(MobileRecords, ReadingFollowsTheRecordRules) {
    using mobile::OnDemandConfig;
    using mobile::OnDemandRule;
    // Splices the action in as raw JSON, so a text must bring its own quotes: "connect" with
    // quotes yields {"action":"connect","ssidMatch":[],...}. The rest of the rule is valid, which
    // leaves the action as the only cause of a refusal. The unknown field extra and the absent
    // interfaceType and description must not prevent reading.
    auto rule = [](const char* action) {
        return json::parse(std::string(R"({"action":)") + action +
                           R"(,"ssidMatch":[],"dnsSearchDomainMatch":[],"dnsServerAddressMatch":[],"extra":1})");
    };
    struct ActionCase {
        const char* action;
        const char* error;  // nullptr: reads
    };
    // Variant names match exactly, so a capital anywhere is refused. The object form needs one
    // key, the variant, with null as its value: {"ignore":null} reads, {} has no key, and
    // {"ignore":1} carries a value the variant cannot hold.
    const ActionCase cases[] = {
        {R"("connect")", nullptr},
        {R"("evaluateconnection")", nullptr},
        {R"({"ignore":null})", nullptr},
        {R"("evaluateConnection")",
         "unknown variant `evaluateConnection`, expected one of `connect`, `disconnect`, `evaluateconnection`, "
         "`ignore`"},
        {R"("Connect")",
         "unknown variant `Connect`, expected one of `connect`, `disconnect`, `evaluateconnection`, `ignore`"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"ignore":1})", "invalid type: integer `1`, expected unit variant"},
        {R"(5)", "invalid type: integer `5`, expected string or map"},
    };
    for (const auto& c : cases) {
        auto r = utils::json::read_value<OnDemandRule>(rule(c.action));
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << c.action << ": " << (r.ok() ? "" : r.error());
        } else {
            ASSERT_FALSE(r.ok()) << c.action;
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // An optional field may be left out, as the rules above do, but once present it must have the
    // right type; the number 5 is no interface type.
    EXPECT_FALSE(
        utils::json::read_value<OnDemandRule>(
            json::parse(
                R"({"action":"connect","interfaceType":5,"ssidMatch":[],"dnsSearchDomainMatch":[],"dnsServerAddressMatch":[]})"))
            .ok());
    // A record also reads from an array, by position, but the length must match its two fields.
    // Too short and too long are worded differently: [true] lacks the rules, while [true,[],1] has
    // one element left over.
    auto short_array = utils::json::read_value<OnDemandConfig>(json::parse("[true]"));
    ASSERT_FALSE(short_array.ok());
    EXPECT_EQ(short_array.error(), "invalid length 1, expected struct OnDemandConfig with 2 elements");
    auto long_array = utils::json::read_value<OnDemandConfig>(json::parse("[true,[],1]"));
    ASSERT_FALSE(long_array.ok());
    EXPECT_EQ(long_array.error(), "invalid length 3, expected fewer elements in array");
    auto not_a_record = utils::json::read_value<mobile::PerAppProxyConfig>(json::parse("\"x\""));
    ASSERT_FALSE(not_a_record.ok());
    EXPECT_EQ(not_a_record.error(), "invalid type: string \"x\", expected struct PerAppProxyConfig");
}

// The rendering uses the snake_case field names and not the camelCase JSON keys, and shows
// optional fields as None or Some(...). The default rule pins the defaults as well: action
// Connect, empty match lists and no interface type.
TEST(MobileRecords, DebugRendering) {
    mobile::OnDemandConfig config;
    config.rules.push_back(mobile::OnDemandRule{});
    EXPECT_EQ(
        mobile::debug_text(config),
        "OnDemandConfig { enabled: false, rules: [OnDemandRule { action: Connect, interface_type: None, ssid_match: "
        "[], dns_search_domain_match: [], dns_server_address_match: [], description: None }] }");
    // The second app name contains a quote, which must come out escaped; the expected text is a
    // raw string, so its backslash is a literal character.
    mobile::PerAppProxyConfig apps{true, false, {"a", "b\"c"}};
    EXPECT_EQ(mobile::debug_text(apps),
              R"(PerAppProxyConfig { enabled: true, bypass_mode: false, apps: ["a", "b\"c"] })");
    mobile::OnDemandRule rule;
    rule.action = mobile::OnDemandAction::EvaluateConnection;
    rule.interface_type = "wifi";
    EXPECT_NE(mobile::debug_text(rule).find("action: EvaluateConnection, interface_type: Some(\"wifi\")"),
              std::string::npos);
}

// Calls the plug-in's answer function directly, past dispatcher and bridge. Names shared with the
// application's commands have different answers here: get_installed_apps gives {"apps":[]} where
// the command gives a bare [], and get_vpn_status has other fields.
TEST(VpnPlugin, DesktopAnswersByteForByte) {
    const std::string android = quoted("E2002: VPN service only available on Android");
    const std::string per_app = quoted("E2002: Per-app proxy only available on Android");
    // The update_service_settings row passes null on purpose: a present key counts as given, so
    // the call gets as far as the platform rejection. The same command with {} is refused further
    // down as an argument error.
    const Case cases[] = {
        {"start_vpn", R"({"nodeName":"n","configContent":"x"})", false, android},
        {"stop_vpn", "{}", false, android},
        {"toggle_vpn", "{}", false, android},
        {"get_vpn_status", "{}", true,
         R"({"running":false,"status":"unsupported","uploadBytes":0,"downloadBytes":0,"lastError":"VPN not supported on this platform"})"},
        {"check_vpn_permission", "{}", true, "true"},
        {"request_vpn_permission", "{}", true, R"({"granted":true,"pending":false})"},
        {"check_battery_optimization", "{}", true, "true"},
        {"request_battery_optimization", "{}", true,
         R"({"success":true,"message":"Battery optimization not applicable on desktop"})"},
        {"get_platform_info", "{}", true,
         R"({"isTablet":false,"isTv":false,"osName":"windows","osVersion":"unknown","platformType":"desktop"})"},
        {"get_installed_apps", "{}", true, R"({"apps":[]})"},
        {"get_access_control_settings", "{}", true, R"({"mode":"accept_all","packages":[]})"},
        {"set_access_control_mode", R"({"mode":"x"})", false, per_app},
        {"set_access_control_packages", R"({"packages":["a"]})", false, per_app},
        {"get_service_settings", "{}", true,
         R"({"accessControlMode":"accept_all","accessControlPackages":[],"allowBypass":true,"allowIpv6":false,"autoConnect":false,"bypassPrivateNetwork":true,"dnsHijacking":false,"dynamicNotification":true,"tunStackMode":"gvisor"})"},
        {"update_service_settings", R"({"settings":null})", false,
         quoted("E2002: Service settings only available on Android")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto [ok, text] = plugins::vpn_answer(c.command, json::parse(c.args));
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(text, c.answer);
    }
    // Both kinds of refusal return ok=false, so the text has to tell them apart: it must speak of
    // invalid arguments and name the command. One wrong element, the 1 in ["a",1], is enough to
    // refuse a whole list.
    for (auto [command, args] : {std::pair{"update_service_settings", "{}"},
                                 std::pair{"set_access_control_packages", R"({"packages":["a",1]})"},
                                 std::pair{"set_access_control_mode", R"({"mode":5})"}}) {
        auto [ok, text] = plugins::vpn_answer(command, json::parse(args));
        EXPECT_FALSE(ok);
        EXPECT_NE(text.find("invalid args"), std::string::npos) << text;
        EXPECT_NE(text.find(command), std::string::npos) << text;
    }
}

// Two gates stand between the page and the plug-in. The camelCase name gets through the capability
// check but then matches no command, and the snake_case name is stopped at the check, so the two
// fail with different words.
TEST(VpnPlugin, PageNamesPassTheCapabilityButOnlyDispatcherNamesAreHandled) {
    auto plugins = std::make_shared<shell::PluginRegistry>();
    plugins->add(plugins::vpn_plugin_init());
    auto shell = std::make_shared<shell::headless::HeadlessShell>();
    auto d = std::make_shared<commands::Dispatcher>(build_command_registry());
    std::mutex mutex;
    // The script callback captures this list and the mutex by reference, so both are declared
    // before the bridge and outlive it.
    std::vector<std::string> scripts;
    shell::PageBridge bridge(shell, d, state::make_app_state(), plugins,
                             std::make_shared<platform::RecordingUrlOpener>(), [&](std::string s) {
                                 std::lock_guard lock(mutex);
                                 scripts.push_back(std::move(s));
                             });
    const shell::SenderFacts facts{true, true, std::string(shell::kAppOrigin), "tavrel://app/index.html"};
    auto send = [&](int id, const std::string& name) {
        bridge.handle(facts, json{{"id", id}, {"cmd", name}, {"args", json::object()}});
    };
    send(1, "plugin:vpn|getVpnStatus");
    send(2, "plugin:vpn|get_vpn_status");
    // Nothing waits here, so both refusals must have been delivered by the time handle() returned.
    // The lock is held until the test ends, which does not block the dispatch below because that
    // answer goes to a promise and not to the list.
    std::lock_guard lock(mutex);
    ASSERT_EQ(scripts.size(), 2u);
    // The first argument of resolve is the request's id, which ties the script to its caller; the
    // second is the success flag.
    EXPECT_NE(scripts[0].find("resolve(1,false,\"Command plugin:vpn|getVpnStatus not found\")"), std::string::npos)
        << scripts[0];
    EXPECT_NE(scripts[1].find("resolve(2,false,"), std::string::npos) << scripts[1];
    EXPECT_NE(scripts[1].find("not allowed"), std::string::npos) << scripts[1];

    // Reaching the plug-in's dispatcher under its own name answers.
    auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    // The call carries no application state, so get_vpn_status has to answer without touching it.
    commands::Call c{"plugin:vpn|get_vpn_status", json::object(),
                     [answered](bool ok, std::string t) {
                         answered->set_value({ok, std::move(t)});
                     },
                     nullptr};
    ASSERT_TRUE(plugins::vpn_dispatch("get_vpn_status", c));
    auto f = answered->get_future();
    // Checking readiness first keeps a missing reply from blocking forever in get().
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get().first);
}

}  // namespace
}  // namespace tavrel
