// The page bridge: who may call, how calls reach the dispatcher and the shell's own commands, and
// the scripts that carry answers and events back into the page.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "commands/table.hpp"
#include "platform/url_opener.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/plugins.hpp"
#include "state/app_state.hpp"

namespace tavrel::shell {
namespace {

using commands::CommandRegistry;
using commands::Dispatcher;
using commands::Mode;
using headless::HeadlessShell;
using nlohmann::json;
using nlohmann::ordered_json;

// A caller that passes every check. The tests copy it and spoil a field at a time, so a refusal
// can be traced to that field.
SenderFacts main_top() { return SenderFacts{true, true, std::string(kAppOrigin), "tavrel://app/index.html"}; }

// Fixes both the verdicts and their order. A remote sub-frame has a wrong frame and a wrong origin
// and is reported as SubFrame; with no facts at all the view is named first. The origin must match
// in two places, the frame's own origin and the address of the view, and as a whole: a host called
// app2 does not pass for app.
TEST(BridgeSender, OnlyTheMainViewsTopFrameOnTheAppOriginMayCall) {
    struct Case {
        const char* what;
        SenderFacts facts;
        SenderVerdict expected;
    };
    const std::vector<Case> cases = {
        {"main view, top frame, app origin", main_top(), SenderVerdict::Accept},
        {"a second view", {false, true, "tavrel://app", "tavrel://app/index.html"}, SenderVerdict::NotMainView},
        {"a sub-frame on the app origin",
         {true, false, "tavrel://app", "tavrel://app/index.html"},
         SenderVerdict::SubFrame},
        {"a remote sub-frame", {true, false, "https://evil.example", "tavrel://app/"}, SenderVerdict::SubFrame},
        {"a remote top frame",
         {true, true, "https://evil.example", "https://evil.example/"},
         SenderVerdict::ForeignOrigin},
        {"origin spoofed against the view",
         {true, true, "tavrel://app", "https://evil.example/"},
         SenderVerdict::ForeignOrigin},
        {"opaque origin", {true, true, "null", "tavrel://app/"}, SenderVerdict::ForeignOrigin},
        {"another host of the scheme", {true, true, "tavrel://app2", "tavrel://app2/"}, SenderVerdict::ForeignOrigin},
        {"no facts at all", {}, SenderVerdict::NotMainView},
    };
    for (const auto& c : cases) EXPECT_EQ(check_sender(c.facts, kAppOrigin), c.expected) << c.what;
}

// The origin is scheme, host and port in lower case. For the row with user info, the user and
// password are dropped, the host is lowered and port 8443 is kept. Path, query and fragment never
// count.
TEST(BridgeSender, UrlOrigin) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tavrel://app/index.html", "tavrel://app"},
        {"TAVREL://APP/x?y#z", "tavrel://app"},
        {"https://user:pw@Example.com:8443/p", "https://example.com:8443"},
        {"tavrel://app", "tavrel://app"},
        {"about:blank", ""},
        {"data:text/html,hi", ""},
        {"/relative", ""},
        {"https:///nohost", ""},
        {"", ""},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

// Pins the exact script text. Each script first tests that the page's object exists, so one that
// runs before the page has set it up does nothing instead of throwing.
TEST(BridgeScripts, AnswersAndEventsAreScriptSafe) {
    EXPECT_EQ(resolve_script(7, true, R"("0.1.6")"),
              R"(window.__TAVREL_IPC__&&window.__TAVREL_IPC__.resolve(7,true,"0.1.6");)");
    // A failed call carries its JSON in the same place as a result; the second argument tells the
    // page which of the two it got.
    EXPECT_EQ(resolve_script(8, false, R"({"code":"E3003"})"),
              R"(window.__TAVREL_IPC__&&window.__TAVREL_IPC__.resolve(8,false,{"code":"E3003"});)");
    // A reply that is not JSON is never run as script.
    EXPECT_EQ(resolve_script(9, true, "0);alert(1"),
              R"(window.__TAVREL_IPC__&&window.__TAVREL_IPC__.resolve(9,false,"invalid reply");)");
    // The two line separators that end a line in older engines are escaped.
    EXPECT_EQ(resolve_script(1, true,
                             "\"a\xE2\x80\xA8"
                             "b\xE2\x80\xA9\""),
              R"(window.__TAVREL_IPC__&&window.__TAVREL_IPC__.resolve(1,true,"a\u2028b\u2029");)");

    ordered_json payload;
    payload["visible"] = false;
    // The event name is written as a JSON string and the payload as its JSON text, so the page
    // receives a value and has nothing to parse.
    EXPECT_EQ(emit_script("window-visibility", payload),
              R"(window.__TAVREL_IPC__&&window.__TAVREL_IPC__.emit("window-visibility",{"visible":false});)");
    // The quote inside the name is escaped, so it cannot end the string early. The lone 0xFF byte
    // becomes the replacement character; by default the JSON library throws when asked to dump
    // text that is not UTF-8.
    EXPECT_EQ(emit_script("x\"</script>", ordered_json("\xff")),
              R"(window.__TAVREL_IPC__&&window.__TAVREL_IPC__.emit("x\"</script>","�");)");
}

// A plugin command is the prefix, a group, a bar and a command. The prefix is matched by case, and
// both the group and the command must have at least one character.
TEST(BridgePlugins, CommandNamesAndRegistrationOrder) {
    PluginCommand pc;
    // `pc` is an out parameter: its fields are read only after a parse that returned true.
    ASSERT_TRUE(parse_plugin_command("plugin:window|start_dragging", pc));
    EXPECT_EQ(pc.group, "window");
    EXPECT_EQ(pc.command, "start_dragging");
    for (const char* bad :
         {"get_version", "plugin:", "plugin:window", "plugin:|close", "plugin:window|", "Plugin:a|b"}) {
        EXPECT_FALSE(parse_plugin_command(bad, pc)) << bad;
    }

    PluginRegistry registry;
    // The names are out of alphabetical order on purpose of the check below: a registry that
    // sorted them would give a different list.
    for (const char* name : {"opener", "notification", "shell", "os", "vpn"}) registry.add({name, {}});
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"opener", "notification", "shell", "os", "vpn"}));
    // A second plugin under a taken name throws, so it can neither replace the first one nor be
    // ignored unnoticed.
    EXPECT_THROW(registry.add({"os", {}}), std::invalid_argument);
    EXPECT_EQ(registry.find("nope"), nullptr);
}

