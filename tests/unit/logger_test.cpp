#include "utils/logger.hpp"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace tavrel::utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::string_literals;
using nlohmann::ordered_json;

using tavrel::testing::read_text;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;
using tavrel::testing::write_text;

std::vector<std::string> raw_lines(const fs::path& p) {
    std::vector<std::string> lines;
    const std::string text = read_text(p);
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "the file ends in the middle of a line";
    return lines;
}

// The records of a log file, decoded.
std::vector<std::string> records(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& line : raw_lines(p)) {
        auto decoded = decode_log_line(line);
        EXPECT_TRUE(decoded.ok()) << line;
        out.push_back(decoded.ok() ? decoded.value() : "");
    }
    return out;
}

std::vector<std::string> messages(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& r : records(p)) out.push_back(ordered_json::parse(r)["fields"]["message"].get<std::string>());
    return out;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

const SystemTime kDay = sys_days{2025y / January / 31};

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { reset_logger_for_tests(); }
    void TearDown() override { reset_logger_for_tests(); }

    Result<Unit, LoggerStartError> start(SystemTime now, LogLevel level = LogLevel::Info) {
        clock_ = std::make_shared<ManualClock>(now);
        return init_logger(LoggerConfig{level, dir_.path()}, clock_);
    }
    fs::path file(const std::string& date) const { return dir_.path() / ("Tavrel." + date + ".log"); }

    TempDir dir_;
    std::shared_ptr<ManualClock> clock_;
    ScopedEnv filter_{kLogFilterVariable, std::nullopt};
};

// ---- the record ------------------------------------------------------------------------------

TEST_F(LoggerTest, LineReadsBackAsTheCompactRecord) {
    ASSERT_TRUE(start(kDay + 10h + 20min + 30s + 123456789ns).ok());
    const unsigned line = __LINE__ + 1;
    TLOG_WARN("brimvale_lib::tray", "Tray: Quit requested \xc3\xa9",
              {{"count", 3}, {"path", fs::path("/a b")}, {"ok", true}, {"token", Redacted{}}});

    const auto recs = records(file("2025-01-31"));
    ASSERT_EQ(recs.size(), 2u);
    const auto init = ordered_json::parse(recs[0]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : init.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target", "filename", "line_number"}));
    EXPECT_EQ(
        init["fields"].dump(),
        ordered_json({{"message", "Logger initialized"}, {"log_dir", dir_.path().string()}, {"level", "INFO"}}).dump());
    EXPECT_EQ(init["target"], "brimvale_lib::utils::logger");
    EXPECT_EQ(init["filename"], "src/utils/logger.cpp");

    // Compact, ordered, UTF-8 as is, the file relative to the repository.
    EXPECT_EQ(recs[1], fmt::format(R"({{"timestamp":"2025-01-31T10:20:30.123456Z","level":"WARN",)"
                                   R"("fields":{{"message":"Tray: Quit requested )"
                                   "\xc3\xa9"
                                   R"(","count":3,"path":"/a b","ok":true,"token":"[redacted]"}},)"
                                   R"("target":"brimvale_lib::tray","filename":"tests/unit/logger_test.cpp",)"
                                   R"("line_number":{}}})",
                                   line));
}

TEST_F(LoggerTest, RecordsWithoutSourceAndWithBadUtf8) {
    ASSERT_TRUE(start(kDay).ok());
    log_message(LogLevel::Error, "brimvale_lib", "bad \xff byte");
    const auto recs = records(file("2025-01-31"));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1], R"({"timestamp":"2025-01-31T00:00:00.000000Z","level":"ERROR","fields":{"message":"bad )"
                       "\xef\xbf\xbd"
                       R"( byte"},"target":"brimvale_lib"})");
}

TEST_F(LoggerTest, StatementsBeforeInitAreDiscarded) {
    EXPECT_FALSE(log_enabled(LogLevel::Error, "brimvale_lib"));
    bool evaluated = false;
    TLOG_ERROR("brimvale_lib", (evaluated = true, "early"));
    EXPECT_FALSE(evaluated);
    log_record(LogLevel::Error, "brimvale_lib", __FILE__, __LINE__, "direct");
    ASSERT_TRUE(start(kDay).ok());
    EXPECT_EQ(messages(file("2025-01-31")), (std::vector<std::string>{"Logger initialized"}));
}

TEST_F(LoggerTest, ThreadsNeverInterleaveWithinALine) {
    ASSERT_TRUE(start(kDay).ok());
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                TLOG_INFO("brimvale_lib", fmt::format("t{} n{}", t, i), {{"pad", std::string(100, 'x')}});
        });
    }
    for (auto& th : threads) th.join();
    const auto msgs = messages(file("2025-01-31"));
    ASSERT_EQ(msgs.size(), 1u + kThreads * kEach);
    EXPECT_EQ(std::set<std::string>(msgs.begin(), msgs.end()).size(), msgs.size());
}

