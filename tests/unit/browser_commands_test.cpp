// The in-app browser's commands over a recording window host: open, reuse, recreate and close the
// tracked window, the address rules, navigation and scripts, sessions and data clearing, the
// configuration, the reachability checks and the readiness errors, and what the log says.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/reachability.hpp"
#include "browser/session.hpp"
#include "browser/window.hpp"
#include "browser/window_host.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "lib.hpp"
#include "shell/headless/headless_shell.hpp"
#include "state/app_state.hpp"
#include "support/ports.hpp"
#include "support/temp_env.hpp"
#include "utils/logger.hpp"

namespace tavrel::browser {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What a command's callback delivered. The text is JSON for both success and failure, and value()
// yields a discarded value instead of throwing when it cannot be parsed.
struct Answer {
    bool ok = false;
    std::string text;
    json value() const { return json::parse(text, nullptr, false); }
};

// A loopback listener that accepts (and counts) connections.
class Listener {
public:
    // Nothing here calls accept(): the kernel completes handshakes for connections waiting in the
    // queue, which is all a reachability check needs. The backlog sets the length of that queue,
    // and the timeout test passes 0 to fill it quickly.
    explicit Listener(int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which asks the kernel for a free one.
        // getsockname below reads back the number, in network byte order.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, backlog);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Gives each test its own log folder, state, recording host and dispatcher. The logger and the
// window label counter are shared by the whole process and have to be reset by hand.
class BrowserCommands : public ::testing::Test {
protected:
    void SetUp() override {
        utils::reset_logger_for_tests();
        ASSERT_TRUE(utils::init_logger(utils::LoggerConfig{utils::LogLevel::Debug, logs_.path()}).ok());
        // Labels are numbered across the process. Without this reset the names expected below,
        // starting at isolated_browser_0, would depend on which tests ran before.
        reset_window_label_counter_for_testing();
        state_->browser_host.set(host_);
        // Nothing listens at the configured proxy: every open logs the failed test and goes on.
        state_->browser_config.write([&](auto& c) { c.proxy_port = static_cast<std::uint16_t>(dead_.port()); });
    }
    void TearDown() override { utils::reset_logger_for_tests(); }

    // Sends one command the way the page would and waits for its answer, so the tests read as a
    // sequence of calls. Arguments default to an empty object, which means that no field was
    // given.
    Answer call(const std::string& name, json args = json::object()) {
        // Shared with the callback, so an answer that comes after the wait was given up still has
        // a live promise to write to.
        auto promise = std::make_shared<std::promise<Answer>>();
        commands::Call c{name, std::move(args),
                         [promise](bool ok, std::string text) {
                             promise->set_value({ok, std::move(text)});
                         },
                         state_};
        shell::headless::invoke(dispatcher_, std::move(c));
        auto f = promise->get_future();
        // A command that never answers becomes a readable failure after 20 seconds and does not
        // hang the test run.
        if (f.wait_for(20s) != std::future_status::ready) return {false, "<no answer>"};
        return f.get();
    }

    // The messages written to the log so far.
    std::vector<std::string> log_messages() {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(logs_.path())) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                auto decoded = utils::decode_log_line(line);
                // Lines that do not decode are skipped, so the result holds complete records only.
                if (!decoded.ok()) continue;
                out.push_back(json::parse(decoded.value())["fields"]["message"].get<std::string>());
            }
        }
        return out;
    }
    // Matches a whole message, not a part of it, and reads the files again on each call, so it
    // sees lines written since the last one.
    bool logged(const std::string& message) {
        for (const auto& m : log_messages()) {
            if (m == message) return true;
        }
        return false;
    }

    tavrel::testing::TempDir logs_{"tavrel-browser-logs"};
    // Holds a port with no listener for as long as the fixture lives, so connections to it fail at
    // once.
    tavrel::testing::DeadPort dead_;
    std::shared_ptr<state::AppState> state_ = state::make_app_state();
    std::shared_ptr<RecordingWindowHost> host_ = std::make_shared<RecordingWindowHost>();
    // Tasks given to the executor run on the calling thread. A test that needs two commands under
    // way together must therefore start a thread of its own.
    commands::Dispatcher dispatcher_{build_command_registry(), [](std::function<void()> task) { task(); }};
};