// A bridge over a small command table whose tasks run on the calling thread.
class Bridge : public ::testing::Test {
protected:
    // Builds the path a page call takes: bridge, then dispatcher or plugin, then handler, and back
    // through the script sink. The body runs after all members are initialised, so the handlers
    // may capture `this` although those members are declared further down.
    Bridge() {
        // The specs come first and the handlers are attached to them by name. The parameter list
        // of echo is what lets a call without "value" be refused before its handler runs.
        auto registry = std::make_shared<CommandRegistry>(std::vector<commands::CommandSpec>{
            {"get_version", Mode::Inline, {}},
            {"echo", Mode::Task, {commands::param::text("value")}},
        });
        registry->add_inline("get_version", [] { return ordered_json("0.1.6"); });
        registry->add("echo", [this](const commands::Args& args) -> commands::HandlerResult {
            // Counts the calls that really reach the handler. No lock is needed, since tasks run
            // on the thread of the test.
            ++echo_calls_;
            return ordered_json(args.get<std::string>("value"));
        });
        // Runs each task at once instead of queuing it, so the answer is already in scripts_ when
        // handle returns and the tests need not wait.
        dispatcher_ = std::make_shared<Dispatcher>(registry, [](std::function<void()> f) { f(); });

        auto plugins = std::make_shared<PluginRegistry>();
        // The handler gets the command without prefix and group. Returning false means "not mine"
        // and leaves the answer to the bridge; returning true promises that the call has been
        // replied to.
        plugins->add({"vpn", [](std::string_view command, commands::Call& call) {
                          if (command != "getPlatformInfo") return false;
                          call.reply(true, R"({"platform":"linux"})");
                          return true;
                      }});
        shell_->add_window("main");
        // The last argument is the sink that would normally run a script in the page. Here it
        // stores the text, so a test can read the answers in the order they were sent.
        bridge_ = std::make_unique<PageBridge>(shell_, dispatcher_, state::make_app_state(), plugins, opener_,
                                               [this](std::string s) {
                                                   std::lock_guard lock(mutex_);
                                                   scripts_.push_back(std::move(s));
                                               });
    }

