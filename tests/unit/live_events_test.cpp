// The live events: traffic speeds from the totals' growth over the time that passed (on a manual
// clock), the status and connection-change transitions, one loop per emitter with a floor under
// its interval, emitters that follow the running core's controller, and the page's log lines.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/manager.hpp"
#include "core_test_support.hpp"
#include "events/notification.hpp"
#include "events/status.hpp"
#include "events/traffic.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/eventually.hpp"

namespace tavrel::events {
namespace {

using namespace std::chrono_literals;
using shell::headless::EmittedEvent;
using shell::headless::HeadlessShell;
using testing_support::DeadPort;
using testing_support::FakeController;
using testing_support::SeenRequest;
using Reply = FakeController::Reply;

// Joins a headless shell to the handle cell that the emitters receive. What they emit is recorded
// by the shell and read back through events(), so the tests check what a page would be sent
// without opening a window.
class LiveEventsTest : public ::testing::Test {
protected:
    void SetUp() override { handle_->set(shell::AppHandle(shell_)); }
    // Returns copies in the order of emission. The result is a snapshot: later emissions do not
    // change it, so a test can compare a new count with an earlier one.
    std::vector<EmittedEvent> events(const std::string& name) const {
        std::vector<EmittedEvent> out;
        for (auto& e : shell_->emitted()) {
            if (e.event == name) out.push_back(e);
        }
        return out;
    }
    std::shared_ptr<HeadlessShell> shell_ = std::make_shared<HeadlessShell>();
    // The application handle cell a context would hand down.
    const std::shared_ptr<shell::AppHandleCell> handle_ = std::make_shared<shell::AppHandleCell>();
    // The running core's controller, as the application context hands it to its emitters.
    core::CoreManager core_;
    // The client is looked up on each call, so an emitter holding this source sees a later
    // update_api_client. It captures the fixture, which outlives the emitters local to a test
    // body.
    ClientSource core_client_ = [this] { return core_.current_api_client(); };
};

TEST(TrafficSpeed, GrowthOverElapsedTimeTruncatedAndNeverNegative) {
    utils::ManualClock clock;
    TrafficSample s;
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(advance_sample(s, clock.steady_now(), 5000, 9000), (P{0, 0})) << "the first sample has no speed";
    clock.advance(500ms);
    // Growth of 1000 over half a second gives 2000 per second; the unchanged download total gives
    // 0.
    EXPECT_EQ(advance_sample(s, clock.steady_now(), 6000, 9000), (P{2000, 0}));
    clock.advance(300ms);
    // 1000 over 0.3 s is 3333.33, and the fraction is cut off.
    EXPECT_EQ(advance_sample(s, clock.steady_now(), 7000, 10000), (P{3333, 3333}));
    // No elapsed time must not lead to a division by zero. The totals are still taken over: the
    // next step measures download from 11000, giving 1000 and not 2000.
    EXPECT_EQ(advance_sample(s, clock.steady_now(), 8000, 11000), (P{0, 0})) << "no time passed";
    clock.advance(1s);
    // Upload falls from 8000 to 100. The totals are unsigned, so a plain subtraction would wrap to
    // a huge speed; 0 is reported and 100 becomes the new base.
    EXPECT_EQ(advance_sample(s, clock.steady_now(), 100, 12000), (P{0, 1000})) << "a restarted core counts afresh";
    clock.advance(60s);
    // Upload grows by 6000 over 60 s, which makes 100 per second.
    EXPECT_EQ(advance_sample(s, clock.steady_now(), 6100, 12000), (P{100, 0})) << "the average over a minute";
    EXPECT_EQ(s.upload_total, 6100u);
}

TEST_F(LiveEventsTest, TrafficCyclesEmitMeasuredSpeedsOrZerosAndKeepTheSampleOnFailure) {
    std::atomic<std::uint64_t> down{1000};
    std::atomic<bool> up{true};
    FakeController controller([&](const SeenRequest&) {
        if (!up) return Reply{500, "down"};
        return Reply{200,
                     R"({"downloadTotal":)" + std::to_string(down.load()) + R"(,"uploadTotal":0,"connections":null})"};
    });
    utils::ManualClock clock;
    // No client source is needed here, because poll() is handed its client directly.
    TrafficEmitter emitter(handle_, {}, clock);
    const auto client = core::CoreApiClient::create(controller.url(), std::nullopt);
    emitter.poll(client);
    clock.advance(500ms);
    down = 2000;
    emitter.poll(client);
    up = false;
    clock.advance(500ms);
    emitter.poll(client);
    up = true;
    clock.advance(500ms);
    down = 3000;
    emitter.poll(client);
    const auto sent = events("traffic-update");
    ASSERT_EQ(sent.size(), 4u);
    // The total went from 1000 to 2000 in 500 ms.
    EXPECT_EQ(sent[1].payload["download_speed"], 2000);
    EXPECT_EQ(sent[1].payload["download_total"], 2000);
    EXPECT_EQ(sent[2].payload["download_total"], 0) << "a failed cycle sends zeros";
    EXPECT_EQ(sent[2].payload["download_speed"], 0);
    // Growth from 2000 to 3000 is spread over both 500 ms steps, so 1000 per second. Had the
    // failed cycle moved the sample's time, the result would be 2000; had it stored its zeros as
    // well, 6000.
    EXPECT_EQ(sent[3].payload["download_speed"], 1000) << "measured since the last successful sample";
    // The timestamp is in milliseconds from the injected clock, which stands still between steps,
    // so an exact comparison holds.
    EXPECT_EQ(sent[3].payload["timestamp"],
              std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count());
}

TEST_F(LiveEventsTest, AnIdleConnectionGoesQuietAfterAFullWindowAndWakesOnAnyChange) {
    std::atomic<std::uint64_t> down{1000};
    FakeController controller([&](const SeenRequest&) {
        return Reply{200,
                     R"({"downloadTotal":)" + std::to_string(down.load()) + R"(,"uploadTotal":0,"connections":null})"};
    });
    utils::ManualClock clock;
    TrafficEmitter emitter(handle_, {}, clock);
    const auto client = core::CoreApiClient::create(controller.url(), std::nullopt);
    // Each cycle moves the clock before polling, so successive samples lie exactly 500 ms apart.
    auto cycles = [&](int n) {
        for (int i = 0; i < n; ++i) {
            clock.advance(500ms);
            emitter.poll(client);
        }
    };
    // The first sample, then idle repeats of it up to the window, then nothing.
    cycles(1 + kTrafficQuietRepeats + 30);
    EXPECT_EQ(events("traffic-update").size(), 1u + kTrafficQuietRepeats);

    down = 5000;  // traffic: its speed, then the zero speed after it, then idle repeats again
    cycles(2 + kTrafficQuietRepeats + 10);
    auto sent = events("traffic-update");
    ASSERT_EQ(sent.size(), 1u + kTrafficQuietRepeats + 2 + kTrafficQuietRepeats);
    // Growth of 4000 over 500 ms gives 8000. This also shows that silent cycles keep refreshing
    // the sample: measured from the last event sent, the time would be longer and the speed lower.
    EXPECT_EQ(sent[1 + kTrafficQuietRepeats].payload["download_speed"], 8000);
    EXPECT_EQ(sent[2 + kTrafficQuietRepeats].payload["download_speed"], 0);

    // A new listener gets the next cycle even though nothing changed.
    emitter.forget_sent();
    cycles(1);
    EXPECT_EQ(events("traffic-update").size(), sent.size() + 1);
}

TEST_F(LiveEventsTest, EmittersFollowTheRunningCoresControllerAndSecret) {
    FakeController controller([](const SeenRequest& r) {
        // Replies other than 401 need the exact bearer secret, so a successful sample proves that
        // the emitter passed on the core's secret.
        if (r.authorization != "Bearer installed") return Reply{401, R"({"message":"Unauthorized"})"};
        if (r.target == "/version") return Reply{200, R"({"version":"v"})"};
        return Reply{200, R"({"downloadTotal":5,"uploadTotal":7,"connections":null})"};
    });
    core_.update_api_client(controller.url(), std::string("installed"));
    TrafficEmitter traffic(handle_, core_client_);
    auto once = traffic.emit_once();
    ASSERT_TRUE(once.ok()) << once.error();
    EXPECT_EQ(once->upload_total, 7u);

    // A configured address wins, with the configured secret.
    traffic.set_config({controller.url() + "/", std::string("wrong"), 500});
    auto refused = traffic.emit_once();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("Failed to get traffic data: ")) << refused.error();

