// The saved sign-in: its file form and modes, strict reading, and no secret in an error text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "auth/credentials.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace tavrel::auth;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;

// Each test gets its own folder. The members depend on their order: data_ and folders_ are both
// built from dir_, so dir_ must stay first.
class CredentialsTest : public ::testing::Test {
protected:
    TempDir dir_{"tavrel-credentials"};
    // Matters for the lookup with unknown folders, which falls back to this variable; it keeps
    // that case inside the temp folder too.
    ScopedEnv data_{"XDG_DATA_HOME", dir_.path().string()};
    const tavrel::Folders folders_ = tavrel::Folders::under(dir_.path());

    std::filesystem::path path() const { return credentials_path(folders_).value(); }
};

// Keeps the nine permission bits and drops the file type bits, so the result compares directly
// with an octal mode such as 0600.
unsigned mode_of(const std::filesystem::path& p) {
    // Zeroed first, so a path that cannot be read gives 0 and matches none of the expected modes.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST_F(CredentialsTest, LivesInTheDataFolderOrUnderTheDataHomeWhileTheFoldersAreUnknown) {
    EXPECT_EQ(path(), *folders_.data / ".auth_state.json");
    EXPECT_EQ(credentials_path(tavrel::Folders{}).value(), dir_.path() / "Tavrel" / ".auth_state.json");
}

// A missing file is a normal state: loading succeeds with an empty value, and deleting what is not
// there succeeds as well.
TEST_F(CredentialsTest, NoFileMeansNoOneIsSignedIn) {
    auto loaded = load_credentials(folders_);
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded.value());
    EXPECT_TRUE(delete_credentials(folders_).ok());
}

TEST_F(CredentialsTest, SavedWholeAndPrivateAndReadBack) {
    // The quote inside the token makes the exact text below also check JSON escaping.
    const AuthCredentials creds{"tok\"en", "eyJhbGciOiJIUzI1NiJ9.x.y", 1700000000};
    ASSERT_TRUE(save_credentials(folders_, creds).ok());
    EXPECT_EQ(path().filename().string().size(), 16u);
    // Pins the file byte for byte: two-space indent, this key order and no newline at the end.
    EXPECT_EQ(tavrel::testing::read_text(path()),
              "{\n  \"token\": \"tok\\\"en\",\n  \"auth_data\": \"eyJhbGciOiJIUzI1NiJ9.x.y\",\n  \"saved_at\": "
              "1700000000\n}");
    // The file is readable and writable by its owner alone, and its folder can be entered by the
    // owner alone.
    EXPECT_EQ(mode_of(path()), 0600u);
    EXPECT_EQ(mode_of(path().parent_path()), 0700u);
    EXPECT_EQ(load_credentials(folders_).value(), creds);

    // A second save replaces the first; no temporary file stays behind.
    ASSERT_TRUE(save_credentials(folders_, {"t2", "a2", 2}).ok());
    EXPECT_EQ(load_credentials(folders_).value()->token, "t2");
    // Counts everything in the folder, so a leftover file of any name would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path().parent_path()), {}), 1);

    ASSERT_TRUE(delete_credentials(folders_).ok());
    EXPECT_FALSE(std::filesystem::exists(path()));
}

// Strict applies to missing fields and wrong types. Key order, surrounding spaces and unknown keys
// are accepted, as the first case shows.
TEST_F(CredentialsTest, ReadingIsStrictAndItsErrorsQuoteNoSecret) {
    struct Case {
        const char* text;
        const char* error;  // empty: reads
    };
    // The columns count to the end of the offending part. The text lacking saved_at is 32
    // characters long, so its error sits on the closing brace; the value 1.5 ends at column 48 and
    // the quoted secret at 57.
    const Case cases[] = {
        {R"( {"saved_at": 1, "extra": [1], "auth_data": "a", "token": "t"} )", ""},
        {"", "解析凭证失败: EOF while parsing a value at line 1 column 0"},
        {R"({"token": "t", "auth_data": "a"})", "解析凭证失败: missing field `saved_at` at line 1 column 32"},
        {R"({"token": "t", "auth_data": "a", "saved_at": 1.5})",
         "解析凭证失败: invalid type: floating point, expected i64 at line 1 column 48"},
        // A secret where a number belongs must not be repeated in the error.
        {R"({"token": "t", "auth_data": "a", "saved_at": "SECRET-JWT"})",
         "解析凭证失败: invalid type: string, expected i64 at line 1 column 57"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Written directly instead of through save_credentials, which could not produce these
        // malformed texts. Each case overwrites the one before.
        tavrel::testing::write_text(path(), c.text);
        auto loaded = load_credentials(folders_);
        // An empty expected error marks a text that must load; its auth_data is checked and the
        // error checks are skipped.
        if (!*c.error) {
            ASSERT_TRUE(loaded.ok()) << loaded.error().display();
            EXPECT_EQ(loaded.value()->auth_data, "a");
            continue;
        }
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().code(), "E3003");
        EXPECT_EQ(loaded.error().text(), c.error);
        // Checks the full display form as well, since it could carry more than text() does.
        EXPECT_EQ(loaded.error().display().find("SECRET"), std::string::npos);
    }
}

// Backticks alone do not decide what stays: a field name in backticks is kept, while the integer
// value `5` in backticks is removed.
TEST(CredentialsExcerptTest, FieldNamesStayAndValuesGo) {
    struct Case {
        const char* in;
        const char* out;
    };
    // In the third case the value holds an escaped quote. Removal has to run to the real closing
    // quote, or the rest of the value would remain in the message.
    const Case cases[] = {
        {"missing field `token`", "missing field `token`"},
        {"duplicate field `auth_data` at line 1 column 9", "duplicate field `auth_data` at line 1 column 9"},
        {"invalid type: string \"a\\\"b\", expected i64", "invalid type: string, expected i64"},
        {"invalid type: integer `5`, expected a string", "invalid type: integer, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(without_excerpts(c.in), c.out);
}

}  // namespace