// ---- the line writer -------------------------------------------------------------------------

class LineWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_shared<ManualClock>(kDay + 12h);
        auto file = RollingFileWriter::open(dir_.path(), clock_);
        ASSERT_TRUE(file.ok());
        writer_ = std::make_unique<LogLineWriter>(std::move(file).value());
    }
    std::vector<std::string> lines() const { return raw_lines(dir_.path() / "Tavrel.2025-01-31.log"); }

    TempDir dir_;
    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<LogLineWriter> writer_;
};

TEST_F(LineWriterTest, KeyRepeatsEvery32BytesAndRestartsPerLine) {
    // XOR of zero bytes is the key itself.
    ASSERT_FALSE(writer_->write_all(std::string(70, '\0') + "\n" + std::string(5, '\0') + "\n"));
    const auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    const auto& key = log_key();
    const auto first = bytes_of(base64_decode(l[0]).value());
    ASSERT_EQ(first.size(), 70u);
    for (std::size_t k = 0; k < first.size(); ++k) EXPECT_EQ(first[k], key[k % 32]) << k;
    EXPECT_EQ(bytes_of(base64_decode(l[1]).value()), std::vector<std::uint8_t>(key.begin(), key.begin() + 5));
    EXPECT_EQ(decode_log_line(l[0]).value(), std::string(70, '\0'));
}

TEST_F(LineWriterTest, LineShapes) {
    struct Case {
        std::string record;
        std::size_t base64_size;
        bool two_pads;
    };
    const std::vector<Case> cases = {
        {"", 0, false}, {"x", 4, true}, {"xy", 4, false}, {"xyz", 4, false}, {std::string(33, 'a'), 44, false},
    };
    for (const auto& c : cases) ASSERT_FALSE(writer_->write_all(c.record + "\n"));
    const auto l = lines();
    ASSERT_EQ(l.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(l[i].size(), cases[i].base64_size) << i;
        EXPECT_EQ(l[i].ends_with("=="), cases[i].two_pads) << i;
        EXPECT_EQ(decode_log_line(l[i]).value(), cases[i].record) << i;
        EXPECT_EQ(encode_log_line(cases[i].record), l[i]) << i;
    }
    EXPECT_EQ(read_text(dir_.path() / "Tavrel.2025-01-31.log").find('\r'), std::string::npos);
}

TEST_F(LineWriterTest, BytesWithoutLineFeedWaitForIt) {
    ASSERT_FALSE(writer_->write_all("abc"));
    EXPECT_TRUE(lines().empty());
    ASSERT_FALSE(writer_->write_all("def\nxy"));
    ASSERT_FALSE(writer_->write_all("z\n\n"));
    const auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(decode_log_line(l[0]).value(), "abcdef");
    EXPECT_EQ(decode_log_line(l[1]).value(), "xyz");
    EXPECT_EQ(l[2], "");
}

TEST_F(LineWriterTest, ClosedWriterReportsAndWritesNothing) {
    writer_->close();
    EXPECT_TRUE(writer_->write_all("lost\n"));
    EXPECT_TRUE(lines().empty());
}

TEST(LogLineCodec, DecodeRejectsBadText) {
    EXPECT_FALSE(decode_log_line("not base64!").ok());
    EXPECT_FALSE(decode_log_line("eA").ok());
    EXPECT_EQ(decode_log_line(encode_log_line("hello") + "\n").value(), "hello");
    EXPECT_EQ(decode_log_line(encode_log_line("hello") + "\r\n").value(), "hello");
}

// ---- daily rolling ---------------------------------------------------------------------------