    DeadPort dead;
    core_.update_api_client("http://127.0.0.1:" + std::to_string(dead.port()), std::nullopt);
    // A new emitter has no configured address and so falls back to the core's client, which now
    // points at a dead port.
    TrafficEmitter unreachable(handle_, core_client_);
    EXPECT_FALSE(unreachable.emit_once().ok());
    // The single event is from the first, successful call; neither the refused nor the unreachable
    // sample added one.
    EXPECT_EQ(events("traffic-update").size(), 1u) << "a failed one-off sample emits nothing";
}

TEST_F(LiveEventsTest, StatusCyclesSendOnlyChanges) {
    std::atomic<bool> up{true};
    std::atomic<int> conns{0};
    FakeController controller([&](const SeenRequest& r) {
        if (!up) return Reply{503, ""};
        if (r.target == "/version") return Reply{200, R"({"version":"v"})"};
        // No connections are sent as JSON null, not as an empty list, so the emitter has to read
        // null as a count of 0.
        std::string list = conns == 0 ? "null" : "[]";
        if (conns > 0) {
            list = "[";
            for (int i = 0; i < conns; ++i) {
                list +=
                    std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) +
                    R"(","metadata":{"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourcePort":"1",)"
                    R"("destinationPort":"2"},"upload":0,"download":0,"start":"s","chains":[],"rule":"Match"})";
            }
            list += "]";
        }
        return Reply{200, R"({"downloadTotal":1,"uploadTotal":2,"connections":)" + list + "}"};
    });
    StatusEmitter emitter(handle_);
    const auto client = core::CoreApiClient::create(controller.url(), std::nullopt);
    // The count of 0 seen here sends no connection-change: the first such event recorded below is
    // the move to 2.
    emitter.poll(client);  // core up: one change
    emitter.poll(client);  // nothing new
    conns = 2;
    emitter.poll(client);  // count 0 -> 2
    up = false;
    emitter.poll(client);  // down: one change, the count stays
    emitter.poll(client);
    up = true;
    conns = 0;
    // Publishing sends the third status event itself and records the state, so the poll that
    // follows finds the core already known to be up.
    emitter.publish(true);  // the command already told the page
    emitter.poll(client);   // so only the count moves
    const auto status = events("core-status-change");
    // Up, down, and the published up. The repeated polls in either state add nothing.
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[0].payload["coreRunning"], true);
    EXPECT_EQ(status[1].payload["coreRunning"], false);
    EXPECT_EQ(status[1].payload["connected"], false);
    EXPECT_EQ(status[1].payload["mode"], "rule");
    const auto counts = events("connection-change");
    ASSERT_EQ(counts.size(), 2u);
    // Comparing the dumped text fixes the key order and the absence of further fields, besides the
    // values.
    EXPECT_EQ(counts[0].payload.dump(), R"({"active_count":2,"upload_total":2,"download_total":1})");
    // The count stayed at 2 through the outage, so finding no connections afterwards is a change
    // and is sent.
    EXPECT_EQ(counts[1].payload["active_count"], 0);
}