    // Passes on what handle returns: whether the message was taken as a call. It says nothing
    // about the command's success, as a failed command also returns true.
    bool send(const SenderFacts& facts, const json& message) { return bridge_->handle(facts, message); }
    // Sends a well-formed message from the accepted sender, so tests of commands do not depend on
    // the sender check.
    bool call(std::int64_t id, const std::string& cmd, json args = json::object()) {
        return send(main_top(), json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}, {"top", true}});
    }
    // Returns a copy made under the lock, which later answers cannot change.
    std::vector<std::string> scripts() {
        std::lock_guard lock(mutex_);
        return scripts_;
    }
    // Expected answers come from the same function the bridge uses. These tests therefore check
    // ids, routing and values, while the exact script text is pinned by the BridgeScripts test.
    static std::string answer(std::int64_t id, bool ok, const std::string& json_text) {
        return resolve_script(id, ok, json_text);
    }

    std::shared_ptr<HeadlessShell> shell_ = std::make_shared<HeadlessShell>();
    std::shared_ptr<platform::RecordingUrlOpener> opener_ = std::make_shared<platform::RecordingUrlOpener>();
    std::shared_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<PageBridge> bridge_;
    int echo_calls_ = 0;
    std::mutex mutex_;
    std::vector<std::string> scripts_;
};

// Four ways through the dispatcher: an inline command, a task, a task with a missing argument and
// an unknown name. Each gets exactly one answer with its own id, failures included, so no call in
// the page is left pending.
TEST_F(Bridge, CommandsReachTheDispatcherAndAnswerByTheirId) {
    EXPECT_TRUE(call(1, "get_version"));
    EXPECT_TRUE(call(2, "echo", {{"value", "hi"}}));
    EXPECT_TRUE(call(3, "echo", json::object()));
    EXPECT_TRUE(call(4, "no_such_command"));
    const auto s = scripts();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0], answer(1, true, R"("0.1.6")"));
    EXPECT_EQ(s[1], answer(2, true, R"("hi")"));
    EXPECT_EQ(s[2], answer(3, false,
                           R"("invalid args `value` for command `echo`: command echo missing required key value")"));
    EXPECT_EQ(s[3], answer(4, false, R"("Command no_such_command not found")"));
    // One and not two: the call without "value" is refused while its arguments are checked.
    EXPECT_EQ(echo_calls_, 1);
}

TEST_F(Bridge, RefusedSendersReachNothingAndGetNoAnswer) {
    // Valid in every other respect, so the sender is the sole reason for a refusal.
    const json message = {{"id", 1}, {"cmd", "echo"}, {"args", {{"value", "x"}}}};
    SenderFacts second_view = main_top();
    second_view.from_main_view = false;
    SenderFacts sub_frame = main_top();
    sub_frame.from_top_frame = false;
    // Copied from the sub-frame, so two facts are wrong at once. The page below differs: its frame
    // still claims the app's origin and only the address of the view gives it away.
    SenderFacts remote_frame = sub_frame;
    remote_frame.frame_origin = "https://evil.example";
    SenderFacts remote_page = main_top();
    remote_page.view_uri = "https://evil.example/";

    for (const auto& facts : {second_view, sub_frame, remote_frame, remote_page}) {
        EXPECT_FALSE(send(facts, message));
        // Shell commands are refused the same way.
        EXPECT_FALSE(send(facts, json{{"id", 2}, {"cmd", "plugin:window|close"}}));
    }
    // Eight messages were sent, four senders with two each. None ran a handler, none was answered
    // and none touched the window.
    EXPECT_EQ(echo_calls_, 0);
    EXPECT_TRUE(scripts().empty());
    EXPECT_TRUE(shell_->window("main")->operations.empty());
}

TEST_F(Bridge, MalformedMessages) {
    // Without a usable id there is nobody to answer.
    for (const json& m :
         {json(nullptr), json("text"), json{{"cmd", "get_version"}}, json{{"id", "1"}, {"cmd", "get_version"}},
          json{{"id", -1}, {"cmd", "get_version"}}, json{{"id", 9007199254740992LL}, {"cmd", "get_version"}},
          json{{"id", 1.5}, {"cmd", "get_version"}}}) {
        // The unusable ids are a string, a negative number, a fraction and 9007199254740992. The
        // last is 2 to the power of 53, where a JavaScript number stops telling neighbouring
        // integers apart, so an answer could go to the wrong call.
        EXPECT_FALSE(send(main_top(), m)) << m.dump();
    }
    EXPECT_TRUE(scripts().empty());
    // With an id but no command name, the call is rejected.
    EXPECT_TRUE(send(main_top(), json{{"id", 5}, {"cmd", 42}}));
    EXPECT_EQ(scripts(), (std::vector<std::string>{answer(5, false, R"("invalid message: no command name")")}));
}