// These answers must come from a state no command has touched, and the window steps must fail
// cleanly without a window to act on.
TEST_F(BrowserCommands, BeforeAnyWindowTheStateIsIdleAndWindowStepsSayNoneIsOpen) {
    EXPECT_EQ(call("get_browser_status").text, R"("idle")");
    EXPECT_EQ(call("is_browser_open").text, "false");
    EXPECT_EQ(call("get_browser_session").text, "null");
    EXPECT_EQ(call("get_browser_session_history").text, "[]");
    // SetUp moved the port to the dead one; it is put back so that the answer can be compared as
    // one fixed text. That text also pins the order of the fields and the form 420.0.
    state_->browser_config.write([](auto& c) { c.proxy_port = 7890; });
    EXPECT_EQ(
        call("get_browser_config").text,
        R"({"proxy_host":"127.0.0.1","proxy_port":7890,"window_width":420.0,"window_height":650.0,"window_title":"Tavrel Browser","devtools_enabled":false,"user_agent":null})");
    const std::pair<const char*, json> steps[] = {
        {"browser_navigate", {{"url", "https://a.example/"}}},
        {"browser_go_back", json::object()},
        {"browser_go_forward", json::object()},
        {"browser_refresh", json::object()},
        {"browser_get_url", json::object()},
        {"browser_execute_script", {{"script", "1"}}},
    };
    for (const auto& [name, args] : steps) {
        // Every step fails with the same sentence, and the quotes inside the expected text are
        // there because the error is a JSON string.
        EXPECT_EQ(call(name, args).text, R"("Runtime error: No browser window is open")") << name;
    }
}

// Follows one tracked window through four states: new, visible, closed by the user and hidden. A
// visible window is reused; in the other cases a new one is built.
TEST_F(BrowserCommands, OpenCreatesReusesAndRecreatesTheTrackedWindow) {
    const Answer first = call("open_browser", {{"url", "https://pay.example.com/checkout?trade_no=9&sign=s#top"}});
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.text, R"("isolated_browser_0")");
    EXPECT_EQ(call("get_browser_status").text, R"("open")");
    EXPECT_EQ(call("is_browser_open").text, "true");
    auto window = host_->window("isolated_browser_0");
    // Stops the test here if there is no such window, since the next lines use the pointer.
    ASSERT_TRUE(window);
    EXPECT_EQ(window->url, "https://pay.example.com/checkout?trade_no=9&sign=s#top");
    EXPECT_EQ(window->title, "Tavrel Browser");
    EXPECT_EQ(window->width, 420.0);
    EXPECT_EQ(window->height, 650.0);

    // A visible window comes to the front and keeps its page; a new session starts anyway.
    EXPECT_EQ(call("open_browser", {{"url", "https://other.example/"}}).text, R"("isolated_browser_0")");
    EXPECT_EQ(host_->window("isolated_browser_0")->url, "https://pay.example.com/checkout?trade_no=9&sign=s#top");
    // The first open started a session. The second open reused the window but started another
    // session, which moved the first into the history; hence one entry.
    EXPECT_EQ(call("get_browser_session_history").value().size(), 1u);

    // Closed by its own close button: the state still says open until the next open notices.
    host_->user_closes("isolated_browser_0");
    EXPECT_EQ(call("get_browser_status").text, R"("open")");
    EXPECT_EQ(call("browser_get_url").text, R"("Runtime error: Browser window not found")");
    // The number is 1 and not 2, so reusing the window took no label from the counter.
    EXPECT_EQ(call("open_browser", json::object()).text, R"("isolated_browser_1")");
    EXPECT_EQ(host_->window("isolated_browser_1")->url, "about:blank");
    EXPECT_TRUE(logged("Browser window was closed externally, resetting state"));

    // A hidden window is replaced.
    host_->set_visible("isolated_browser_1", false);
    // A null address counts as none given, just like an absent one, and opens a blank page.
    EXPECT_EQ(call("open_browser", {{"url", nullptr}}).text, R"("isolated_browser_2")");
    // The hidden window is removed from the host and not left beside its replacement.
    EXPECT_FALSE(host_->window("isolated_browser_1"));

    // The log shows the address without its query and fragment, and the failed proxy test.
    EXPECT_TRUE(logged("Opening isolated browser, url: Some(\"https://pay.example.com/checkout\")"));
    EXPECT_TRUE(logged("Opening isolated browser, url: None"));
    bool warned = false;
    for (const auto& m : log_messages()) {
        // rfind with position 0 tests for a prefix; what follows it is the system's own error
        // text, which varies. The proxy warning does not stop an open, as the successful ones
        // above show.
        if (m.rfind("Proxy not available: Connection failed: ", 0) == 0) warned = true;
        // Goes through every message, since the address could leak in a line other than the one
        // about opening.
        EXPECT_EQ(m.find("sign=s"), std::string::npos) << m;
    }
    EXPECT_TRUE(warned);
}

