// The real application under Xvfb: it starts with fresh data and configuration folders, shows the
// undecorated 1100 x 720 window with the page in it, the page shows the version it read through
// the bridge, and the screen holds a drawn page with text on it, not a blank or an empty window.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "app_info.hpp"
#include "support/spawn.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find(':', start);
        if (end == std::string::npos) end = rest.size();
        if (access((rest.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs `argv` with `env`, collecting its standard output.
Outcome run_program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const tavrel::testing::SpawnedChild child = tavrel::testing::spawn_capturing(args, env, STDOUT_FILENO);
    Outcome r;
    if (child.pid < 0) {
        if (child.out >= 0) close(child.out);
        return r;
    }
    char buf[4096];
    for (ssize_t n; (n = read(child.out, buf, sizeof buf)) > 0;) r.output.append(buf, static_cast<std::size_t>(n));
    close(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(AppSmoke, TheWindowShowsThePageWithItsVersion) {
    const fs::path app = fs::path(TAVREL_BUILD_DIR) / "tavrel";
    if (!fs::exists(app)) GTEST_SKIP() << "the application is not built";
    for (const char* tool : {"xvfb-run", "Xvfb", "import"}) {
        if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    }

    std::string pattern = (fs::temp_directory_path() / "tavrel-smoke-XXXXXX").string();
    const fs::path dir = mkdtemp(pattern.data());
    // A display and a session bus of its own, whatever the test runs under.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v(*e);
        for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "XDG_DATA_HOME=",
                                 "XDG_CONFIG_HOME=", "XAUTHORITY="}) {
            if (v.rfind(drop, 0) == 0) goto skip;
        }
        env.push_back(v);
    skip:;
    }
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());

    const fs::path shot = dir / "screen.png";
    const fs::path log = dir / "app.log";
    const Outcome r = run_program(
        {std::string(TAVREL_SOURCE_DIR) + "/scripts/screenshot", app.string(), shot.string(), log.string()}, env);
    ASSERT_EQ(r.status, 0) << r.output;

    // The version, as the page shows it after asking the native half through the bridge.
    EXPECT_NE(r.output.find("page probe: version v" + std::string(tavrel::kAppVersion) + "\n"), std::string::npos)
        << r.output;

    // The main window: 1100 x 720 and without decorations.
    std::smatch m;
    const std::regex window_line(R"re(window: \S+ "Brimvale": .* (\d+)x(\d+)\+(-?\d+)\+(-?\d+))re");
    ASSERT_TRUE(std::regex_search(r.output, m, window_line)) << r.output;
    const int width = std::stoi(m[1]), height = std::stoi(m[2]), x = std::stoi(m[3]), y = std::stoi(m[4]);
    EXPECT_EQ(width, 1100);
    EXPECT_EQ(height, 720);
    // Motif hints: flags 0x2 (decorations given), decorations 0x0.
    EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0)"))) << r.output;

    // The screen inside the window: a drawn page with text, not a blank.
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(shot.c_str(), &error);
    ASSERT_NE(image, nullptr) << (error ? error->message : "");
    const int channels = gdk_pixbuf_get_n_channels(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    ASSERT_GE(gdk_pixbuf_get_width(image), x + width);
    ASSERT_GE(gdk_pixbuf_get_height(image), y + height);
    std::map<std::uint32_t, long> colours;
    for (int row = y; row < y + height; ++row) {
        for (int col = x; col < x + width; ++col) {
            const guchar* p = pixels + static_cast<std::ptrdiff_t>(row) * stride + col * channels;
            ++colours[(std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]];
        }
    }
    auto background = std::max_element(colours.begin(), colours.end(), [](const auto& a, const auto& b) {
                          return a.second < b.second;
                      })->first;
    const int br = int(background >> 16), bg = int((background >> 8) & 0xff), bb = int(background & 0xff);
    long ink = 0;  // pixels far from the background: glyphs, the icon, the controls
    for (const auto& [rgb, count] : colours) {
        const int d =
            std::abs(int(rgb >> 16) - br) + std::abs(int((rgb >> 8) & 0xff) - bg) + std::abs(int(rgb & 0xff) - bb);
        if (d > 150) ink += count;
    }
    const double area = double(width) * height;
    EXPECT_GT(colours.size(), 64u) << "hardly any colours: a blank window";
    EXPECT_GT(ink / area, 0.001) << "no text or image on the page";
    EXPECT_LT(ink / area, 0.5) << "the window is mostly not the page's background";
    g_object_unref(image);
    if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