TEST_F(LiveEventsTest, OneLoopPerEmitterNeverFasterThanTheFloor) {
    std::atomic<int> polls{0};
    FakeController controller([&](const SeenRequest& r) {
        // Only requests for the connections are counted, so a request for another path could not
        // inflate the number of cycles.
        if (r.target == "/connections") ++polls;
        return Reply{200, R"({"downloadTotal":1,"uploadTotal":2,"connections":null})"};
    });
    TrafficEmitter emitter(handle_);
    // The last field is the interval in milliseconds; 0 asks for no pause at all, which puts the
    // floor to the test.
    emitter.set_config({controller.url(), std::nullopt, 0});
    EXPECT_FALSE(emitter.running());
    EXPECT_TRUE(emitter.start());
    EXPECT_FALSE(emitter.start()) << "a second start starts no second loop";
    EXPECT_TRUE(emitter.running());
    // The loop polls a real loopback server, so on a loaded machine its cycles come late: wait for
    // three of them, then hold the count to the floor over the time that really passed.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(tavrel::testing::eventually([&] { return polls.load() >= 3; }, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(emitter.stop());
    // Taken after stop(), so the measured time covers the cycles counted from the start of the
    // measurement on.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(emitter.stop());
    const int seen = polls.load();
    // The extra 1 allows for the cycle that runs at once, before any wait. Over 100 ms, for
    // example, at most 11 polls may be seen.
    EXPECT_LE(seen, elapsed / 10ms + 1) << "an interval of 0 still waits 10 ms between cycles";
    // At the 10 ms floor a surviving loop would have time for several more cycles in this pause.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(polls.load(), seen) << "no cycle after the stop";
}

TEST_F(LiveEventsTest, LogLinesOnlyWhileTheSwitchIsOn) {
    // Case is ignored, "warning" is shortened to "warn", and a word outside the known levels, the
    // empty one included, falls back to "info".
    const std::vector<std::pair<std::string, std::string>> words = {
        {"debug", "debug"}, {"INFO", "info"},  {"Warn", "warn"},  {"WARNING", "warn"},
        {"error", "error"}, {"trace", "info"}, {"fatal", "info"}, {"", "info"}};
    for (const auto& [in, out] : words) EXPECT_EQ(log_level_word(in), out) << in;

    NotificationSwitch notifications(handle_);
    notifications.emit_log("info", "before");
    notifications.start();
    // The second start must neither double the lines nor call for a second stop: two events are
    // expected, and one stop() silences the switch.
    notifications.start();
    // An empty message is still sent, and the level passes through the same mapping as above.
    notifications.emit_log("WARNING", "");
    notifications.emit_log("error", "x \"y\"");
    notifications.stop();
    notifications.emit_log("info", "after");
    const auto sent = events("log-message");
    // The lines logged before the start and after the stop are dropped, not kept for later.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload["level"], "warn");
    EXPECT_EQ(sent[0].payload["message"], "");
    EXPECT_EQ(sent[1].payload["message"], "x \"y\"");
    EXPECT_TRUE(sent[1].payload["timestamp"].is_number_integer());
}

}  // namespace
}  // namespace tavrel::events