// A refused address fails before any window is made. The reason is kept in the status, so the page
// can still show it after the call has ended.
TEST_F(BrowserCommands, OnlyWebAddressesOpenAndARefusalLeavesTheErrorStatus) {
    const std::pair<const char*, const char*> refused[] = {
        {"pay.example.com", "Invalid URL: relative URL without a base"},
        {"https://exa mple.com/", "Invalid URL: invalid domain character"},
        {"https://h:70000/", "Invalid URL: invalid port number"},
        {"file:///etc/passwd", "Invalid URL: only http, https and about:blank addresses can be opened"},
        {"data:text/html,<script>alert(1)</script>",
         "Invalid URL: only http, https and about:blank addresses can be opened"},
        {"javascript:alert(1)", "Invalid URL: only http, https and about:blank addresses can be opened"},
        {" java\tscript:alert(1)", "Invalid URL: only http, https and about:blank addresses can be opened"},
        {"ftp://files.example/", "Invalid URL: only http, https and about:blank addresses can be opened"},
        {"about:config", "Invalid URL: only http, https and about:blank addresses can be opened"},
    };
    // Covers text that is no address, well-formed addresses with another scheme, and a script
    // address disguised by a leading space and a tab. The last gets the same refusal as the plain
    // one, so the scheme is judged after such characters are dropped.
    for (auto [url, text] : refused) {
        SCOPED_TRACE(url);
        const Answer a = call("open_browser", {{"url", url}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, json(std::string("Runtime error: ") + text).dump());
        // The status holds the bare reason, whereas the answer to the call puts "Runtime error: "
        // in front of it.
        EXPECT_EQ(call("get_browser_status").value(), (json{{"error", text}}));
        EXPECT_EQ(call("is_browser_open").text, "false");
    }
    EXPECT_EQ(host_->window_count(), 0u) << "nothing was built";
    // The counter moved on with every attempt.
    EXPECT_EQ(call("open_browser", {{"url", "http://127.0.0.1:1/"}}).text,
              json("isolated_browser_" + std::to_string(std::size(refused))).dump());

    // And navigation follows the same rule; a relative address is left to the page.
    for (auto [url, text] : {std::pair{"file:///etc/passwd", "only"}, std::pair{"javascript:alert(1)", "only"}}) {
        // Navigation is checked separately because it runs through a script in an open window and
        // not through the opening path. The word "only" comes from the sentence that names the
        // allowed schemes.
        const Answer a = call("browser_navigate", {{"url", url}});
        EXPECT_FALSE(a.ok) << url;
        EXPECT_NE(a.text.find(text), std::string::npos) << a.text;
    }
    EXPECT_TRUE(call("browser_navigate", {{"url", "next.html?x=1"}}).ok);
}

TEST_F(BrowserCommands, AShellRefusalIsTheErrorStatus) {
    // Makes the host refuse to build, as a shell without a display would. The host's reason is
    // passed on behind a fixed prefix, in both the answer and the status.
    host_->fail_builds_with("no display");
    const Answer a = call("open_browser", {{"url", "https://a.example/"}});
    EXPECT_EQ(a.text, R"("Runtime error: Failed to create browser window: no display")");
    EXPECT_EQ(call("get_browser_status").value(), (json{{"error", "Failed to create browser window: no display"}}));

    // With no host registered the open fails in the same form, with a reason of its own, and does
    // not use the null pointer.
    state_->browser_host.set(nullptr);
    EXPECT_EQ(call("open_browser", {{"url", "https://a.example/"}}).text,
              R"("Runtime error: Failed to create browser window: this shell makes no browser windows")");
}

// Holds the first open in the middle of its build and sends more while it is stuck. Without the
// refusal each would build a window, and only one label can be tracked.
TEST_F(BrowserCommands, OverlappingOpensLeaveNoUntrackedWindow) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> building;
    // The build hook blocks on its first run only. The atomic exchange makes sure of that, and
    // also that the promise is not set twice, which would throw.
    auto started = std::make_shared<std::atomic<bool>>(false);
    host_->on_build([&, started] {
        if (!started->exchange(true)) {
            building.set_value();
            released.wait();
        }
    });
    // Needs its own thread because this call does not return until the build is released further
    // down.
    std::thread first([&] {
        EXPECT_EQ(call("open_browser", {{"url", "https://a.example/"}}).text, R"("isolated_browser_0")");
    });
    // Waits until the first open is known to be inside the build; otherwise the ones below might
    // get there first.
    building.get_future().wait();
    // While the first open builds, others are refused.
    for (int i = 0; i < 3; ++i) {
        // Repeated three times because a refusal must not itself clear the opening state. If it
        // did, the next attempt would get through.
        EXPECT_EQ(call("open_browser", {{"url", "https://b.example/"}}).text,
                  R"("Runtime error: Browser is already opening")");
    }
    release.set_value();
    first.join();
    EXPECT_EQ(host_->window_count(), 1u);
    // The one window that exists is also the one the state tracks, so a later close can find it.
    EXPECT_EQ(state_->browser_window_label.get(), "isolated_browser_0");
}

