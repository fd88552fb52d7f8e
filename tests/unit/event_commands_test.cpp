// The event commands as the page calls them, through the dispatcher: the page's log lines and the
// switches that start and stop the emitters, each as a table of calls and what they leave behind
// (answers, "log-message" events, emitters running, log lines).
#include <array>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core_test_support.hpp"
#include "events/notification.hpp"
#include "events/status.hpp"
#include "events/traffic.hpp"
#include "lib.hpp"
#include "shell/headless/headless_shell.hpp"
#include "state/app_state.hpp"
#include "support/command_call.hpp"

namespace tavrel::commands {
namespace {

using nlohmann::json;
using shell::headless::HeadlessShell;
using testing_support::DeadPort;
using testing_support::LogCapture;

// Each test sends commands by name through dispatcher_ against state_, then looks at what they
// left: events recorded by shell_, the running flags of the emitters, and captured log lines.
// State carries over from call to call within a test, so the rows of the tables below are steps of
// one sequence and cannot be reordered freely. Each test gets a fresh fixture.
class EventCommands : public ::testing::Test {
protected:
    // Both loops get their address before any test can start them, so a later start command
    // already finds the dead port configured.
    void SetUp() override {
        state_->set_app_handle(shell::AppHandle(shell_));
        // The emitters' loops ask a controller nobody listens on.
        const std::string dead = "http://127.0.0.1:" + std::to_string(dead_.port());
        call("configure_traffic_events", {{"apiBaseUrl", dead}});
        call("configure_status_events", {{"apiBaseUrl", dead}});
    }
    // Several tests end with emitters still on; the last row of the status test leaves all three
    // running. They are stopped here, while the fixture's members still exist.
    void TearDown() override { call("stop_all_events"); }

    // The answer as JSON text, "!" in front when rejected.
    std::string call(const std::string& name, json args = json::object()) {
        return tavrel::testing::call_and_wait(dispatcher_, name, state_, std::move(args));
    }
    // Picks the log lines out of everything the shell has recorded, so events of other names do
    // not disturb the counts. The list covers the whole test so far, which is why callers compare
    // sizes before and after a call.
    std::vector<nlohmann::ordered_json> log_events() const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : shell_->emitted()) {
            if (e.event == "log-message") out.push_back(e.payload);
        }
        return out;
    }
    // Whether each emitter runs: traffic, status, notifications.
    std::array<bool, 3> running() const {
        return {state_->traffic_events().running(), state_->status_events().running(), state_->notifications().on()};
    }
    // Counts lines whose whole message is equal to the given text; a longer line that merely
    // contains it does not count. The result is a running total, so the tables give totals up to
    // each row and not increments.
    std::size_t log_count(const LogCapture& log, std::string_view message) const {
        std::size_t n = 0;
        for (const auto& line : log.lines()) n += line.message == message ? 1 : 0;
        return n;
    }

    // Members are destroyed in reverse order: the dispatcher goes first, then the fixture's hold
    // on the state and the shell, and the dead port last.
    DeadPort dead_;
    std::shared_ptr<HeadlessShell> shell_ = std::make_shared<HeadlessShell>();
    std::shared_ptr<state::AppState> state_ = state::make_app_state();
    Dispatcher dispatcher_{build_command_registry()};
};

TEST_F(EventCommands, EmitLogSendsThePagesLineOnlyWhileNotificationsAreOn) {
    struct Row {
        const char* before;  // a switch command first, or nullptr
        json args;
        // Compared as a prefix. The rejected rows therefore leave out the closing quote and
        // whatever reason follows the command name.
        std::string answer;
        json event;  // {"level", "message"} of the one event sent, or null for none
    };
    // A row with nullptr inherits the switch from the rows above: the start in the second row
    // stays in force until stop_notification_events. The levels show the mapping: case is ignored,
    // "WARNING" becomes "warn", and the unknown "trace" and the empty level both fall back to
    // "info". An empty message is still sent, but a missing one is rejected.
    const std::vector<Row> rows = {
        {nullptr, {{"level", "info"}, {"message", "before any start"}}, "null", nullptr},
        {"start_notification_events",
         {{"level", "WARNING"}, {"message", "disk"}},
         "null",
         {{"level", "warn"}, {"message", "disk"}}},
        {nullptr,
         {{"level", "Error"}, {"message", "x \"y\" 中"}},
         "null",
         {{"level", "error"}, {"message", "x \"y\" 中"}}},
        {nullptr, {{"level", "DEBUG"}, {"message", ""}}, "null", {{"level", "debug"}, {"message", ""}}},
        {nullptr, {{"level", "trace"}, {"message", "t"}}, "null", {{"level", "info"}, {"message", "t"}}},
        {nullptr, {{"level", ""}, {"message", "u"}}, "null", {{"level", "info"}, {"message", "u"}}},
        {nullptr, {{"level", "info"}}, "!\"invalid args `message` for command `emit_log`", nullptr},
        {nullptr, {{"level", 3}, {"message", "m"}}, "!\"invalid args `level` for command `emit_log`", nullptr},
        {"stop_notification_events", {{"level", "info"}, {"message", "after the stop"}}, "null", nullptr},
        {"start_all_events",
         {{"level", "info"}, {"message", "all on"}},
         "null",
         {{"level", "info"}, {"message", "all on"}}},
        {"stop_all_events", {{"level", "error"}, {"message", "all off"}}, "null", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.dump());
        if (row.before != nullptr) ASSERT_EQ(call(row.before), "null");
        // Taken after the switch command, so the difference measured below belongs to emit_log
        // alone.
        const std::size_t before = log_events().size();
        const std::string answer = call("emit_log", row.args);
        EXPECT_EQ(answer.substr(0, row.answer.size()), row.answer) << answer;
        const auto sent = log_events();
        // While notifications are off the command still answers "null"; only the unchanged event
        // count shows that nothing was sent. Rejected calls must leave the count unchanged too.
        if (row.event.is_null()) {
            EXPECT_EQ(sent.size(), before);
            continue;
        }
        // Has to be fatal, because back() on an empty list is undefined and an older event would
        // be compared by mistake.
        ASSERT_EQ(sent.size(), before + 1);
        // The stored payload is an ordered_json, so this converts it into a temporary json that
        // lives as long as e. Plain json iterates its keys sorted by name, which is the order the
        // key list below uses.
        const json& e = sent.back();
        EXPECT_EQ(e["level"], row.event["level"]);
        EXPECT_EQ(e["message"], row.event["message"]);
        EXPECT_TRUE(e["timestamp"].is_number_integer());
        EXPECT_EQ(
            std::vector<std::string>({"level", "message", "timestamp"}),
            std::vector<std::string>({e.begin().key(), std::next(e.begin()).key(), std::next(e.begin(), 2).key()}));
    }
}