TEST_F(Bridge, WindowCommandsActOnTheMainWindow) {
    // Recorded as "hide" below, not as "close", and it is the one command of the four that also
    // emits an event.
    EXPECT_TRUE(call(1, "plugin:window|close"));
    EXPECT_TRUE(call(2, "plugin:window|minimize"));
    EXPECT_TRUE(call(3, "plugin:window|start_dragging"));
    EXPECT_TRUE(call(4, "plugin:window|painted"));
    const auto main = shell_->window("main");
    // Closing from the page is a close request like any other: the main window hides to the tray.
    EXPECT_EQ(main->operations, (std::vector<std::string>{"hide", "minimize", "start_dragging", "painted"}));
    ASSERT_EQ(shell_->emitted().size(), 1u);
    EXPECT_EQ(shell_->emitted()[0].event, "window-visibility");
    EXPECT_EQ(shell_->emitted()[0].payload.dump(), R"({"visible":false})");
    EXPECT_EQ(scripts(), (std::vector<std::string>{answer(1, true, "null"), answer(2, true, "null"),
                                                   answer(3, true, "null"), answer(4, true, "null")}));
    // Hiding the window must not end the app, so no exit code may be set.
    EXPECT_FALSE(shell_->exit_code().has_value());
}

// Each listen is answered with a fresh number, 1 and then 2, whatever the event is called; the
// page passes that number back as eventId to unlisten.
TEST_F(Bridge, EventRegistrationAndOtherPluginCommands) {
    EXPECT_TRUE(call(1, "plugin:event|listen",
                     {{"event", "window-visibility"}, {"target", {{"kind", "Any"}}}, {"handler", 3}}));
    EXPECT_TRUE(call(2, "plugin:event|listen", {{"event", "traffic-update"}}));
    EXPECT_TRUE(call(3, "plugin:event|unlisten", {{"event", "traffic-update"}, {"eventId", 2}}));
    EXPECT_TRUE(call(4, "plugin:vpn|getPlatformInfo"));
    EXPECT_TRUE(call(5, "plugin:vpn|startVpn"));
    EXPECT_TRUE(call(6, "plugin:shell|spawn", {{"program", "sh"}}));
    // Answers 5 and 6 read alike for different reasons. The vpn plugin is there but its handler
    // returned false, while no plugin named shell was registered in this fixture.
    EXPECT_EQ(scripts(), (std::vector<std::string>{
                             answer(1, true, "1"),
                             answer(2, true, "2"),
                             answer(3, true, "null"),
                             answer(4, true, R"({"platform":"linux"})"),
                             answer(5, false, R"("Command plugin:vpn|startVpn not found")"),
                             answer(6, false, R"("Command plugin:shell|spawn not found")"),
                         }));
}

// The scheme decides first: web, mail and telephone addresses pass, while files and scripts do
// not. A web address also needs a host and may hold no space, and a leading dash is refused
// because the scheme must stand at the very start.
TEST_F(Bridge, TheOpenerOpensOnlyItsScope) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.com/pay?x=1", true},
        {"http://example.com", true},
        {"mailto:a@b.c", true},
        {"tel:+100", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"-https://x", false},
        {"https://exa mple.com", false},
        {"https://", false},
    };
    std::int64_t id = 1;
    std::vector<std::string> expected_opened;
    for (const auto& [url, allowed] : cases) {
        call(id, "plugin:opener|open_url", {{"url", url}});
        // The refusal quotes the address, so the text is dumped as JSON to get the same quoting
        // and escaping as the bridge's answer.
        const std::string expected =
            allowed ? answer(id, true, "null") : answer(id, false, json("Not allowed to open url " + url).dump());
        EXPECT_EQ(scripts().back(), expected) << url;
        if (allowed) expected_opened.push_back(url);
        ++id;
    }
    call(id, "plugin:opener|open_url", json::object());
    EXPECT_EQ(
        scripts().back(),
        answer(id, false,
               json("invalid args `url` for command `open_url`: command open_url missing required key url").dump()));
    // Compares the whole list, so a refused address that was opened anyway fails here even if the
    // page was told otherwise.
    EXPECT_EQ(opener_->opened(), expected_opened);
}

// Narrower than the opener's scope: the mail address that the opener accepts is refused here. A
// web address needs both slashes, a host right after them and no white space or line break
// anywhere.
TEST(WebAddress, OnlyAbsoluteHttpAndHttps) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://example.com", true},
        {"HTTP://example.com/a b", false},
        {"http://example.com/a", true},
        {"https:/example.com", false},
        {"https:///x", false},
        {"ftp://example.com", false},
        {"mailto:a@b.c", false},
        {"https://ex\nample.com", false},
        {"", false},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(platform::is_web_address(url), expected) << url;
}

}  // namespace
}  // namespace tavrel::shell