// Clearing needs a window to work on, so it has to come before the close. The recorded operations
// prove the order, which the answers alone cannot.
TEST_F(BrowserCommands, CloseClearsTheDataBeforeTheWindowGoesAndSaysSoOnlyWhenItDid) {
    ASSERT_TRUE(call("open_browser", {{"url", "https://a.example/"}}).ok);
    EXPECT_EQ(call("close_browser", json::object()).text, "null");
    const auto ops = host_->operations();
    // Guards the two reads from the end of the list that follow.
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops[ops.size() - 2], "clear");
    EXPECT_EQ(ops.back(), "close isolated_browser_0");
    EXPECT_TRUE(logged("Isolated browser window closed: isolated_browser_0"));
    EXPECT_TRUE(logged("Browser session data cleared"));
    EXPECT_EQ(call("get_browser_status").text, R"("idle")");
    EXPECT_EQ(call("is_browser_open").text, "false");
    EXPECT_EQ(call("get_browser_session").text, "null");
    auto history = call("get_browser_session_history").value();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(logged("Browser session ended: " + history[0]["id"].get<std::string>()));
    // The shape of a random UUID: the third group starts with the version digit 4, the fourth with
    // 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(history[0]["id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // Closing does not reset the counter, so a label is not used again for a later window.
    EXPECT_EQ(call("open_browser", {{"url", "https://a.example/"}}).text, R"("isolated_browser_1")");
}

