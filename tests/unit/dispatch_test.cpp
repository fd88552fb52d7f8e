// The dispatcher: inline and task commands, unknown names, the argument rules, handler failures
// and concurrent calls.
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "commands/table.hpp"
#include "error.hpp"
#include "lib.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "utils/json.hpp"

namespace tavrel {
namespace {

using commands::Args;
using commands::Call;
using commands::CommandRegistry;
using commands::CommandSpec;
using commands::Dispatcher;
using commands::HandlerResult;
using commands::Mode;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Collects the one answer of a call.
struct Answer {
    bool ok = false;
    std::string text;
    // How often the reply function had run when the answer was collected; tests expect exactly 1.
    int count = 0;
};

struct Collector {
    // Shared, because a promise cannot be copied while the reply function must be copyable. It
    // also keeps the promise alive if a reply comes after the Collector is gone.
    std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
    std::shared_ptr<int> calls = std::make_shared<int>(0);

    commands::ReplyFn reply() {
        // Captures the two shared pointers and not this, so the reply stays valid when the
        // Collector is moved or destroyed.
        return [p = promise, calls = calls](bool ok, std::string text) {
            // Only the first reply fills the promise; a second set_value would throw. Later
            // replies still raise the counter, so a test can see them.
            if (++*calls == 1) p->set_value({ok, std::move(text), 1});
        };
    }
    // Call it once per Collector, since a promise hands out its future a single time. A test that
    // takes the future itself must not call this too.
    Answer wait() {
        auto f = promise->get_future();
        // A command that never answers becomes a failed Answer with count 0 after ten seconds, so
        // the test fails instead of hanging.
        if (f.wait_for(10s) != std::future_status::ready) return {false, "<no answer>", 0};
        Answer a = f.get();
        // Replaces the stored 1 with the current counter, so a command that replied twice before
        // this point shows 2.
        a.count = *calls;
        return a;
    }
};

// A dispatcher whose tasks run on the calling thread, so a call is answered before invoke returns.
Dispatcher inline_dispatcher(std::shared_ptr<const CommandRegistry> registry) {
    // The task runs inside the executor call itself, so tests using this dispatcher need no
    // waiting and see their calls finish in order.
    return Dispatcher(std::move(registry), [](std::function<void()> task) { task(); });
}

// Goes through the headless shell and not straight to the dispatcher. The difference shows for
// unknown names: invoke_handler returns false without a reply, while this path still yields a "not
// found" answer.
Answer call(Dispatcher& d, std::string name, commands::Payload payload = json::object(),
            std::shared_ptr<state::AppState> st = nullptr) {
    Collector c;
    Call call{std::move(name), std::move(payload), c.reply(), std::move(st)};
    shell::headless::invoke(d, std::move(call));
    return c.wait();
}

// Gives the text as a quoted and escaped JSON string, the form in which plain messages reach the
// caller.
std::string json_text(std::string_view s) { return json(std::string(s)).dump(); }

// Runs the real handlers against one shared state. Results are compared as JSON text, so key order
// and the quotes around the version count.
TEST(Dispatch, InlineAndTaskCommandsAnswer) {
    auto state = state::make_app_state();
    Dispatcher real(build_command_registry());  // tasks on the shared runtime

    // The command takes no arguments, and the unexpected key is ignored instead of refused.
    Answer version = call(real, "get_version", json{{"anything", 1}}, state);
    EXPECT_TRUE(version.ok);
    EXPECT_EQ(version.text, "\"0.1.6\"");

    Answer names = call(real, "get_event_names", json::object(), state);
    EXPECT_EQ(names.text,
              R"({"connectionChange":"connection-change","coreStatusChange":"core-status-change",)"
              R"("errorOccurred":"error-occurred","logMessage":"log-message","trafficUpdate":"traffic-update"})");

    Answer traffic = call(real, "get_traffic_stats", json::object(), state);
    EXPECT_TRUE(traffic.ok);
    EXPECT_EQ(traffic.text, R"({"upload":0,"download":0,"upload_speed":0,"download_speed":0})");

    // The flag is flipped between calls to show that the command reads the given state each time
    // and keeps no earlier value.
    EXPECT_EQ(call(real, "get_connection_status", json::object(), state).text, "false");
    state->set_connected(true);
    EXPECT_EQ(call(real, "get_connection_status", json::object(), state).text, "true");
    state->set_connected(false);
    EXPECT_EQ(call(real, "get_connection_status", json::object(), state).text, "false");
}

TEST(Dispatch, InlineCommandsAnswerBeforeInvokeReturns) {
    // An executor that never runs anything: only inline answers can arrive.
    Dispatcher d(build_command_registry(), [](std::function<void()>) {});
    Collector c;
    Call version{"get_version", json::object(), c.reply(), nullptr};
    // True means the name was found and the call taken over; it says nothing about the command's
    // own success.
    EXPECT_TRUE(d.invoke_handler(version));
    auto f = c.promise->get_future();
    // A zero timeout asks whether the answer is already there. Collector::wait would allow ten
    // seconds and hide a late one.
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(f.get().text, "\"0.1.6\"");
}

// Names match exactly: changed case, spaces, a missing or extra letter, a line break or a prefix
// all make a name unknown.
TEST(Dispatch, NamesOutsideTheTableAreNotFound) {
    Dispatcher d = inline_dispatcher(build_command_registry());
    // The explicit length 12 keeps the zero byte in the string. Without it the literal would end
    // early and be the valid name get_version.
    const std::vector<std::string> names = {
        "Get_version",
        "GET_VERSION",
        "get_version ",
        " get_version",
        "get_versio",
        "get_versionx",
        "",
        "get_version\n",
        std::string("get_version\0", 12),
        "plugin:get_version",
    };
    for (const auto& name : names) {
        Collector c;
        Call unknown{name, json::object(), c.reply(), nullptr};
        EXPECT_FALSE(d.invoke_handler(unknown)) << name;
        EXPECT_EQ(*c.calls, 0) << "the dispatcher never answers an unknown name";
        Answer a = call(d, name);
        EXPECT_FALSE(a.ok) << name;
        // The name is repeated as sent, so the expected text is JSON-encoded to escape the line
        // break and the zero byte.
        EXPECT_EQ(a.text, json_text("Command " + name + " not found")) << name;
    }
}

// A registry over the real table with stand-in handlers that echo their arguments, so the real
// rows' argument rules are exercised before the real handlers exist.
std::shared_ptr<CommandRegistry> echo_registry() {
    // Built without a table of its own, so the registry uses the real rows and their declared
    // parameters.
    auto r = std::make_shared<CommandRegistry>();
    for (const char* name : {"login", "register", "check_proxy", "check_coupon", "test_delay", "clear_browser_session",
                             "copy_recent_logs", "set_auto_launch"}) {
        // One lambda serves all eight names and branches on the command. It echoes what it read,
        // so a test can compare the converted value and not just success.
        r->add(name, [](const Args& args) -> HandlerResult {
            ordered_json out = ordered_json::object();
            if (args.command() == "login") {
                // The order of the reads decides which key an error names: with an empty payload
                // email fails first and password is never reached.
                out["email"] = args.get<std::string>("email");
                out["password"] = args.get<std::string>("password");
            } else if (args.command() == "register") {
                // Reads only the optional key. The email, password and emailCode in the test
                // payloads have no effect on this handler's result.
                auto invite = args.get_optional<std::string>("inviteCode");
                out["inviteCode"] = invite ? ordered_json(*invite) : ordered_json(nullptr);
            } else if (args.command() == "check_proxy") {
                // The requested type selects the range check: as uint16_t, 65535 passes while
                // 70000 and -1 are refused and do not wrap around.
                out["port"] = args.get<std::uint16_t>("port");
            } else if (args.command() == "check_coupon") {
                out["planId"] = args.get<std::int32_t>("planId");
            } else if (args.command() == "test_delay") {
                auto t = args.get_optional<std::uint32_t>("timeout");
                out["timeout"] = t ? ordered_json(*t) : ordered_json(nullptr);
            } else if (args.command() == "clear_browser_session") {
                // The marker makes an absent list visible and keeps it apart from an empty one,
                // which would be echoed as [].
                out["dataTypes"] = args.get_optional<std::vector<std::string>>("dataTypes")
                                       .value_or(std::vector<std::string>{"<none>"});
            } else if (args.command() == "copy_recent_logs") {
                // Unsigned 64-bit, so the largest value, 18446744073709551615, comes through
                // unchanged although it does not fit a signed integer.
                auto m = args.get_optional<std::uint64_t>("maxLines");
                out["maxLines"] = m ? ordered_json(*m) : ordered_json(nullptr);
            } else if (args.command() == "set_auto_launch") {
                out["enabled"] = args.get<bool>("enabled");
            }
            return out;
        });
    }
    return r;
}

TEST(DispatchArguments, ArgumentsAreReadByTheTableRules) {
    Dispatcher d = inline_dispatcher(echo_registry());
    namespace uj = utils::json;
    // Builds the full expected error: the reason is wrapped with key and command, then encoded as
    // a JSON string. For wrong values the reason comes from the same utils::json readers, so these
    // cases follow changes in their wording.
    auto arg_error = [](std::string_view key, std::string_view cmd, const std::string& reason) {
        return json_text(commands::invalid_args_text(key, cmd, reason));
    };
    // The label is printed on failure, to find the row. For a failed call, text holds the encoded
    // error in place of the result.
    struct Case {
        const char* label;
        std::string cmd;
        commands::Payload payload;
        bool ok;
        std::string text;
    };
    // Rows worth knowing: an array payload acts like an object without the key, but a bytes
    // payload has its own message and fails even for an optional key. Null equals absent for
    // optional arguments and is an error for required ones. Text and numbers are never converted
    // into each other, nor is 1 taken as true. For i32, -2147483648 is the lowest accepted value
    // and 2147483648 is one past the highest.
    const std::vector<Case> cases = {
        {"all present", "login", json{{"email", "a@b.c"}, {"password", "pw"}}, true,
         R"({"email":"a@b.c","password":"pw"})"},
        {"extra keys ignored", "login", json{{"email", "a"}, {"password", "p"}, {"extra", {1, 2}}}, true,
         R"({"email":"a","password":"p"})"},
        {"missing required key", "login", json{{"email", "a"}}, false,
         arg_error("password", "login", "command login missing required key password")},
        {"first missing key wins", "login", json::object(), false,
         arg_error("email", "login", "command login missing required key email")},
        {"payload that is no object", "login", json::array({"a", "b"}), false,
         arg_error("email", "login", "command login missing required key email")},
        {"bytes payload", "login", commands::Bytes{1, 2, 3}, false,
         arg_error("email", "login",
                   "command login expected a value for key email but the IPC call used a bytes payload")},
        {"bytes payload, optional key", "copy_recent_logs", commands::Bytes{}, false,
         arg_error("maxLines", "copy_recent_logs",
                   "command copy_recent_logs expected a value for key maxLines but the IPC call used a bytes payload")},
        {"wrong kind", "login", json{{"email", 5}, {"password", "p"}}, false,
         arg_error("email", "login", uj::arg_string(json(5)).error())},
        {"null for required", "login", json{{"email", nullptr}, {"password", "p"}}, false,
         arg_error("email", "login", uj::arg_string(json(nullptr)).error())},
        {"optional absent", "register", json{{"email", "a"}, {"password", "p"}, {"emailCode", "1"}}, true,
         R"({"inviteCode":null})"},
        {"optional null", "register",
         json{{"email", "a"}, {"password", "p"}, {"emailCode", "1"}, {"inviteCode", nullptr}}, true,
         R"({"inviteCode":null})"},
        {"optional present", "register",
         json{{"email", "a"}, {"password", "p"}, {"emailCode", "1"}, {"inviteCode", "X"}}, true,
         R"({"inviteCode":"X"})"},
        {"optional of wrong kind", "register",
         json{{"email", "a"}, {"password", "p"}, {"emailCode", "1"}, {"inviteCode", 7}}, false,
         arg_error("inviteCode", "register", uj::arg_string(json(7)).error())},
        {"u16 in range", "check_proxy", json{{"host", "h"}, {"port", 65535}}, true, R"({"port":65535})"},
        {"u16 too large", "check_proxy", json{{"host", "h"}, {"port", 70000}}, false,
         arg_error("port", "check_proxy", uj::arg_u16(json(70000)).error())},
        {"u16 negative", "check_proxy", json{{"host", "h"}, {"port", -1}}, false,
         arg_error("port", "check_proxy", uj::arg_u16(json(-1)).error())},
        {"u16 as text", "check_proxy", json{{"host", "h"}, {"port", "7890"}}, false,
         arg_error("port", "check_proxy", uj::arg_u16(json("7890")).error())},
        {"i32 with a fraction", "check_coupon", json{{"planId", 1.5}, {"code", "c"}}, false,
         arg_error("planId", "check_coupon", uj::arg_i32(json(1.5)).error())},
        {"i32 3.5", "check_coupon", json{{"planId", 3.5}, {"code", "c"}}, false,
         arg_error("planId", "check_coupon", uj::arg_i32(json(3.5)).error())},
        {"i32 past its range", "check_coupon", json{{"planId", 2147483648LL}, {"code", "c"}}, false,
         arg_error("planId", "check_coupon", uj::arg_i32(json(2147483648LL)).error())},
        {"i32 lowest", "check_coupon", json{{"planId", -2147483648LL}, {"code", "c"}}, true,
         R"({"planId":-2147483648})"},
        {"u32 optional present", "test_delay", json{{"name", "n"}, {"timeout", 5000}}, true, R"({"timeout":5000})"},
        {"u32 optional null", "test_delay", json{{"name", "n"}, {"timeout", nullptr}}, true, R"({"timeout":null})"},
        {"u32 too large", "test_delay", json{{"name", "n"}, {"timeout", 4294967296LL}}, false,
         arg_error("timeout", "test_delay", uj::arg_u32(json(4294967296LL)).error())},
        {"u64 largest", "copy_recent_logs", json{{"maxLines", 18446744073709551615ULL}}, true,
         R"({"maxLines":18446744073709551615})"},
        {"text list", "clear_browser_session", json{{"dataTypes", {"cookies", "cache"}}}, true,
         R"({"dataTypes":["cookies","cache"]})"},
        {"text list with a number", "clear_browser_session", json{{"dataTypes", {"cookies", 1}}}, false,
         arg_error("dataTypes", "clear_browser_session", uj::arg_string_list(json{"cookies", 1}).error())},
        {"boolean as number", "set_auto_launch", json{{"enabled", 1}}, false,
         arg_error("enabled", "set_auto_launch", uj::arg_bool(json(1)).error())},
        {"boolean", "set_auto_launch", json{{"enabled", true}}, true, R"({"enabled":true})"},
    };
    for (const auto& c : cases) {
        Answer a = call(d, c.cmd, c.payload);
        EXPECT_EQ(a.ok, c.ok) << c.label << ": " << a.text;
        EXPECT_EQ(a.text, c.text) << c.label;
        // Every call has to be answered exactly once, whether its arguments are accepted or not.
        EXPECT_EQ(a.count, 1) << c.label;
    }
}

TEST(DispatchArguments, RecordArgumentsUseTheirRegisteredReader) {
    // A record parameter names its type as text, here "Point", and the reader registered under
    // that name turns the JSON into the C++ type.
    std::vector<CommandSpec> table = {
        {"save_point", Mode::Task, {commands::param::record("point", "Point")}},
        {"save_raw", Mode::Task, {commands::param::record("raw", "Raw")}},
    };
    auto r = std::make_shared<CommandRegistry>(table);
    struct Point {
        int x = 0;
    };
    // The reader returns its error as text, and that text becomes the reason in the "invalid args"
    // message checked below.
    r->add_record_type<Point>("Point", [](const json& j) -> Result<Point, std::string> {
        // The order matters: contains comes before the lookup, because operator[] on a const json
        // object must not be used with a missing key.
        if (!j.is_object() || !j.contains("x") || !j["x"].is_number_integer())
            return fail(std::string("missing field `x`"));
        return Point{j["x"].get<int>()};
    });
    r->add("save_point", [](const Args& a) -> HandlerResult { return ordered_json(a.get<Point>("point").x); });
    // No reader is registered for "Raw". Asking for json itself hands the value over unconverted.
    r->add("save_raw", [](const Args& a) -> HandlerResult { return ordered_json(a.get<json>("raw")); });
    Dispatcher d = inline_dispatcher(r);

    EXPECT_EQ(call(d, "save_point", json{{"point", {{"x", 4}}}}).text, "4");
    // The object has y but no x, so the reader's own words appear after the key and the command
    // name.
    EXPECT_EQ(call(d, "save_point", json{{"point", {{"y", 4}}}}).text,
              json_text("invalid args `point` for command `save_point`: missing field `x`"));
    EXPECT_EQ(call(d, "save_raw", json{{"raw", {1, 2}}}).text, "[1,2]");
    // Null is refused for a required record, even though the json type could hold it.
    EXPECT_FALSE(call(d, "save_raw", json{{"raw", nullptr}}).ok);
}

// Covers the ways a handler can end: a rejection, an exception, a result that cannot be written,
// and an asynchronous command that responds twice or not at all.
TEST(Dispatch, HandlerFailuresAndResultsTravelAsTheyAre) {
    std::vector<CommandSpec> table = {
        {"fails_text", Mode::Task, {}}, {"fails_record", Mode::Task, {}}, {"throws", Mode::Task, {}},
        {"bad_utf8", Mode::Task, {}},   {"async_twice", Mode::Task, {}},  {"async_never", Mode::Task, {}},
        {"wrong_get", Mode::Task, {}},  {"no_state", Mode::Task, {}},
    };
    auto r = std::make_shared<CommandRegistry>(table);
    r->add("fails_text", [](const Args&) -> HandlerResult { return commands::reject("关闭连接失败: boom"); });
    // The time is fixed at 1234 so that the expected text can be built again below and compared
    // exactly.
    r->add("fails_record", [](const Args&) -> HandlerResult {
        return commands::reject(serialize_command_error_at(AppError::session_expired(), 1234));
    });
    r->add("throws", [](const Args&) -> HandlerResult { throw std::runtime_error("kaputt"); });
    // These bytes are not valid UTF-8, and nlohmann's dump throws on them by default. The failure
    // therefore comes after the handler has returned normally.
    r->add("bad_utf8", [](const Args&) -> HandlerResult { return ordered_json(std::string("\xff\xfe")); });
    // The first value has to win; the checks at the end expect the text 1 and a single reply.
    r->add_async("async_twice", [](Args, commands::Respond respond) {
        respond(ordered_json(1));
        respond(ordered_json(2));
    });
    // Drops its respond function without using it. The call must still get one failed answer, or
    // the caller would wait forever.
    r->add_async("async_never", [](Args, commands::Respond) {});
    // Asks for an argument the table row does not declare, a mistake in the handler and not in the
    // payload.
    r->add("wrong_get", [](const Args& a) -> HandlerResult { return ordered_json(a.get<std::string>("nothing")); });
    // The helper passes no state by default, so this handler asks for a state that the call does
    // not have.
    r->add("no_state", [](const Args& a) -> HandlerResult { return ordered_json(a.state().is_connected()); });
    Dispatcher d = inline_dispatcher(r);

    Answer text = call(d, "fails_text");
    EXPECT_FALSE(text.ok);
    // Parsed before comparing, so the check does not depend on how the non-ASCII characters are
    // escaped.
    EXPECT_EQ(json::parse(text.text), "关闭连接失败: boom");

    Answer record = call(d, "fails_record");
    EXPECT_FALSE(record.ok);
    // Parsing once takes off the outer string and leaves the error's JSON text. A client has to
    // parse a second time to reach its fields.
    EXPECT_EQ(json::parse(record.text), serialize_command_error_at(AppError::session_expired(), 1234))
        << "a CommandError travels as a JSON string holding its JSON text";

    // Whatever went wrong, the caller sees the same shape: a failed answer, given once, whose text
    // is a JSON string.
    for (const char* name : {"throws", "bad_utf8", "async_never", "wrong_get", "no_state"}) {
        Answer a = call(d, name);
        EXPECT_FALSE(a.ok) << name;
        EXPECT_TRUE(json::parse(a.text).is_string()) << name << ": " << a.text;
        EXPECT_EQ(a.count, 1) << name;
    }
    // The exception's own message has to survive in the answer; the text around it is left open.
    EXPECT_NE(call(d, "throws").text.find("kaputt"), std::string::npos);

    Answer twice = call(d, "async_twice");
    EXPECT_TRUE(twice.ok);
    EXPECT_EQ(twice.text, "1");
    // The dispatcher discards the second response before it reaches the reply function. Had it
    // passed through, the Collector would have counted 2.
    EXPECT_EQ(twice.count, 1);
}

// Each call sends its own index and expects it back, so an answer delivered to the wrong call
// shows up as a different number.
TEST(Dispatch, ConcurrentCallsAreAnsweredSeparately) {
    std::vector<CommandSpec> table = {{"echo", Mode::Task, {commands::param::text("v")}}};
    auto r = std::make_shared<CommandRegistry>(table);
    r->add("echo", [](const Args& a) -> HandlerResult { return ordered_json(a.get<std::string>("v")); });
    Dispatcher d(r);  // the shared runtime
    // Sized construction builds each element separately, so all 64 have their own promise. Filling
    // from one Collector would copy the shared pointers and make them share it.
    std::vector<Collector> collectors(64);
    // All calls are started before the first wait, which gives them the chance to overlap.
    for (std::size_t i = 0; i < collectors.size(); ++i) {
        Call c{"echo", json{{"v", std::to_string(i)}}, collectors[i].reply(), nullptr};
        ASSERT_TRUE(d.invoke_handler(c));
    }
    // Waiting in index order is fine even if the calls finish in another order, since each promise
    // keeps its answer until it is read.
    for (std::size_t i = 0; i < collectors.size(); ++i) {
        Answer a = collectors[i].wait();
        EXPECT_EQ(a.text, json_text(std::to_string(i)));
    }
}

// A command that waits on another host runs where its wait holds no local command's thread.
TEST(DispatchLanes, CommandsThatWaitOnOtherHostsRunOnTheNetworkLane) {
    // The first half reads the lanes set in the real registry and runs no command; the second half
    // checks that the dispatcher obeys a lane.
    auto registry = build_command_registry();
    const struct {
        std::string_view name;
        commands::Lane lane;
    } cases[] = {
        {"login", commands::Lane::Network},
        {"get_user_info", commands::Lane::Network},
        {"fetch_plans", commands::Lane::Network},
        {"save_order", commands::Lane::Network},
        {"start_user_refresh", commands::Lane::Network},
        {"fetch_and_save_subscription", commands::Lane::Network},
        {"init_oss_config", commands::Lane::Network},
        {"test_delay", commands::Lane::Network},
        {"get_real_ip", commands::Lane::Network},
        {"test_proxy_delay", commands::Lane::Network},
        {"get_settings", commands::Lane::Local},
        {"get_core_status", commands::Lane::Local},
        {"disable_system_proxy", commands::Lane::Local},
        {"stop_core", commands::Lane::Local},
        {"start_core", commands::Lane::Local},
        {"select_proxy", commands::Lane::Local},
    };
    for (const auto& c : cases) {
        // An unknown name gives a null pointer, so the test stops there before reading the lane.
        const auto* entry = registry->find(c.name);
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_EQ(entry->lane, c.lane) << c.name;
    }

    std::vector<CommandSpec> table = {{"local", Mode::Task, {}}, {"far", Mode::Task, {}}};
    auto r = std::make_shared<CommandRegistry>(table);
    r->add("local", [](const Args&) -> HandlerResult { return ordered_json("local"); });
    r->add("far", [](const Args&) -> HandlerResult { return ordered_json("far"); });
    // Moves one of the two commands. The other is left as registered and is expected to run on the
    // ordinary executor, so Local is the default.
    r->set_lane("far", commands::Lane::Network);
    // A misspelled name throws instead of being ignored, which would leave the command on the
    // wrong lane unnoticed.
    EXPECT_THROW(r->set_lane("missing", commands::Lane::Network), std::invalid_argument);
    // Both executors add their name here and run the task at once on the calling thread, so the
    // vector needs no lock and its order is the order of the calls.
    std::vector<std::string> ran_on;
    // The second argument takes local tasks and the third takes those on the network lane.
    Dispatcher d(
        r,
        [&](std::function<void()> task) {
            ran_on.push_back("tasks");
            task();
        },
        [&](std::function<void()> task) {
            ran_on.push_back("network");
            task();
        });
    for (const char* name : {"local", "far"}) {
        Collector collector;
        Call c{name, json::object(), collector.reply(), nullptr};
        ASSERT_TRUE(d.invoke_handler(c));
        EXPECT_EQ(collector.wait().text, json_text(name));
    }
    // One entry per call, in loop order: local went to the first executor and far to the second,
    // and neither task passed through both.
    EXPECT_EQ(ran_on, (std::vector<std::string>{"tasks", "network"}));
}

}  // namespace
}  // namespace tavrel
