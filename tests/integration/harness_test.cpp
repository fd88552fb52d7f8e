// The loopback harness as other tests use it: a child process that names its port on its first
// line, answers bridge calls with the token, streams events and shuts down cleanly on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/harness_process.hpp"
#include "utils/logger.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using Harness = tavrel::testing::HarnessProcess;
using tavrel::testing::TempDir;
// Accepted by the harness either in a Bearer header or as the `token` query parameter.
constexpr const char* kToken = tavrel::testing::kHarnessToken;

TEST(HarnessBridge, AnswersCommandsLikeThePageReceivesThem) {
    Harness h;
    ASSERT_GT(h.port(), 0) << h.first_line();
    // The line is compared whole, newline included, since it is how a parent process learns the
    // port.
    EXPECT_EQ(h.first_line(), "listening on http://127.0.0.1:" + std::to_string(h.port()) + "\n");

    EXPECT_EQ(h.invoke("get_version"), json({{"ok", "0.1.6"}}));
    // Arguments a command does not know are ignored rather than refused.
    EXPECT_EQ(h.invoke("get_version", json{{"ignored", true}}), json({{"ok", "0.1.6"}}));
    EXPECT_EQ(h.invoke("get_event_names"), json::parse(R"({"ok":{"connectionChange":"connection-change",
        "coreStatusChange":"core-status-change","errorOccurred":"error-occurred","logMessage":"log-message",
        "trafficUpdate":"traffic-update"}})"));
    EXPECT_EQ(h.invoke("get_traffic_stats"),
              json::parse(R"({"ok":{"upload":0,"download":0,"upload_speed":0,"download_speed":0}})"));
    EXPECT_EQ(h.invoke("get_connection_status"), json({{"ok", false}}));
    // Names must match exactly: another case, a trailing space, a missing last letter and no name
    // at all are each unknown. The name is echoed unchanged, so "get_version " gives an error with
    // two spaces before "not found".
    for (const std::string name : {"Get_version", "get_version ", "get_versio", ""}) {
        EXPECT_EQ(h.invoke(name), json({{"err", "Command " + name + " not found"}})) << name;
    }
}

