// The state record file: metadata in memory, state.json written whole at every change.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/state_file.hpp"
#include "support/temp_env.hpp"
#include "utils/clock.hpp"
#include "utils/fs.hpp"

using namespace tavrel;
using namespace tavrel::config;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test drives StateFile against a real temporary directory and a hand-moved clock, then
// compares two views of one record: what get_metadata returns from memory and what the file on
// disk holds. Every save goes through set_metadata, except that one test calls
// serialize_system_state directly to look at the modification entries. The clock stands at
// 2024-01-01T00:00:00Z until a test advances it, so expected time stamps can be written out as
// fixed text.
class StateFileTest : public ::testing::Test {
protected:
    // Reads the disk again on each call, so an assertion sees the saved bytes and not StateFile's
    // own memory.
    std::string file() const { return utils::read_file(path_).value(); }

    tavrel::testing::TempDir tmp_{"tavrel-state"};
    // Members are initialised in declaration order, and dir_ and path_ are built from the ones
    // above them, so this order must stay.
    fs::path dir_ = tmp_.path();
    // The two folders above the file do not exist at first. Tests that do not create them rely on
    // the first save doing so.
    fs::path path_ = dir_ / "data" / "com.core.Tavrel" / "state.json";
    // 2024-01-01T00:00:00Z
    utils::ManualClock clock_;
};

