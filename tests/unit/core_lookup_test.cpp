// Where the core executable is looked for, in which order, what is logged, and which
// configuration file is chosen.
#include "core/lookup.hpp"

#include <gtest/gtest.h>

#include "core_test_support.hpp"

namespace tavrel::core {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::write_text;

// Gives a path in the quoted form in which the log messages show it.
std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

// An installation (root/app holds our executable), a data folder, a development project folder
// and a working folder, all empty until a test puts a core somewhere.
class Layout {
public:
    fs::path app() const { return dir_.path() / "app"; }
    fs::path data() const { return dir_.path() / "data"; }
    fs::path project() const { return dir_.path() / "project"; }
    fs::path cwd() const { return dir_.path() / "cwd"; }

    // Every place in search order: the five of the installation, then the development ones.
    std::vector<fs::path> places() const {
        // The list starts with the function under test, so its order is checked on its own in the
        // first test. The tests rely on the positions: 0 to 4 are the installation, 5 is the data
        // folder, 6 to 8 are the other development places.
        auto all = installed_core_places(app());
        all.push_back(data() / "bin" / kCoreExecutableName);
        all.push_back(project() / "bin" / kCoreExecutableName);
        all.push_back(cwd() / kDevProjectFolder / "bin" / kCoreExecutableName);
        all.push_back(cwd() / "bin" / kCoreExecutableName);
        return all;
    }

    CoreLookupContext context(bool development) const {
        // Two installed places go through "app/..", and the system resolves such a path only when
        // "app" itself exists. The folder is therefore made before any lookup.
        fs::create_directories(app());
        CoreLookupContext c;
        c.exe_dir = app();
        // The data folder is handed over as a function that can fail. The lambda holds this, so
        // the Layout has to outlive the context it returns.
        c.data_dir = [this]() -> AppResult<fs::path> { return data(); };
        c.development_places = development;
        c.dev_project_dir = project().string();
        c.cwd = cwd();
        return c;
    }

private:
    TempDir dir_;
};

TEST(LocateCoreBinary, InstalledPlacesComeFirstInTheirOrder) {
    const std::vector<std::string> expected_suffix = {"/app/mihomo", "/app/sidecar/mihomo", "/app/bin/mihomo",
                                                      "/app/../Resources/mihomo", "/app/../Resources/bin/mihomo"};
    Layout layout;
    const auto installed = installed_core_places(layout.app());
    ASSERT_EQ(installed.size(), expected_suffix.size());
    for (std::size_t i = 0; i < installed.size(); ++i) {
        // Only the end of each path is compared, because the temporary folder in front differs
        // from run to run.
        EXPECT_TRUE(installed[i].string().ends_with(expected_suffix[i])) << installed[i];
    }

    const auto places = layout.places();
    // Runs parallel to places: the five installed ones are logged without a note, and both places
    // under the working folder share the same one.
    const std::vector<std::string> notes = {
        "", "", "", "", "", " (dev data dir)", " (TAVREL_NATIVE_DIR/bin)", " (cwd)", " (cwd)"};
    // Filling the places from the last to the first, the earliest filled one always wins.
    for (std::size_t i = places.size(); i-- > 0;) {
        // Files from earlier rounds stay. At i = 3 the places 3 to 8 are all filled and place 3
        // has to win, so each round checks one step of the order.
        write_text(places[i], "#!/bin/sh\n", true);
        // A fresh capture in each round keeps the messages of earlier lookups out of the
        // comparison.
        LogCapture log;
        auto found = locate_core_binary(layout.context(true));
        ASSERT_TRUE(found.ok()) << i;
        EXPECT_EQ(found.value(), places[i]);
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{"Found Mihomo binary at" + notes[i] + ": " + q(places[i])}));
    }
}

TEST(LocateCoreBinary, ReleaseBuildsNeverTakeACoreFromWritablePlaces) {
    Layout layout;
    const auto places = layout.places();
    // All four development places hold a core and the installation holds none, so a lookup that
    // strays outside the installation would succeed here.
    for (std::size_t i = 5; i < places.size(); ++i) write_text(places[i], "#!/bin/sh\n", true);

    LogCapture log;
    auto found = locate_core_binary(layout.context(false));
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), AppError::core_not_found());
    std::vector<std::string> expected = {"Mihomo binary not found. Searched paths:"};
    // The listing names just the five installed places. The cores that do exist elsewhere are not
    // mentioned, since they were not searched.
    for (std::size_t i = 0; i < 5; ++i) expected.push_back("  - " + q(places[i]) + " (exists: false)");
    EXPECT_EQ(log.messages(), expected);
}