TEST(RollingFile, FirstLineAfterUtcMidnightGoesToTheNewDay) {
    TempDir dir;
    auto clock = std::make_shared<ManualClock>(kDay + 23h + 59min + 59s + 500ms);
    auto file = RollingFileWriter::open(dir.path(), clock);
    ASSERT_TRUE(file.ok());
    LogLineWriter w(std::move(file).value());
    const auto day = [&](const std::string& d) { return dir.path() / ("Tavrel." + d + ".log"); };

    ASSERT_FALSE(w.write_all("a\n"));
    clock->advance(499ms);  // 23:59:59.999
    ASSERT_FALSE(w.write_all("b\n"));
    clock->advance(1ms);  // midnight exactly
    ASSERT_FALSE(w.write_all("c\n"));
    EXPECT_EQ(records(day("2025-01-31")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(records(day("2025-02-01")), (std::vector<std::string>{"c"}));

    // The next day's file cannot be opened: lines stay in the old one.
    fs::create_directory(day("2025-02-02"));
    clock->advance(24h);
    ASSERT_FALSE(w.write_all("d\n"));
    EXPECT_EQ(records(day("2025-02-01")), (std::vector<std::string>{"c", "d"}));

    // The folder has gone by the following midnight: it is made again.
    fs::remove_all(day("2025-02-02"));
    const std::string kept = read_text(day("2025-02-01"));
    fs::remove_all(dir.path());
    clock->advance(24h);
    ASSERT_FALSE(w.write_all("e\n"));
    EXPECT_EQ(records(day("2025-02-03")), (std::vector<std::string>{"e"}));
    EXPECT_FALSE(kept.empty());
}

// ---- start-up --------------------------------------------------------------------------------

TEST_F(LoggerTest, TwoLaunchesOnOneDayKeepOnlyTheSecondRun) {
    write_text(file("2025-01-30"), "yesterday\n");
    ASSERT_TRUE(start(kDay + 9h).ok());
    TLOG_INFO("brimvale_lib", "first run");
    EXPECT_EQ(messages(file("2025-01-31")), (std::vector<std::string>{"Logger initialized", "first run"}));

    reset_logger_for_tests();
    ASSERT_TRUE(start(kDay + 17h).ok());
    TLOG_INFO("brimvale_lib", "second run");
    EXPECT_EQ(messages(file("2025-01-31")), (std::vector<std::string>{"Logger initialized", "second run"}));
    EXPECT_EQ(read_text(file("2025-01-30")), "yesterday\n");
    // The first run (it may have crashed) is kept beside, one generation.
    EXPECT_EQ(messages(file("2025-01-31.previous")), (std::vector<std::string>{"Logger initialized", "first run"}));

    reset_logger_for_tests();
    ASSERT_TRUE(start(kDay + 18h).ok());
    EXPECT_EQ(messages(file("2025-01-31.previous")), (std::vector<std::string>{"Logger initialized", "second run"}));
}

TEST_F(LoggerTest, LaunchDeletesTheUtcDatedFileWhateverTheLocalDate) {
    struct Case {
        const char* tz;
        SystemTime now;
        std::string utc, local;
    };
    const std::vector<Case> cases = {
        // West of UTC in the early UTC morning: the local date is still yesterday, whose log stays.
        {"TST8", kDay + 3h, "2025-01-31", "2025-01-30"},
        // East of UTC late in the UTC evening: the local date is already tomorrow.
        {"TST-10", kDay + 20h, "2025-01-31", "2025-02-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        ScopedEnv tz("TZ", std::string(c.tz));
        ASSERT_EQ(local_date_text(c.now), c.local);
        write_text(file(c.local), "other day\n");
        write_text(file(c.utc), "earlier run\n");
        write_text(dir_.path() / ("x" + file(c.utc).filename().string()), "look-alike\n");

        ASSERT_TRUE(start(c.now).ok());
        TLOG_INFO("brimvale_lib", "this run");
        EXPECT_EQ(read_text(file(c.local)), "other day\n");
        EXPECT_EQ(messages(file(c.utc)), (std::vector<std::string>{"Logger initialized", "this run"}));
        EXPECT_EQ(read_text(dir_.path() / ("x" + file(c.utc).filename().string())), "look-alike\n");
        reset_logger_for_tests();
    }
}

TEST_F(LoggerTest, StartFailures) {
    // The folder cannot be made: a file stands where a parent folder should be.
    write_text(dir_.path() / "plain", "x");
    auto r = init_logger(LoggerConfig{LogLevel::Info, dir_.path() / "plain" / "logs"});
    ASSERT_FALSE(r.ok());
    AppError e = to_app_error(r.error());
    EXPECT_EQ(e.code(), "E3003");
    EXPECT_NE(e.display().find("Not a directory"), std::string::npos) << e.display();

    // Today's file cannot be opened (a folder holds its name): E5001, no logger.
    fs::create_directory(file("2025-01-31"));
    r = start(kDay + 1h);
    ASSERT_FALSE(r.ok());
    e = to_app_error(r.error());
    EXPECT_EQ(e.code(), "E5001");
    EXPECT_TRUE(e.text().starts_with("Failed to create log appender: ")) << e.text();
    EXPECT_FALSE(e.line().has_value());
    EXPECT_FALSE(log_enabled(LogLevel::Error, "brimvale_lib"));

    // Only one logger per process.
    fs::remove(file("2025-01-31"));
    ASSERT_TRUE(start(kDay + 1h).ok());
    r = start(kDay + 2h);
    ASSERT_FALSE(r.ok());
    e = to_app_error(r.error());
    EXPECT_EQ(e.code(), "E3003");
    EXPECT_EQ(e.display(), "Runtime error: Logger already initialized");
    EXPECT_EQ(messages(file("2025-01-31")), (std::vector<std::string>{"Logger initialized"}));
}

// ---- the level filter ------------------------------------------------------------------------

TEST_F(LoggerTest, FilterVariable) {
    struct Probe {
        LogLevel level;
        const char* target;
        bool written;
    };
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        bool init_line;
        std::vector<Probe> probes;
    };
    using L = LogLevel;
    const std::vector<Case> cases = {
        {"unset",
         std::nullopt,
         true,
         {{L::Info, "brimvale_lib", true}, {L::Warn, "brimvale_lib", true}, {L::Debug, "brimvale_lib", false}}},
        {"debug", "debug", true, {{L::Debug, "brimvale_lib::tray", true}, {L::Trace, "brimvale_lib::tray", false}}},
        {"upper case", "TRACE", true, {{L::Trace, "mihomo", true}}},
        {"empty", "", false, {{L::Error, "brimvale_lib", false}}},
        {"off", "off", false, {{L::Error, "brimvale_lib", false}}},
        {"invalid directive",
         "debug,brimvale_lib=loud",
         true,
         {{L::Info, "brimvale_lib", true}, {L::Debug, "brimvale_lib", false}}},
        {"not a level", "verbose", true, {{L::Info, "x", true}, {L::Debug, "x", false}}},
        {"empty target", "=debug", true, {{L::Debug, "x", false}}},
        {"not UTF-8", "\xff", true, {{L::Info, "x", true}, {L::Debug, "x", false}}},
        {"target=level",
         "warn,brimvale_lib::config=debug",
         false,
         {{L::Debug, "brimvale_lib::config", true},
          {L::Debug, "brimvale_lib::config::settings", true},
          {L::Trace, "brimvale_lib::config::settings", false},
          {L::Debug, "brimvale_lib::configx", false},
          {L::Info, "brimvale_lib::tray", false},
          {L::Warn, "brimvale_lib::tray", true}}},
        {"most specific wins",
         "brimvale_lib::tray=trace, brimvale_lib=error",
         false,
         {{L::Trace, "brimvale_lib::tray", true},
          {L::Warn, "brimvale_lib::core", false},
          {L::Error, "brimvale_lib::core", true},
          {L::Error, "mihomo", false}}},
        {"later replaces earlier",
         "mihomo=error,mihomo=info,",
         false,
         {{L::Info, "mihomo", true}, {L::Error, "brimvale_lib", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv var(kLogFilterVariable, c.variable);
        ASSERT_TRUE(start(kDay).ok());
        std::vector<std::string> expected;
        if (c.init_line) expected.push_back("Logger initialized");
        for (std::size_t i = 0; i < c.probes.size(); ++i) {
            const auto& p = c.probes[i];
            const std::string msg = fmt::format("probe {} {} {}", i, level_name(p.level), p.target);
            EXPECT_EQ(log_enabled(p.level, p.target), p.written) << msg;
            TAVREL_LOG_AT(p.level, p.target, msg);
            if (p.written) expected.push_back(msg);
        }
        EXPECT_EQ(messages(file("2025-01-31")), expected);
        reset_logger_for_tests();
    }
}

TEST(LogFilterParse, Directives) {
    struct Case {
        std::string filter;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"info", true},   {"a::b=warn", true}, {" info , a=off ", true},
        {",,", true},     {"a=b=c", false},    {"a b=info", false},
        {"=info", false}, {"a=", false},       {"loud", false},
    };
    for (const auto& c : cases) EXPECT_EQ(LogFilter::parse(c.filter).has_value(), c.valid) << c.filter;

    const auto f = LogFilter::parse("a=trace,info,a::b=off").value();
    EXPECT_EQ(f.max_level(), static_cast<std::uint8_t>(LogLevel::Trace));
    EXPECT_TRUE(f.names_targets());
    EXPECT_FALSE(f.enabled(LogLevel::Error, "a::b::c"));
    EXPECT_TRUE(f.enabled(LogLevel::Trace, "a::c"));
    EXPECT_FALSE(f.enabled(LogLevel::Debug, "z"));
    EXPECT_FALSE(LogFilter{}.enabled(LogLevel::Error, "a"));
    EXPECT_EQ(LogFilter::from_variable(nullptr, LogLevel::Warn).max_level(), static_cast<std::uint8_t>(LogLevel::Warn));
}

// ---- secrets ---------------------------------------------------------------------------------

TEST(LogSecrets, RedactUrl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://panel.example/api/v1/client/subscribe?token=abc", "https://panel.example/api/v1/client/subscribe"},
        {"https://user:pass@panel.example:8443/path?x=1#frag", "https://panel.example:8443/path"},
        {"http://127.0.0.1:9090/configs", "http://127.0.0.1:9090/configs"},
        {"socks5://u:p@127.0.0.1:7890", "socks5://127.0.0.1:7890"},
        {"https://a@b@host/p@q", "https://host/p@q"},
        {"https://host#secret", "https://host"},
        {"u:p@host:1/x", "host:1/x"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
}

}  // namespace
}  // namespace tavrel::utils