// Plugin calls share the route of ordinary commands, with names of the form "plugin:name|command".
// None of the calls here passes arguments.
TEST(HarnessBridge, AnswersPluginCallsThroughThePageBridge) {
    Harness h;
    ASSERT_GT(h.port(), 0) << h.first_line();
    struct Case {
        std::string cmd;
        json answer;
    };
    // The errors differ on purpose: a missing argument is named, a known plugin's get_vpn_status
    // is "not allowed", while the spelling getVpnStatus and an unknown plugin are simply "not
    // found". The two window calls also leave the traces that are checked further down.
    const std::vector<Case> cases = {
        {"plugin:window|minimize", {{"ok", nullptr}}},
        {"plugin:window|start_dragging", {{"ok", nullptr}}},
        {"plugin:event|unlisten", {{"ok", nullptr}}},
        {"plugin:opener|open_url",
         {{"err", "invalid args `url` for command `open_url`: command open_url missing required key url"}}},
        {"plugin:vpn|get_vpn_status", {{"err", "vpn.get_vpn_status not allowed. Command not found"}}},
        {"plugin:vpn|getVpnStatus", {{"err", "Command plugin:vpn|getVpnStatus not found"}}},
        {"plugin:nothing|here", {{"err", "Command plugin:nothing|here not found"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(h.invoke(c.cmd), c.answer) << c.cmd;
    // Kept out of the table because the answer is a number the test cannot know beforehand; only
    // its type is checked.
    EXPECT_TRUE(h.invoke("plugin:event|listen")["ok"].is_number_unsigned());

    // The window calls were made on the recorded main window, which setup had shown.
    auto res = h.client().Get("/test/windows", {{"Authorization", std::string("Bearer ") + kToken}});
    // The result is false when no response arrived, so this has to pass before the status and body
    // are read.
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    json main = json::parse(res->body)["main"];
    EXPECT_EQ(main["minimized"], true);
    const auto ops = main["operations"].get<std::vector<std::string>>();
    // Only the presence of each operation is checked, not the order or what else was recorded.
    EXPECT_NE(std::find(ops.begin(), ops.end(), "show"), ops.end());
    EXPECT_NE(std::find(ops.begin(), ops.end(), "minimize"), ops.end());
    EXPECT_NE(std::find(ops.begin(), ops.end(), "start_dragging"), ops.end());
    EXPECT_EQ(h.client().Get("/test/windows")->status, 401);
}

TEST(HarnessBridge, RefusesCallsWithoutTheRightToken) {
    Harness h;
    ASSERT_GT(h.port(), 0);
    auto c = h.client();
    const std::string body = R"({"cmd":"get_version"})";
    struct Case {
        const char* label;
        httplib::Headers headers;
        std::string path;
        int status;
    };
    // The refused rows include near misses: the first four characters of the token, and the full
    // token without "Bearer ". The query form is accepted because a browser's EventSource cannot
    // set request headers.
    const std::vector<Case> cases = {
        {"no token", {}, "/invoke", 401},
        {"wrong token", {{"Authorization", "Bearer nope"}}, "/invoke", 401},
        {"token prefix",
         {{"Authorization", std::string("Bearer ") + std::string(kToken).substr(0, 4)}},
         "/invoke",
         401},
        {"no scheme", {{"Authorization", kToken}}, "/invoke", 401},
        {"wrong query token", {}, "/invoke?token=nope", 401},
        {"query token", {}, std::string("/invoke?token=") + kToken, 200},
        {"bearer token", {{"Authorization", std::string("Bearer ") + kToken}}, "/invoke", 200},
        {"emit without token", {}, "/test/emit", 401},
    };
    for (const auto& k : cases) {
        // The body is a valid command in every row, so the status depends on the credentials and
        // the path alone.
        auto res = c.Post(k.path.c_str(), k.headers, body, "application/json");
        ASSERT_TRUE(res) << k.label;
        EXPECT_EQ(res->status, k.status) << k.label;
    }
    auto events = c.Get("/events");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 401);
}

// One thread holds the event stream open while the test thread posts an event; two promises carry
// the progress from the reader to the test thread.
TEST(HarnessBridge, StreamsEmittedEventsToEventSourceClients) {
    Harness h;
    ASSERT_GT(h.port(), 0);

    std::promise<void> connected;
    std::promise<std::string> first_event;
    std::thread reader([&] {
        auto c = h.client();
        std::string buffer;
        // A promise may be set only once, and a second set_value throws. These flags guard against
        // that when several frames of one kind arrive.
        bool greeted = false, done = false;
        // The get blocks for as long as the stream lives and hands over bytes as they come, in
        // pieces that need not match frames.
        c.Get((std::string("/events?token=") + kToken).c_str(), [&](const char* data, std::size_t n) {
            buffer.append(data, n);
            // A blank line ends a frame. From ": ok\n\ndata: {}\n\nda" the loop takes ": ok" and
            // then "data: {}", and leaves "da" in the buffer for the next piece.
            for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
                std::string frame = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                // In an event stream a line starting with a colon is a comment that clients
                // ignore. The first one serves here as the sign that the stream is open.
                if (!greeted && frame.rfind(":", 0) == 0) {
                    greeted = true;
                    connected.set_value();
                } else if (frame.rfind("data: ", 0) == 0 && !done) {
                    done = true;
                    // Drops the six characters of "data: " and keeps the JSON text.
                    first_event.set_value(frame.substr(6));
                }
            }
            // Returning false makes the client abandon the request; without that the endless
            // stream would never let the thread finish.
            return !done;
        });
        // If the stream ended early, the promises are still fulfilled, so the test thread fails on
        // a readable value instead of waiting out its ten seconds.
        if (!greeted) connected.set_value();
        if (!done) first_event.set_value("<stream ended>");
    });

    // The event may be posted only once the reader is connected, or it could go out before anyone
    // listens.
    ASSERT_EQ(connected.get_future().wait_for(10s), std::future_status::ready);
    auto c = h.client();
    auto res = c.Post("/test/emit", {{"Authorization", std::string("Bearer ") + kToken}},
                      R"({"event":"window-visibility","payload":{"visible":false}})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    auto event = first_event.get_future();
    ASSERT_EQ(event.wait_for(10s), std::future_status::ready);
    // Compared as text, so key order and spacing count too.
    EXPECT_EQ(event.get(), R"({"event":"window-visibility","payload":{"visible":false}})");
    // The thread uses the harness and the promises by reference, so it must end before they go out
    // of scope.
    reader.join();
}

TEST(HarnessBridge, ServesTheEmbeddedPageWithoutAToken) {
    Harness h;
    ASSERT_GT(h.port(), 0);
    auto c = h.client();
    struct Case {
        std::string path;
        std::string_view type;
        std::string_view contains;
    };
    // No row carries a valid token. Content types are matched whole, so an added charset would
    // fail.
    const std::vector<Case> cases = {
        {"/", "text/html", "<div id=\"root\">"},
        {"/?token=whatever", "text/html", "<div id=\"root\">"},
        {"/flags/cn.svg", "image/svg+xml", "<svg"},
        {"/geo/countries-110m.json", "application/json", "\"Topology\""},
        {"/app-icon.png", "image/png", "PNG"},
        // Unknown paths show the page rather than "not found".
        {"/favicon.ico", "text/html", "<div id=\"root\">"},
        {"/flags/zz.svg", "text/html", "<div id=\"root\">"},
        {"/some/deep/route", "text/html", "<div id=\"root\">"},
    };
    for (const auto& k : cases) {
        // Sent as stored whatever the browser accepts: compressing per request cost more than
        // the transfer it saved.
        auto res = c.Get(k.path.c_str(), {{"Accept-Encoding", "gzip, deflate, br"}});
        ASSERT_TRUE(res) << k.path;
        EXPECT_EQ(res->status, 200) << k.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), k.type) << k.path;
        EXPECT_FALSE(res->has_header("Content-Encoding")) << k.path;
        EXPECT_NE(res->body.find(k.contains), std::string::npos) << k.path;
    }
    // The bridge routes stay what they are: never a page file, still guarded.
    auto get_invoke = c.Get("/invoke");
    ASSERT_TRUE(get_invoke);
    // A GET on this route is turned down as the wrong method, where an unknown path would have
    // received the page with 200.
    EXPECT_EQ(get_invoke->status, 405);
    auto events = c.Get("/events");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 401);
}