// The log may claim that data was cleared only if it was. Three ways of it not happening are
// tried: not asked for, refused, and given up after waiting.
TEST_F(BrowserCommands, CloseWithoutClearingOrWhenClearingFailsSaysNothingWasCleared) {
    ASSERT_TRUE(call("open_browser", {{"url", "https://a.example/"}}).ok);
    EXPECT_EQ(call("close_browser", {{"clearSession", false}}).text, "null");
    EXPECT_EQ(host_->operations().back(), "close isolated_browser_0");
    // Looks through the whole list, so a clear at any point would be noticed and not just one
    // right before the close.
    for (const auto& op : host_->operations()) EXPECT_NE(op, "clear");

    host_->fail_clearing_with("the data store is gone");
    // No window is open by now, yet clearing is still attempted: a null clearSession counts as
    // yes. The failure reaches the log but not the caller, who gets an ordinary null.
    EXPECT_EQ(call("close_browser", {{"clearSession", nullptr}}).text, "null");
    EXPECT_FALSE(logged("Browser session data cleared"));
    EXPECT_TRUE(logged("Browser session data not cleared: the data store is gone"));
    // Nothing was closed in that call, so nothing may be reported as closed; the label 1 has not
    // even been given out yet.
    EXPECT_FALSE(logged("Isolated browser window closed: isolated_browser_1"));

    // A clearing that never answers gives up, and the open window still closes.
    ASSERT_TRUE(call("open_browser", {{"url", "https://a.example/"}}).ok);
    // The host returns the timeout's text at once, so the test does not really wait. What counts
    // is that the window closes all the same and the status returns to idle.
    host_->fail_clearing_with("clearing did not finish in time");
    EXPECT_EQ(call("close_browser", json::object()).text, "null");
    EXPECT_EQ(host_->window_count(), 0u);
    EXPECT_TRUE(logged("Browser session data not cleared: clearing did not finish in time"));
    EXPECT_TRUE(logged("Isolated browser window closed: isolated_browser_1"));
    EXPECT_EQ(call("get_browser_status").text, R"("idle")");
}

// Navigation works by running a script in the window, so the address ends up inside a JavaScript
// string. The test covers both what is remembered about the visit and how the text is escaped.
TEST_F(BrowserCommands, NavigationRecordsHostsAndWritesTheAddressIntoALiteral) {
    ASSERT_TRUE(call("open_browser", json::object()).ok);
    for (const char* url : {"https://Shop.Example.com/a", "https://shop.example.com/b?x=1", "http://[::1]:8080/",
                            "https://shop.example.com/it's?q='1'"}) {
        EXPECT_EQ(call("browser_navigate", {{"url", url}}).text, "null") << url;
    }
    const json session = call("get_browser_session").value();
    // Four visits leave two entries. Hosts are stored in lower case, without port and without
    // repeats, so both spellings of the shop become one and "[::1]:8080" becomes "[::1]".
    EXPECT_EQ(session["domains"], (json{"shop.example.com", "[::1]"}));
    EXPECT_EQ(session["created_at"].get<std::string>().back(), 'Z');
    const auto scripts = host_->window("isolated_browser_0")->scripts;
    ASSERT_EQ(scripts.size(), 4u);
    // The script keeps the address as it was typed, capitals included; lower case applies to the
    // recorded host.
    EXPECT_EQ(scripts[0], "window.location.href = 'https://Shop.Example.com/a';");
    // Each quote in the address is written as \' so that it cannot end the string early and let
    // the rest run as code.
    EXPECT_EQ(scripts[3], R"(window.location.href = 'https://shop.example.com/it\'s?q=\'1\'';)");
    EXPECT_EQ(navigation_script("a\\b\nc\rd\xE2\x80\xA8"
                                "e"),
              R"(window.location.href = 'a\\b\nc\rd\u2028e';)");

    EXPECT_EQ(call("browser_go_back").text, "null");
    EXPECT_EQ(call("browser_go_forward").text, "null");
    EXPECT_EQ(call("browser_refresh").text, "null");
    EXPECT_EQ(call("browser_execute_script", {{"script", "throw 1"}}).text, "null");
    const auto all = host_->window("isolated_browser_0")->scripts;
    // The four navigations came first, so there are enough scripts to step back four from the end.
    // A script handed in by the page is passed on unchanged.
    EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()),
              (std::vector<std::string>{"window.history.back();", "window.history.forward();",
                                        "window.location.reload();", "throw 1"}));
    // The same failure of the host is worded differently by the two commands: one speaks of the
    // script, the other of navigating.
    host_->fail_scripts_with("view gone");
    EXPECT_EQ(call("browser_refresh").text, R"("Runtime error: Failed to execute script: view gone")");
    EXPECT_EQ(call("browser_navigate", {{"url", "https://x.example/"}}).text,
              R"("Runtime error: Failed to navigate: view gone")");

    // The host reports an address without a path and with capitals; the answer is its normal form,
    // with a lower-case host and a closing slash.
    host_->set_url("isolated_browser_0", "https://Shop.Example.com");
    EXPECT_EQ(call("browser_get_url").text, R"("https://shop.example.com/")");
    // The query x=1 of the second visit is left out of the log, as it is when a window is opened.
    EXPECT_TRUE(logged("Browser navigated to: https://shop.example.com/b"));
}

