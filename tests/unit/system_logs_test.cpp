// Reading the daily logs back and the diagnostic archive with its protected form.
#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "system/diagnostic.hpp"
#include "system/logs.hpp"
#include "system/protected_archive.hpp"
#include "utils/logger.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavrel::testing::read_text;
using tavrel::testing::TempDir;
using tavrel::testing::write_text;

// The log tests store lines in encoded form and check what the readers make of them, down to lines
// that do not decode. The Archive fixture lays out logs and settings in a temporary directory,
// lets build_diagnostic_archive pack them, and reopens the result in memory with zip_entries. With
// a password the output takes the protected form, which has to pass through
// decrypt_diagnostic_file before it can be read as a ZIP. The remaining tests call the helpers
// directly: redaction, the age limit, the protected format and the private output folder.
std::string encoded(const std::string& line) { return tavrel::utils::encode_log_line(line); }

TEST(LogReader, DecodesWhatItCanAndKeepsTheRestAsStoredEvenWhenItIsNotUtf8) {
    // Each line takes a different path: text that is not base64 stays as it is, blanks shrink to
    // an empty line, and a carriage return is dropped. The stray byte FF becomes the replacement
    // character EF BF BD. The base64 of FF FE does decode, but not to UTF-8, so its stored text is
    // kept. The last line has no newline and gains one.
    const std::string raw = encoded("first") + "\n" + "not base64!\n" + "   \n" + "bad \xFF byte\r\n" +
                            tavrel::utils::base64_encode("\xFF\xFE") + "\n" + encoded("last");
    const std::string text = tavrel::system::decode_log_text(raw);
    EXPECT_EQ(text,
              "first\nnot base64!\n\nbad \xEF\xBF\xBD byte\n" + tavrel::utils::base64_encode("\xFF\xFE") + "\nlast\n");
}

TEST(LogReader, RecentLinesComeFromTheNewestLogFile) {
    TempDir dir("tavrel-logs");
    // The dates in the names run against the modification times set below, so the test passes only
    // if the time decides which file is newest.
    const fs::path older = dir.path() / "Tavrel.2025-01-02.log";
    const fs::path newer = dir.path() / "Tavrel.2025-01-01.log";
    write_text(older, encoded("old") + "\n");
    write_text(newer, encoded("1") + "\n" + encoded("2") + "\n" + encoded("3") + "\n");
    // This file and the next get the latest times of all, yet neither may be chosen: one differs
    // in the case of its prefix, the other in its extension.
    write_text(dir.path() / "tavrel.2025-01-03.log", encoded("lower case") + "\n");
    write_text(dir.path() / "Tavrel.2025-01-03.log.bak", encoded("other extension") + "\n");
    fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(2));
    fs::last_write_time(newer, fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::last_write_time(dir.path() / "tavrel.2025-01-03.log", fs::file_time_type::clock::now());
    fs::last_write_time(dir.path() / "Tavrel.2025-01-03.log.bak", fs::file_time_type::clock::now());

    // A limit above the three stored lines returns them all, and a limit of 2 keeps the last two
    // in their original order. Lines are joined without a final newline.
    EXPECT_EQ(tavrel::system::recent_log_lines(dir.path(), 200).value(), "1\n2\n3");
    EXPECT_EQ(tavrel::system::recent_log_lines(dir.path(), 2).value(), "2\n3");
    EXPECT_EQ(tavrel::system::recent_log_lines(dir.path(), 0).value(), "");

    // A folder without logs and a folder that cannot be read give different errors.
    TempDir empty("tavrel-logs-empty");
    EXPECT_EQ(tavrel::system::recent_log_lines(empty.path(), 5).error(), "未找到日志文件");
    EXPECT_TRUE(
        tavrel::system::recent_log_lines(empty.path() / "missing", 5).error().starts_with("读取日志目录失败: "));
}

// Keys that hold secrets are removed whole, while a url inside subscriptions keeps its key and
// only has its value replaced, even when that value is the number 3. List items that are not
// objects, such as the 5, pass through unchanged.
TEST(Redaction, SecretsGoAtEveryDepth) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(R"({
        "token": "t", "keep": 1,
        "subscriptions": [{"url": "https://x/sub?token=1", "name": "n"}, 5],
        "nested": {"password": "p", "deeper": [{"secret": "s", "api_key": "k", "auth_data": "a", "ok": true}],
                   "subscriptions": [{"url": 3}]}
    })");
    tavrel::system::redact_secrets(doc);
    EXPECT_EQ(doc, nlohmann::ordered_json::parse(R"({
        "keep": 1,
        "subscriptions": [{"url": "[REDACTED]", "name": "n"}, 5],
        "nested": {"deeper": [{"ok": true}], "subscriptions": [{"url": "[REDACTED]"}]}
    })"));
}