TEST(HarnessBridge, ServesTheWebRoot) {
    // Declared before the harness so that the folder outlives the process serving it.
    TempDir web;
    {
        // Each stream is a temporary that is flushed and closed at the end of its statement, so
        // both files are complete before the harness starts.
        std::ofstream(web.path() / "index.html") << "<!doctype html><title>t</title>";
        std::ofstream(web.path() / "app.js") << "console.log(1)";
    }
    Harness h({{"--web-root", web.path().string()}});
    ASSERT_GT(h.port(), 0);
    auto c = h.client();
    auto index = c.Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->body, "<!doctype html><title>t</title>");
    EXPECT_EQ(index->get_header_value("Content-Type"), "text/html");
    auto script = c.Get("/app.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->body, "console.log(1)");
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript");
    // Paths outside the directory are not in the table: they get the page like any unknown path.
    for (const char* outside : {"/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "//etc/passwd"}) {
        // The three forms are plain dot segments, the same dots percent-encoded as %2e, and a path
        // starting with two slashes.
        auto res = c.Get(outside);
        ASSERT_TRUE(res) << outside;
        // A refusal with another status is accepted as well; what must not happen is a 200 with a
        // body other than the index page.
        if (res->status == 200) EXPECT_EQ(res->body, "<!doctype html><title>t</title>") << outside;
    }
}

TEST(HarnessLifecycle, SigtermRunsTheExitCleanupAndExitsZero) {
    Harness h;
    ASSERT_GT(h.port(), 0);
    EXPECT_EQ(h.invoke("get_version"), json({{"ok", "0.1.6"}}));
    // The logs are read only after the process has ended, because the cleanup messages are written
    // on the way out.
    EXPECT_EQ(h.terminate(), 0);

    std::vector<std::string> messages;
    const fs::path logs = h.data_home() / "com.core.Tavrel" / "logs";
    ASSERT_TRUE(fs::is_directory(logs));
    for (const auto& file : fs::directory_iterator(logs)) {
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);) {
            // Lines are stored encoded. Each must decode to a JSON object that holds its text
            // under fields.message; one undecodable line fails the test.
            auto decoded = tavrel::utils::decode_log_line(line);
            ASSERT_TRUE(decoded.ok()) << line;
            messages.push_back(json::parse(decoded.value())["fields"]["message"].get<std::string>());
        }
    }
    // A message that was not logged gets the position one past the last. With five messages that
    // is 5, and since 5 < 5 is false, comparing with `n` tests for presence.
    auto position = [&](const std::string& m) {
        return std::find(messages.begin(), messages.end(), m) - messages.begin();
    };
    const auto n = static_cast<std::ptrdiff_t>(messages.size());
    EXPECT_LT(position("Tavrel starting..."), n);
    EXPECT_LT(position("Global AppHandle initialized"), n);
    EXPECT_LT(position("Application exiting, cleaning up..."), n);
    EXPECT_LT(position("Cleanup completed"), n);
    // Also needs the order: the start of the cleanup has to be logged before its end.
    EXPECT_LT(position("Application exiting, cleaning up..."), position("Cleanup completed"));
}

TEST(HarnessLifecycle, RejectsBadOptions) {
    // In turn: no token given, a port above 65535, an unknown option, and an option without its
    // value.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--port", "0"}, {"--port", "99999", "--token", "t"}, {"--bogus", "1", "--token", "t"}, {"--token"}}) {
        std::vector<std::string> full = {std::string(TAVREL_BUILD_DIR) + "/tavrel-harness"};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of `full`, which must not change or go away until the
        // spawn is done. The null after them marks the end of the list.
        for (auto& a : full) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both outputs are discarded so that the child's complaints do not mix with the test's own
        // report.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        // posix_spawn returns the error number itself, so zero is success.
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int st = 0;
        waitpid(pid, &st, 0);
        // The exit code means something only if the child exited by itself rather than by a
        // signal. Bad options give 2, distinct from the 0 of an orderly shutdown.
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 2) << args[0];
    }
}

}  // namespace