TEST_F(BrowserCommands, ClearingSessionDataByKind) {
    // Without a list of types everything is meant, reported as "All". This works with no window
    // open.
    EXPECT_EQ(call("clear_browser_session", json::object()).value()["cleaned_types"], (json{"All"}));
    ASSERT_TRUE(call("open_browser", json::object()).ok);
    // Names are matched without regard to case and in snake case. An unknown one is left out of
    // cleaned_types and does not count as an error.
    const json r = call("clear_browser_session", {{"dataTypes", {"COOKIES", "bogus", "local_storage"}}}).value();
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["cleaned_types"], (json{"Cookies", "LocalStorage"}));
    EXPECT_EQ(r["errors"], json::array());
    const std::string script = host_->window("isolated_browser_0")->scripts.back();
    EXPECT_NE(script.find("document.cookie.split(\";\")"), std::string::npos);
    // Both kinds go into one script, in the order cookies then storage, separated by a line break.
    EXPECT_NE(script.find("path=/\");});\nlocalStorage.clear();"), std::string::npos) << script;
    EXPECT_EQ(call("get_browser_session").value()["cleared"], true);

    EXPECT_EQ(call("clear_browser_session", {{"dataTypes", {"history", "all"}}}).value()["cleaned_types"],
              (json{"History", "All"}));
    // "All" expands to these five kinds. "history" adds nothing to the script, though it is
    // reported as cleaned.
    EXPECT_EQ(host_->window("isolated_browser_0")->scripts.back(),
              build_clear_session_script({BrowserDataType::Cookies, BrowserDataType::LocalStorage,
                                          BrowserDataType::SessionStorage, BrowserDataType::Cache,
                                          BrowserDataType::IndexedDB}));
    // An empty list asks for nothing and cleans nothing, in contrast to an absent list, which
    // means everything.
    EXPECT_EQ(call("clear_browser_session", {{"dataTypes", json::array()}}).value()["cleaned_types"], json::array());

    host_->user_closes("isolated_browser_0");
    const json gone = call("clear_browser_session", {{"dataTypes", {"cache"}}}).value();
    EXPECT_EQ(gone["success"], false);
    // cleaned_types lists what was asked for even though the script could not run, so a caller has
    // to look at "success" to know the outcome.
    EXPECT_EQ(gone["cleaned_types"], (json{"Cache"}));
    EXPECT_EQ(gone["errors"], (json{"Script execution error: Runtime error: Browser window not found"}));

    EXPECT_EQ(call("clear_browser_session_history").text, "null");
    EXPECT_TRUE(logged("Browser session history cleared"));
    EXPECT_TRUE(logged("Clearing browser session data: [Cookies, LocalStorage]"));
    EXPECT_TRUE(logged("Clearing local storage"));
}