TEST(LocateCoreBinary, NothingFoundListsTheInstalledPlacesAndTheDataPlace) {
    Layout layout;
    LogCapture log;
    auto found = locate_core_binary(layout.context(true));
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().code(), "E1002");
    const auto places = layout.places();
    std::vector<std::string> expected = {"Mihomo binary not found. Searched paths:"};
    // Six places are listed: the installed ones and the data folder. The three remaining
    // development places are searched too but do not appear in the message.
    for (std::size_t i = 0; i < 6; ++i) expected.push_back("  - " + q(places[i]) + " (exists: false)");
    EXPECT_EQ(log.messages(), expected);
    for (const auto& l : log.lines()) {
        // Lines of other targets may have any level, so only the lookup's own target is held to
        // ERROR.
        if (l.target == "brimvale_lib::commands::core") EXPECT_EQ(l.level, "ERROR") << l.message;
    }
}

TEST(LocateCoreBinary, FailsWithTheFolderLookupErrors) {
    Layout layout;
    auto no_data = layout.context(true);
    // Only the data folder fails here. As no core is installed, the lookup has to ask for it and
    // passes its error on unchanged instead of answering "not found".
    no_data.data_dir = [] { return AppResult<fs::path>(fail(AppError::runtime("Cannot determine data directory"))); };
    LogCapture log;
    auto r = locate_core_binary(no_data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::runtime("Cannot determine data directory"));
    EXPECT_TRUE(log.messages().empty()) << "no listing when the data folder is unknown";

    auto no_exe = layout.context(true);
    // The executable's folder is stored as a result, so an error kept in the context comes out of
    // the lookup. The data folder works in this context, which leaves the first as the only
    // possible cause.
    no_exe.exe_dir = fail(AppError::runtime("Failed to get exe path: gone"));
    EXPECT_EQ(locate_core_binary(no_exe).error(), AppError::runtime("Failed to get exe path: gone"));
}

TEST(LocateCoreBinary, TheOverrideReplacesOurOwnFolder) {
    TempDir dir;
    // The second argument stands in for the folder of the running program and becomes exe_dir as
    // it is.
    const auto context = process_core_lookup(Folders::under(dir.path()), dir.path());
    ASSERT_TRUE(context.exe_dir.ok());
    EXPECT_EQ(context.exe_dir.value(), dir.path());
    // Whether development places are searched comes from a constant of the build and not from the
    // folders passed in.
    EXPECT_EQ(context.development_places, kSearchDevelopmentPlaces);
}

TEST(ChooseCoreConfig, RuntimeThenTheDefaultFileNeverTheSubscriptionItself) {
    struct Case {
        std::vector<std::string> present;
        std::string chosen;
        std::vector<std::string> log;
    };
    // A present "sub.yaml" changes nothing. The default path is returned even when no such file
    // exists, so a missing file has to be handled by whoever opens it.
    const std::vector<Case> cases = {
        {{"runtime.yaml", "sub.yaml"}, "runtime.yaml", {"Using runtime config: "}},
        {{"runtime.yaml"}, "runtime.yaml", {"Using runtime config: "}},
        {{"sub.yaml"}, "mihomo/config.yaml", {}},
        {{}, "mihomo/config.yaml", {}},
        {{"mihomo/config.yaml"}, "mihomo/config.yaml", {}},
    };
    for (const auto& c : cases) {
        TempDir data;
        for (const auto& f : c.present) write_text(data.path() / f, "mode: rule\n");
        LogCapture log;
        auto chosen = choose_core_config(data.path());
        ASSERT_TRUE(chosen.ok());
        EXPECT_EQ(chosen.value(), data.path() / c.chosen) << c.chosen;
        std::vector<std::string> expected;
        // Only the choice of the runtime file is logged. For the default file the expected list
        // stays empty, so an extra message would fail the test.
        for (const auto& l : c.log) expected.push_back(l + q(data.path() / c.chosen));
        EXPECT_EQ(log.messages(), expected);
    }
}

}  // namespace
}  // namespace tavrel::core