TEST(LogCutOff, DayCountsOfAnySizeNeitherOverflowNorSkipFreshFiles) {
    const auto now = std::chrono::system_clock::now();
    // File times and system times use different clocks whose epochs may differ, so modified_since
    // has to convert before it compares.
    const auto fresh = fs::file_time_type::clock::now();
    const auto old = fresh - std::chrono::hours(24 * 10);
    EXPECT_TRUE(tavrel::system::modified_since(fresh, now, 7));
    EXPECT_FALSE(tavrel::system::modified_since(old, now, 7));
    // This many days is about 3.7e23 nanoseconds, far beyond the 9.2e18 that 64 bits can hold. The
    // limit must still admit every file instead of wrapping round to a late date.
    EXPECT_TRUE(tavrel::system::modified_since(old, now, 0xFFFFFFFFu));
    // Zero days puts the limit at now, so even a file one minute old is outside it.
    EXPECT_FALSE(tavrel::system::modified_since(fresh - std::chrono::minutes(1), now, 0));
}

// The entries of a ZIP held in memory, in order, with their contents.
std::vector<std::pair<std::string, std::string>> zip_entries(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. The library reads from it directly, so bytes must
    // stay alive until the archive is closed.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
    std::vector<std::pair<std::string, std::string>> out;
    if (za == nullptr) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        // The index gives the uncompressed size, so a single read into a buffer of that length
        // fetches the whole entry.
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, i, 0);
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
        out.emplace_back(st.name, data);
    }
    zip_close(za);
    return out;
}

class Archive : public ::testing::Test {
protected:
    // Runs before each Archive test. The log has just been written, so it falls within the default
    // seven days unless a test moves its time back.
    void SetUp() override {
        write_text(logs() / "Tavrel.2025-01-01.log", encoded("a log line") + "\n");
        // This and the next two names must stay out of the archive: an upper-case extension, a dot
        // file that has no extension in the eyes of fs::path, and a name whose last extension is
        // .old.
        write_text(logs() / "CAPS.LOG", "x\n");
        write_text(logs() / ".log", "x\n");
        write_text(logs() / "Tavrel.log.old", "x\n");
        write_text(config() / "settings.yaml", "general:\n  language: en-US\n");
        // The output folder lies beside logs and config, so archives do not end up among their own
        // sources.
        auto out = tavrel::system::private_diagnostic_dir(dir_.path());
        ASSERT_TRUE(out.ok()) << out.error();
        sources_.log_dir = logs();
        sources_.config_dir = config();
        sources_.output_dir = out.value();
        sources_.now = std::chrono::system_clock::now();
        sources_.machine_record = {{"system", {{"os", "linux"}}}, {"coreVersion", "v1"}};
    }
    fs::path logs() const { return dir_.path() / "logs"; }
    fs::path config() const { return dir_.path() / "config"; }

    TempDir dir_{"tavrel-archive"};
    tavrel::system::DiagnosticSources sources_;
};