TEST_F(BrowserCommands, ConfigurationCommands) {
    EXPECT_EQ(call("update_browser_proxy_port", {{"port", 7891}}).text, "null");
    EXPECT_EQ(call("get_browser_config").value()["proxy_port"], 7891);
    // One above the 16-bit range, one below it, and a number given as text: each is refused and
    // not wrapped or converted. The check after the loop shows that the old port was kept.
    for (const json& bad : {json(65536), json(-1), json("7892")}) {
        EXPECT_FALSE(call("update_browser_proxy_port", {{"port", bad}}).ok) << bad;
    }
    EXPECT_EQ(call("get_browser_config").value()["proxy_port"], 7891);

    // Mixes whole and fractional sizes and adds an unknown field. The answer shows 800 as 800.0,
    // and "extra" is dropped without complaint.
    json config = {
        {"proxy_host", "10.0.0.1"}, {"proxy_port", 0},          {"window_width", 800}, {"window_height", 600.5},
        {"window_title", "Pay"},    {"devtools_enabled", true}, {"user_agent", "UA"},  {"extra", 1}};
    EXPECT_EQ(call("update_browser_config", {{"config", config}}).text, "null");
    EXPECT_EQ(
        call("get_browser_config").text,
        R"({"proxy_host":"10.0.0.1","proxy_port":0,"window_width":800.0,"window_height":600.5,"window_title":"Pay","devtools_enabled":true,"user_agent":"UA"})");
    // The user agent may be left out and then becomes null, replacing the earlier "UA"; the update
    // sets the whole configuration and does not merge into it.
    config.erase("user_agent");
    EXPECT_EQ(call("update_browser_config", {{"config", config}}).text, "null");
    EXPECT_EQ(call("get_browser_config").value()["user_agent"], nullptr);
    config.erase("window_title");
    const Answer missing = call("update_browser_config", {{"config", config}});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.text.find("missing field `window_title`"), std::string::npos) << missing.text;
    // A refused update changes nothing: the title from the last accepted one is still there.
    EXPECT_EQ(call("get_browser_config").value()["window_title"], "Pay");
    // The configuration may also come as an array in field order, and then all seven places are
    // needed. Six are refused even though the last one is the optional user agent.
    EXPECT_TRUE(call("update_browser_config", {{"config", {"h", 1, 2, 3, "t", false, nullptr}}}).ok);
    EXPECT_FALSE(call("update_browser_config", {{"config", {"h", 1, 2, 3, "t", false}}}).ok);
}

// Checks a single endpoint first, then the readiness command, which combines the window's state
// with the configured proxy, and last the ready-made errors.
TEST_F(BrowserCommands, ReachabilityAndReadiness) {
    Listener listener;
    const json up = call("check_proxy", {{"host", "127.0.0.1"}, {"port", listener.port()}}).value();
    EXPECT_EQ(up["available"], true);
    EXPECT_TRUE(up["latency_ms"].is_number_unsigned());
    EXPECT_EQ(up["error"], nullptr);
    const json down = call("check_proxy", {{"host", "127.0.0.1"}, {"port", dead_.port()}}).value();
    EXPECT_EQ(down["available"], false);
    // An unreachable proxy is a normal answer with "available" false and no latency, not a failed
    // command.
    EXPECT_EQ(down["latency_ms"], nullptr);
    EXPECT_EQ(down["error"].get<std::string>().rfind("Connection failed: ", 0), 0u) << down;
    // A port above 65535 fails the call itself, because it cannot be checked at all.
    EXPECT_FALSE(call("check_proxy", {{"host", "127.0.0.1"}, {"port", 70000}}).ok);
    // "localhost" goes through the resolver and still connects.
    EXPECT_EQ(call("check_proxy", {{"host", "localhost"}, {"port", listener.port()}}).value()["available"], true);

    const Answer not_open = call("check_browser_ready");
    EXPECT_FALSE(not_open.ok);
    // The configured proxy is dead at this point too, yet the error is about the browser: the
    // window is looked at before the proxy.
    EXPECT_EQ(not_open.value()["code"], "E7005");
    EXPECT_EQ(not_open.value()["message"], "浏览器未打开");
    EXPECT_EQ(not_open.value()["suggested_action"], "请先打开浏览器");
    ASSERT_TRUE(call("open_browser", json::object()).ok);
    const Answer unavailable = call("check_browser_ready");
    // With a window open the readiness check gets as far as the proxy, still the dead port from
    // SetUp, and the error takes its message from the failed connection.
    EXPECT_EQ(unavailable.value()["code"], "E7002");
    EXPECT_EQ(unavailable.value()["message"].get<std::string>().rfind("Connection failed: ", 0), 0u);
    EXPECT_EQ(call("update_browser_proxy_port", {{"port", listener.port()}}).text, "null");
    EXPECT_EQ(call("check_browser_ready").text, "true");
    EXPECT_EQ(call("check_browser_proxy").value()["available"], true);

    EXPECT_EQ(call("get_proxy_unavailable_error", {{"details", "x"}}).value()["message"], "x");
    // An empty text is kept as the message. The default applies only if no details are given.
    EXPECT_EQ(call("get_proxy_unavailable_error", {{"details", ""}}).value()["message"], "");
    const json fallback = call("get_proxy_unavailable_error").value();
    EXPECT_EQ(fallback["message"], "代理隧道不可用");
    EXPECT_EQ(fallback["suggested_action"], "请确保 VPN 已连接");
    EXPECT_EQ(fallback["recoverable"], true);
    const json e = call("get_browser_not_open_error").value();
    EXPECT_EQ(e["code"], "E7005");
    EXPECT_EQ(e["timestamp"].get<std::string>().back(), 'Z');
}

