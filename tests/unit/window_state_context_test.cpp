// Window positions kept across runs, and the application context the shell is built from.
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app_info.hpp"
#include "shell/app_context.hpp"
#include "shell/window_state.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;

class WindowStateFile : public ::testing::Test {
protected:
    // The parent directory does not exist until this or a save creates it. The stream is a
    // temporary, so the text is flushed and the file closed when the statement ends, before a test
    // reads it back.
    void write(const std::string& text) {
        fs::create_directories(file_.parent_path());
        std::ofstream(file_) << text;
    }

    // This must stay declared before file_, whose initialiser calls dir_.path(); members are
    // initialised in order of declaration.
    tavrel::testing::TempDir dir_{"tavrel-winstate"};
    fs::path file_ = dir_.path() / "config" / std::string(kWindowStateFile);
};

TEST_F(WindowStateFile, PositionsRoundTripAndMergeWithOtherWindows) {
    EXPECT_TRUE(read_window_positions(file_).empty()) << "no file yet";
    ASSERT_TRUE(save_window_positions(file_, {{"main", {120, -40}}}).ok());
    // Each save names one window. This one has to leave "main" in place, and the next replaces
    // "main" without touching "browser". Negative coordinates such as -40 are valid, since a
    // window may start left of or above the origin.
    ASSERT_TRUE(save_window_positions(file_, {{"browser", {5, 6}}}).ok());
    ASSERT_TRUE(save_window_positions(file_, {{"main", {300, 200}}}).ok());
    const WindowPositions expected = {{"browser", {5, 6}}, {"main", {300, 200}}};
    EXPECT_EQ(read_window_positions(file_), expected);
    // Position only: nothing about the size is kept.
    EXPECT_EQ(utils::read_file(file_).value().find("width"), std::string::npos);
}

TEST_F(WindowStateFile, DamagedFilesAndEntriesAreSkipped) {
    // Damage is judged per entry where the JSON can be read: the string "1" for x loses "main" but
    // keeps "b". Both coordinates must be present and be integers, so 1.5 is refused, and so is
    // 99999999999, which does not fit in 32 bits. Unknown keys are ignored.
    const std::vector<std::pair<std::string, WindowPositions>> cases = {
        {"", {}},
        {"not json", {}},
        {"[1,2]", {}},
        {R"({"main": {"x": 1}})", {}},
        {R"({"main": {"x": "1", "y": 2}, "b": {"x": 3, "y": 4}})", {{"b", {3, 4}}}},
        {R"({"main": {"x": 1.5, "y": 2}})", {}},
        {R"({"main": {"x": 99999999999, "y": 2}})", {}},
        {R"({"main": {"x": 7, "y": 8, "width": 10, "extra": true}})", {{"main", {7, 8}}}},
    };
    for (const auto& [text, expected] : cases) {
        write(text);
        EXPECT_EQ(read_window_positions(file_), expected) << text;
    }
    // A damaged file is replaced by a sound one on the next save.
    write("{broken");
    ASSERT_TRUE(save_window_positions(file_, {{"main", {1, 2}}}).ok());
    EXPECT_EQ(read_window_positions(file_), (WindowPositions{{"main", {1, 2}}}));
}

TEST(WindowPositionReach, OnlyWhereTheTitleStripCanBeGrabbed) {
    // The monitors stand side by side: the second covers x from 1920 to 3200 and is only 1024
    // high.
    const std::vector<ScreenRect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        WindowPosition pos;
        bool expected;
    };
    // The window is 1100 wide, so at x = -1000 it reaches to x = 100, and at -1050 only to 50. At
    // y = 1060 just 20 px are left above the lower edge at 1080. At y = -20 most of the window is
    // on screen, yet it cannot be dragged, because its top is not.
    const std::vector<Case> cases = {
        {{100, 100}, true},   {{2000, 500}, true},  // on the second monitor
        {{1900, 10}, true},                         // across both
        {{-1000, 10}, true},                        // mostly off to the left, but 100 px of its top strip remain
        {{-1050, 10}, false},                       // only 50 px left
        {{100, 1060}, false},                       // the title strip would sit below the screen's edge
        {{100, -20}, false},                        // title strip above the screen
        {{5000, 100}, false},                       // a monitor that has gone
    };
    for (const auto& c : cases) {
        EXPECT_EQ(position_is_reachable(c.pos, 1100, 720, two), c.expected) << c.pos.x << "," << c.pos.y;
    }
    // With no monitors known, no position counts as reachable, not even the origin.
    EXPECT_FALSE(position_is_reachable({0, 0}, 1100, 720, {}));
}

TEST(AppContext, TheOneFixedSizeUndecoratedHiddenMainWindow) {
    const AppContext ctx = build_app_context();
    EXPECT_EQ(ctx.identity.product_name, "Tavrel");
    EXPECT_EQ(ctx.identity.version, "0.1.6");
    EXPECT_EQ(ctx.identity.identifier, "com.core.Tavrel");
    ASSERT_EQ(ctx.windows.size(), 1u);
    const WindowConfig& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Brimvale");
    EXPECT_EQ(std::tie(w.width, w.height), std::make_tuple(1100, 720));
    // Minimum and maximum equal the size itself, which fixes it along with the resizable flag.
    EXPECT_EQ(std::tie(w.min_width, w.min_height, w.max_width, w.max_height), std::make_tuple(1100, 720, 1100, 720));
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.transparent);
    EXPECT_FALSE(w.decorations);
    EXPECT_FALSE(w.shadow);
    // The configuration asks for neither a position nor centring.
    EXPECT_FALSE(w.x.has_value() || w.center);
    EXPECT_EQ(app_url(w.url), "tavrel://app/index.html");
    EXPECT_EQ(app_url("/assets/a.js"), "tavrel://app/assets/a.js");
}

TEST(AppContext, BuiltOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    bool other_thread = false;
    const auto caller = pthread_self();
    // The function writes to locals of the test through references, and they are read right after
    // the call. The test therefore relies on the call returning only when the thread's work is
    // done.
    ASSERT_TRUE(run_on_thread_with_stack(kContextThreadStack, [&] {
        pthread_attr_t attr;
        // A fatal failure in here leaves just the lambda. stack then stays 0, so the size check
        // after the call fails too.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        // pthread_getattr_np initialises attr, and it has to be destroyed again.
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(caller, pthread_self());
    }));
    EXPECT_TRUE(other_thread);
    EXPECT_GE(stack, std::size_t{8} * 1024 * 1024);
    // One byte is below the smallest stack pthreads accept. The call has to report false and must
    // not fall back to running the function elsewhere, which the ADD_FAILURE would reveal.
    EXPECT_FALSE(run_on_thread_with_stack(1, [] { ADD_FAILURE() << "a 1-byte stack cannot be had"; }));
}

}  // namespace
}  // namespace tavrel::shell