// Default options include everything and set no password. The entry order is part of what is
// checked, and file_count covers the generated JSON entries as well as the log.
TEST_F(Archive, HoldsTheLogsTheSettingsTheLiveRecordAndTheMetadataInOrder) {
    auto r = tavrel::system::build_diagnostic_archive({}, sources_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->file_count, 4u);
    EXPECT_FALSE(r->encrypted);
    EXPECT_TRUE(r->file_path.filename().string().starts_with("brimvale-diagnostic-"));
    EXPECT_EQ(r->file_path.extension(), ".zip");
    const std::string bytes = read_text(r->file_path);
    EXPECT_EQ(r->file_size, bytes.size());
    const auto entries = zip_entries(bytes);
    ASSERT_EQ(entries.size(), 4u);
    // The log is stored in the archive decoded, as readable text.
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"logs/Tavrel.2025-01-01.log", "a log line\n"}));
    EXPECT_EQ(entries[1].first, "config/settings.json");
    // The settings start as YAML on disk and are converted to JSON on the way in.
    EXPECT_EQ(json::parse(entries[1].second)["general"]["language"], "en-US");
    EXPECT_EQ(entries[2].first, "diagnostic.json");
    EXPECT_EQ(json::parse(entries[2].second)["coreVersion"], "v1");
    EXPECT_EQ(entries[3].first, "metadata.json");
    const json meta = json::parse(entries[3].second);
    EXPECT_EQ(meta["encrypted"], false);
    EXPECT_EQ(meta["logDays"], 7);
    EXPECT_TRUE(meta["exportTime"].get<std::string>().ends_with("+00:00"));
    // Checked on the raw text because parsing would hide the order of the keys.
    EXPECT_TRUE(entries[3].second.starts_with(R"({"appVersion":"0.1.6","encrypted":false,"exportTime":)"));

    struct stat st {};
    ASSERT_EQ(::stat(sources_.output_dir.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: full access for the owner and
    // none for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Archive, OptionsLeavePartsOut) {
    tavrel::system::DiagnosticExportOptions options;
    options.include_system_info = false;
    options.include_config = false;
    options.log_days = 0;
    // With log_days at 0 the limit is the time taken in SetUp. An hour's distance puts the log
    // clearly before it, whatever the resolution of file times.
    fs::last_write_time(logs() / "Tavrel.2025-01-01.log", fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto r = tavrel::system::build_diagnostic_archive(options, sources_);
    ASSERT_TRUE(r.ok());
    // The count falls to 0, so metadata.json goes too when these parts are switched off.
    EXPECT_EQ(r->file_count, 0u);
    EXPECT_TRUE(zip_entries(read_text(r->file_path)).empty());
}

TEST_F(Archive, WithAPasswordOnlyTheProtectedFormIsWrittenAndOnlyTheRightPasswordOpensIt) {
    tavrel::system::DiagnosticExportOptions options;
    // A password outside ASCII checks that its bytes are handled alike when protecting and when
    // opening.
    options.password = "pässword";
    auto r = tavrel::system::build_diagnostic_archive(options, sources_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->encrypted);
    EXPECT_TRUE(r->file_path.string().ends_with(".zip.enc"));
    const std::string text = read_text(r->file_path);
    EXPECT_TRUE(text.starts_with("BRIMVALE-ENC-V1\n"));
    EXPECT_FALSE(text.ends_with("\n"));
    // The protected file itself passes, since the extension of a name ending in .zip.enc is .enc.
    // This loop has to come before the successful decryption, which puts a .zip into the same
    // folder.
    for (const auto& e : fs::directory_iterator(sources_.output_dir)) {
        EXPECT_NE(e.path().extension(), ".zip") << "no plain copy: " << e.path();
    }

    // Without an output path the result goes to default_decrypted_path. A wrong password must fail
    // before anything is written there.
    auto wrong = tavrel::system::decrypt_diagnostic_file(r->file_path, "wrong", std::nullopt);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "Wrong password or damaged archive");
    const fs::path expected = tavrel::system::default_decrypted_path(r->file_path);
    EXPECT_FALSE(fs::exists(expected));

    auto right = tavrel::system::decrypt_diagnostic_file(r->file_path, "pässword", std::nullopt);
    ASSERT_TRUE(right.ok()) << right.error();
    EXPECT_EQ(right.value(), expected);
    EXPECT_EQ(expected.extension(), ".zip");
    const auto entries = zip_entries(read_text(expected));
    ASSERT_EQ(entries.size(), 4u);
    // The metadata inside the ZIP records that a password was used, even though the ZIP itself is
    // plain once opened.
    EXPECT_EQ(json::parse(entries[3].second)["encrypted"], true);

    // An empty password is not the same as none: it is refused in both directions instead of
    // producing an unprotected archive.
    options.password = "";
    EXPECT_EQ(tavrel::system::build_diagnostic_archive(options, sources_).error(), "Password must not be empty");
    EXPECT_EQ(tavrel::system::decrypt_diagnostic_file(r->file_path, "", std::nullopt).error(),
              "Password must not be empty");
}

TEST(ProtectedForm, MalformedFilesAreRefused) {
    const std::string zip = "PK";
    // The header must match byte for byte, so a Windows line ending after it is enough for
    // refusal.
    EXPECT_EQ(tavrel::system::unprotect_archive("BRIMVALE-ENC-V1\r\nAAAA", "p").error(),
              "Invalid encrypted file format");
    EXPECT_EQ(tavrel::system::unprotect_archive("short", "p").error(), "Invalid encrypted file format");
    // One newline added to the end gets past the header check and fails in the base64 step, so the
    // text must be stored without a final newline.
    EXPECT_TRUE(tavrel::system::unprotect_archive(tavrel::system::protect_archive(zip, "p") + "\n", "p")
                    .error()
                    .starts_with("Failed to decode base64: "));
    // scramble is its own inverse: a second pass with the same key restores the input.
    EXPECT_EQ(tavrel::system::scramble(tavrel::system::scramble("bytes", "key"), "key"), "bytes");
    // A doubled .zip ends up single. A name with no .zip gains one, and a bare file name is placed
    // under "./".
    EXPECT_EQ(tavrel::system::default_decrypted_path("/tmp/x/a.zip.zip.enc"), fs::path("/tmp/x/a.zip"));
    EXPECT_EQ(tavrel::system::default_decrypted_path("a.enc"), fs::path("./a.zip"));
}

TEST(PrivateFolder, AFolderOpenToOthersOrALinkIsRefused) {
    TempDir dir("tavrel-private");
    const fs::path target = dir.path() / "elsewhere";
    fs::create_directories(target);
    // The link carries the very name private_diagnostic_dir looks for, built from the effective
    // user id. It is refused although its target is an ordinary folder of the same user.
    fs::create_directory_symlink(target, dir.path() / ("brimvale-diagnostic-" + std::to_string(::geteuid())));
    EXPECT_TRUE(
        tavrel::system::private_diagnostic_dir(dir.path()).error().starts_with("Failed to create temp directory: "));

    // A second temporary directory is needed because the link already occupies that name in the
    // first.
    TempDir open("tavrel-private-open");
    const fs::path folder = open.path() / ("brimvale-diagnostic-" + std::to_string(::geteuid()));
    // The mode is set in a separate step because the umask would take bits away from a newly
    // created folder.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    EXPECT_FALSE(tavrel::system::private_diagnostic_dir(open.path()).ok());
}

}  // namespace