TEST(Reachability, AnEndpointThatNeverAnswersTimesOut) {
    // A listener whose accept queue is full: further handshakes are dropped, as by a firewall.
    Listener full(0);
    // Four connections are more than a backlog of 0 can hold. They are non-blocking because those
    // that do not fit would otherwise wait here, and they stay open until the check is done.
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(full.port());
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        queued.push_back(fd);
    }
    const auto started = std::chrono::steady_clock::now();
    const ProxyCheckResult r = check_proxy_reachable("127.0.0.1", full.port(), 300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    // Closed before the expectations, so no descriptor is left open whatever their outcome.
    for (int fd : queued) ::close(fd);
    EXPECT_FALSE(r.available);
    EXPECT_EQ(r.error, "Connection timeout");
    // Ten times the limit of 300 ms leaves room for a busy machine, yet is far below the system's
    // own connection timeout.
    EXPECT_LT(took, 3s);
}

TEST(SystemProxyFollow, TheBrowserUsesTheSystemProxyWhileItIsOn) {
    auto state = state::make_app_state();
    auto host = std::make_shared<RecordingWindowHost>();
    // Following takes effect at once: the first recorded "proxy none" comes from here, before
    // anything is published.
    const auto id = follow_system_proxy(*state, host);
    state->system_proxy.publish({true, "127.0.0.1", 7890});
    state->system_proxy.publish({false, "127.0.0.1", 7890});
    // After this the third publish must not reach the host, so port 7891 does not appear in the
    // list.
    state->system_proxy.unsubscribe(id);
    state->system_proxy.publish({true, "127.0.0.1", 7891});
    EXPECT_EQ(host->operations(), (std::vector<std::string>{"proxy none", "proxy 127.0.0.1:7890", "proxy none"}));
}

TEST(BrowserSessions, StartMovesTheCurrentSessionAndVisitsMoveTheActivityTime) {
    // A clock moved by hand makes the times exact. It starts 20000 days after the epoch, which is
    // midnight on 2024-10-04 in UTC.
    utils::ManualClock clock(std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 20000));
    BrowserSessionManager manager(clock);
    const BrowserSession first = manager.start_session();
    // Moves on before the visits, so that the last activity lies 1500 ms after the creation time.
    clock.advance(std::chrono::milliseconds(1500));
    manager.record_visit("a.example");
    // A repeated visit to the same host leaves a single entry; the order is that of the first
    // visits.
    manager.record_visit("a.example");
    manager.record_visit("b.example");
    // Starting anew ends the running session and moves it to the history without a call to
    // end_session().
    const BrowserSession second = manager.start_session();
    EXPECT_NE(first.id, second.id);
    const auto history = manager.session_history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].domains, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(history[0].last_activity - history[0].created_at, std::chrono::milliseconds(1500));
    const json j = session_to_json(history[0]);
    // A full second is written without a fraction, while 1.5 seconds later appears as 01.500 with
    // three digits.
    EXPECT_EQ(j["created_at"], "2024-10-04T00:00:00Z");
    EXPECT_EQ(j["last_activity"], "2024-10-04T00:00:01.500Z");
    manager.end_session();
    // With no current session left the second call does nothing. The history therefore holds two
    // entries, the first session and the second, and not three.
    manager.end_session();
    EXPECT_EQ(manager.session_history().size(), 2u);
    EXPECT_FALSE(manager.current_session());
}

}  // namespace
}  // namespace tavrel::browser