TEST_F(StateFileTest, FirstSetWritesAFreshRecord) {
    // A file from an earlier run is neither read nor touched until the first change.
    ASSERT_TRUE(utils::ensure_dir(path_.parent_path()).ok());
    ASSERT_TRUE(utils::write_file_atomic(path_, R"({"metadata":{"best_api":"https://old"}})").ok());
    StateFile state(path_, clock_);
    EXPECT_FALSE(state.get_metadata("best_api").has_value());
    EXPECT_EQ(file(), R"({"metadata":{"best_api":"https://old"}})");

    // Advancing after construction but before the first set separates the two stamps: created_at
    // keeps the construction time, while updated_at shows the 1.5 s of the save.
    clock_.advance(1500ms);
    ASSERT_TRUE(state.set_metadata("best_api", "https://panel.example").ok());
    // Comparing the whole text also fixes the key order, the two-space indent and the absence of a
    // final newline, none of which a parsed comparison would notice.
    const std::string expected =
        "{\n"
        "  \"version\": 1,\n"
        "  \"created_at\": \"2024-01-01T00:00:00Z\",\n"
        "  \"updated_at\": \"2024-01-01T00:00:01.500Z\",\n"
        "  \"pid\": " +
        std::to_string(::getpid()) +
        ",\n"
        "  \"clean_shutdown\": false,\n"
        "  \"modifications\": [],\n"
        "  \"metadata\": {\n"
        "    \"best_api\": \"https://panel.example\"\n"
        "  }\n"
        "}";
    EXPECT_EQ(file(), expected);
    EXPECT_EQ(state.get_metadata("best_api"), "https://panel.example");
}

TEST_F(StateFileTest, MetadataValues) {
    StateFile state(path_, clock_);
    EXPECT_FALSE(state.get_metadata("oss_config").has_value());
    ASSERT_TRUE(state.set_metadata("oss_config", "{\"a\":1}").ok());
    ASSERT_TRUE(state.set_metadata("oss_config", "second").ok());
    ASSERT_TRUE(state.set_metadata("oss_cache_time", "").ok());
    EXPECT_EQ(state.get_metadata("oss_config"), "second");
    // A value cleared to the empty text stays present.
    EXPECT_EQ(state.get_metadata("oss_cache_time"), "");
    auto j = nlohmann::json::parse(file());
    EXPECT_EQ(j["metadata"], (nlohmann::json{{"oss_config", "second"}, {"oss_cache_time", ""}}));
}

// The fraction is written in groups of three digits, as few as hold the value: none for 2 s, three
// for 250 ms, six for 250 us and nine for 100 ns.
TEST_F(StateFileTest, TimeStampDigits) {
    struct Case {
        std::chrono::nanoseconds after;
        const char* text;
    };
    const Case cases[] = {
        {2s, "2024-01-01T00:00:02Z"},
        {2s + 250ms, "2024-01-01T00:00:02.250Z"},
        {2s + 250us, "2024-01-01T00:00:02.000250Z"},
        {2s + 100ns, "2024-01-01T00:00:02.000000100Z"},
    };
    for (const auto& c : cases) {
        // A new clock per case makes each offset count from the same start. With a shared clock
        // the advances would add up.
        utils::ManualClock clock;
        StateFile state(path_, clock);
        clock.advance(c.after);
        ASSERT_TRUE(state.set_metadata("k", "v").ok());
        EXPECT_EQ(nlohmann::json::parse(file())["updated_at"], c.text);
    }
}

TEST_F(StateFileTest, FailedSaveKeepsTheValueInMemory) {
    // An ordinary file stands where the parent folder is needed, so creating the folder fails
    // whatever rights the test runs with.
    ASSERT_TRUE(utils::write_file_atomic(dir_ / "blocked", "x").ok());
    StateFile state(dir_ / "blocked" / "state.json", clock_);
    auto r = state.set_metadata("best_api", "https://x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "E3003");
    // rfind with position 0 can match only at the very start, which makes this a prefix test. The
    // rest of the message depends on the system.
    EXPECT_EQ(r.error().text().rfind("Failed to create directory: ", 0), 0u) << r.error().text();
    // The value enters memory before the save and is not rolled back when the save fails.
    EXPECT_EQ(state.get_metadata("best_api"), "https://x");

    // The file's place taken by a folder: the write fails.
    ASSERT_TRUE(utils::ensure_dir(path_).ok());
    StateFile blocked(path_, clock_);
    auto w = blocked.set_metadata("k", "v");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text().rfind("Failed to write state file: ", 0), 0u) << w.error().text();
}

TEST_F(StateFileTest, ModificationsAndCustomKinds) {
    SystemState s;
    s.created_at = s.updated_at = clock_.system_now();
    // The fields are given by position, in the order the JSON below shows: kind, time, original,
    // modified, description, restored, restored time. An empty optional is written as null, not
    // left out.
    s.modifications.push_back({{BuiltinModification::SystemProxy},
                               clock_.system_now(),
                               std::nullopt,
                               "127.0.0.1:7890",
                               "proxy",
                               false,
                               std::nullopt});
    // A kind held as a string takes the custom form, an object around the name, where a built-in
    // kind is a plain string.
    s.modifications.push_back(
        {{std::string("hosts")}, clock_.system_now(), "a", "b", std::nullopt, true, clock_.system_now()});
    // ordered_json keeps the keys as they were written. The default json type sorts them, and
    // dump() below could then not check their order.
    auto j = nlohmann::ordered_json::parse(serialize_system_state(s));
    EXPECT_EQ(j["pid"], nullptr);
    EXPECT_EQ(
        j["modifications"][0].dump(),
        R"({"modification_type":"system_proxy","timestamp":"2024-01-01T00:00:00Z","original_value":null,"modified_value":"127.0.0.1:7890","description":"proxy","restored":false,"restored_at":null})");
    EXPECT_EQ(j["modifications"][1]["modification_type"].dump(), R"({"custom":"hosts"})");
    EXPECT_EQ(j["modifications"][1]["restored_at"], "2024-01-01T00:00:00Z");
}

// Saves run one at a time and each writes the newest record, so after concurrent sets the file
// holds every value.
TEST_F(StateFileTest, ConcurrentSetsAllReachTheFile) {
    StateFile state(path_, clock_);
    constexpr int kThreads = 32;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Holds every thread until all 32 have arrived, so that the sets overlap as much as
            // possible.
            start.arrive_and_wait();
            // i is captured by value because the loop goes on changing it. state and start are
            // captured by reference and outlive the threads, which are joined below.
            EXPECT_TRUE(state.set_metadata("key" + std::to_string(i), std::to_string(i)).ok());
        });
    }
    for (auto& t : threads) t.join();
    auto meta = nlohmann::json::parse(file())["metadata"];
    // An older record written over a newer one would show up here as missing keys.
    EXPECT_EQ(meta.size(), static_cast<std::size_t>(kThreads));
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(meta["key" + std::to_string(i)], std::to_string(i));
    // No temporary files are left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path_.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

}  // namespace