TEST_F(EventCommands, StartNotificationEventsSwitchesOnOnceAndWarnsAfter) {
    LogCapture log;
    struct Row {
        const char* command;
        std::array<bool, 3> running;
        std::size_t started;  // "Notification event emitter started" lines so far
        std::size_t warned;   // "Notification emitter already running" lines so far
    };
    // A second start leaves the emitter on and adds a warning instead of another "started" line.
    // After a stop, the next start counts as a real one again: started goes from 1 to 2 while
    // warned stays at 1.
    const std::vector<Row> rows = {
        {"start_notification_events", {false, false, true}, 1, 0},
        {"start_notification_events", {false, false, true}, 1, 1},
        {"stop_notification_events", {false, false, false}, 1, 1},
        {"start_notification_events", {false, false, true}, 2, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(call(row.command), "null");
        EXPECT_EQ(running(), row.running);
        EXPECT_EQ(log_count(log, "Notification event emitter started"), row.started);
        EXPECT_EQ(log_count(log, "Notification emitter already running"), row.warned);
    }
}

TEST_F(EventCommands, StopNotificationEventsIsQuietWhenOffAndStopsOnlyTheLogLines) {
    LogCapture log;
    struct Row {
        const char* command;
        std::array<bool, 3> running;
        std::size_t stopped;  // "Notification event emitter stopped" lines so far
    };
    // Only a stop that really switches something off writes a line, so the total goes 0, 0, 1, 1.
    // Traffic and status keep running through both later stops.
    const std::vector<Row> rows = {
        {"stop_notification_events", {false, false, false}, 0},  // never on: nothing, no line
        {"start_all_events", {true, true, true}, 0},
        {"stop_notification_events", {true, true, false}, 1},
        {"stop_notification_events", {true, true, false}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(call(row.command), "null");
        EXPECT_EQ(running(), row.running);
        EXPECT_EQ(log_count(log, "Notification event emitter stopped"), row.stopped);
    }
    EXPECT_EQ(call("emit_log", {{"level", "info"}, {"message", "m"}}), "null");
    // The list reaches back to the start of the test, so this also shows that the switch commands
    // send no "log-message" event of their own.
    EXPECT_TRUE(log_events().empty());
}

TEST_F(EventCommands, StartAllEventsStartsEachEmitterAndWarnsOnlyForThoseAlreadyOn) {
    LogCapture log;
    struct Row {
        const char* command;
        std::array<bool, 3> running;
        std::array<std::size_t, 3> warnings;  // traffic, status, notification "already running" so far
    };
    // With traffic already on, the first start_all_events warns once for traffic and still starts
    // the other two. Repeating it adds one warning for each, giving {2, 1, 1}. After
    // stop_all_events a new start adds none, so the totals stay put.
    const std::vector<Row> rows = {
        {"start_traffic_events", {true, false, false}, {0, 0, 0}},
        {"start_all_events", {true, true, true}, {1, 0, 0}},
        {"start_all_events", {true, true, true}, {2, 1, 1}},
        {"stop_all_events", {false, false, false}, {2, 1, 1}},
        {"start_all_events", {true, true, true}, {2, 1, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(call(row.command), "null");
        EXPECT_EQ(running(), row.running);
        const std::array<std::size_t, 3> warnings = {log_count(log, "Traffic emitter already running"),
                                                     log_count(log, "Status emitter already running"),
                                                     log_count(log, "Notification emitter already running")};
        EXPECT_EQ(warnings, row.warnings);
    }
}

TEST_F(EventCommands, StopStatusEventsStopsOnlyTheStatusEmitter) {
    struct Row {
        const char* command;
        std::array<bool, 3> running;
        std::string status_answer;  // get_status_events_status afterwards
    };
    // The last row starts status again after two stops, proving that a stopped emitter can be
    // restarted while the others run on undisturbed.
    const std::vector<Row> rows = {
        {"stop_status_events", {false, false, false}, "false"},  // never started: nothing to stop
        {"start_all_events", {true, true, true}, "true"},       {"stop_status_events", {true, false, true}, "false"},
        {"stop_status_events", {true, false, true}, "false"},   {"start_status_events", {true, true, true}, "true"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(call(row.command), "null");
        EXPECT_EQ(running(), row.running);
        // What the page is told must agree with the middle flag of running(), in each row.
        EXPECT_EQ(call("get_status_events_status"), row.status_answer);
    }
}

}  // namespace
}  // namespace tavrel::commands
