// The stored subscription's reader: plain files answered as they are, the old enciphered form
// (made here with OpenSSL from the chosen constants) converted once, and every failure leaving the
// file as it was.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "auth/encrypted_storage.hpp"
#include "config/config_files_lock.hpp"
#include "support/as_user.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"

namespace tavrel::auth {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The marker takes bytes 0 to 3 of an enciphered file, so the ciphertext starts at index 4.
const std::string kMagic = "TVE1";

// AES-256-GCM with the legacy key and nonce, written as marker + ciphertext + tag.
std::string encipher(const std::string& plain) {
    // The literal holds 32 characters plus its terminating NUL. AES-256 reads exactly 32 key
    // bytes, so the NUL takes no part.
    const unsigned char key[] = "tavrel-legacy-subscription-key-1";
    const unsigned char nonce[12] = {'T', 'a', 'v', 'r', 'e', 'l', 'N', 'o', 'n', 'c', 'e', 0};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // GCM does not pad, so the ciphertext is as long as the plain text and the buffer can be sized
    // up front.
    std::string out(plain.size(), '\0');
    int n = 0, last = 0;
    // The cipher is chosen first, without key or nonce, because the nonce length has to be set
    // before the nonce itself is handed over.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    // For GCM this adds no bytes, but it completes the tag, which cannot be fetched before it.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &last);
    unsigned char tag[16];
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    // The result is 20 bytes longer than the plain text: 4 of marker and 16 of tag. The 12 bytes
    // of "proxies: []\n" become 32.
    return kMagic + out + std::string(reinterpret_cast<char*>(tag), 16);
}

// The reader with a lock of its own, as a context hands it down.
AppResult<std::optional<std::string>> read_at(const fs::path& file) {
    config::ConfigFiles files;
    return read_subscription_file_at(files, file);
}

// Gives the assertions a message to print. The check on ok() keeps error() from being asked of a
// successful result.
std::string error_of(const AppResult<std::optional<std::string>>& r) {
    return r.ok() ? std::string() : r.error().display();
}

TEST(LegacySubscription, EncipheredFileConvertsOnceAndStaysPlain) {
    TempDir dir;
    const fs::path file = dir.path() / "sub.yaml";
    const std::string text = "proxies:\n  - {name: \"香港 01\", type: ss}\n";
    write_text(file, encipher(text));

    auto first = read_at(file);
    ASSERT_TRUE(first.ok()) << error_of(first);
    EXPECT_EQ(first.value(), text);
    EXPECT_EQ(read_text(file), text) << "written back as plain text";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A rewrite with the same text would pass the content check, so the write time is compared as
    // well.
    const auto before = fs::last_write_time(file);
    auto second = read_at(file);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value(), text);
    EXPECT_EQ(fs::last_write_time(file), before) << "a plain file is never written";

    // Marker and tag alone hold the empty text.
    write_text(file, encipher(""));
    // The optional must hold an empty string, which differs from the empty optional returned for
    // an absent file. The 20 bytes on disk shrink to 0.
    EXPECT_EQ(read_at(file).value(), std::string());
    EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(LegacySubscription, FailuresLeaveTheFileAsItWas) {
    TempDir dir;
    const fs::path file = dir.path() / "sub.yaml";
    std::string damaged = encipher("proxies: []\n");
    // The last byte belongs to the tag, so one changed bit there leaves the ciphertext intact and
    // still has to fail authentication.
    damaged.back() = static_cast<char>(damaged.back() ^ 0x01);
    std::string flipped = encipher("proxies: []\n");
    // Index 5 is the second ciphertext byte, just past the marker.
    flipped[5] = static_cast<char>(flipped[5] ^ 0x80);

    struct Case {
        const char* name;
        std::string content;
        std::string error;
    };
    // The two short cases lack room for a 16-byte tag, the second by a single byte. The enciphered
    // "\xff\xfe" has a valid tag, so it gets through deciphering and fails only at the encoding
    // check. In the last case "name: " fills indexes 0 to 5, and the \xc3 at 6 is not followed by
    // a continuation byte.
    const std::vector<Case> cases = {
        {"damaged tag", damaged, "解密失败: "},
        {"damaged ciphertext", flipped, "解密失败: "},
        {"marker alone", kMagic, "解密失败: "},
        {"marker and 15 bytes", kMagic + std::string(15, 'x'), "解密失败: "},
        {"deciphered text is not UTF-8", encipher("\xff\xfe"), "订阅内容编码错误: "},
        {"plain text that is not UTF-8", "name: \xc3\x28\n",
         "订阅内容编码错误: invalid utf-8 sequence of 1 bytes from index 6"},
    };
    for (const auto& c : cases) {
        write_text(file, c.content);
        auto r = read_at(file);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.name << ": " << r.error().display();
        EXPECT_EQ(r.error().code(), "E3003") << c.name;
        EXPECT_EQ(read_text(file), c.content) << c.name << ": the file stays";
    }
}

TEST(LegacySubscription, PlainFilesAndNoFile) {
    TempDir dir;
    const fs::path file = dir.path() / "sub.yaml";
    auto none = read_at(file);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
    EXPECT_FALSE(fs::exists(file)) << "nothing written";

    // "TVE" is one byte short of the marker and must count as plain text. The broken YAML shows
    // that the reader does not judge syntax, and the byte order mark must come back unstripped.
    for (const std::string text : {"", "ab", "TVE", "not: [yaml", "\xEF\xBB\xBFproxies: []\n"}) {
        write_text(file, text);
        auto r = read_at(file);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(r.value(), text);
    }
}

TEST(LegacySubscription, AConversionThatCannotBeWrittenKeepsTheEncipheredFile) {
    // Root writes into read-only folders: as root, the case runs as the user nobody.
    if (tavrel::testing::rerun_as_user_who_is_not_root()) return;
    TempDir dir;
    const fs::path file = dir.path() / "sub.yaml";
    const std::string sealed = encipher("proxies: []\n");
    write_text(file, sealed);
    // Without write permission no entry can be created or renamed in the folder, while read and
    // search permission still let the file be opened.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = read_at(file);
    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // folder read-only.
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().display().find("转换订阅文件失败: "), std::string::npos) << r.error().display();
    EXPECT_EQ(read_text(file), sealed);
}

TEST(Utf8Description, NamesTheFirstBadSequence) {
    EXPECT_EQ(describe_utf8_error("ok \xE4\xB8\xAD"), "");
    EXPECT_EQ(describe_utf8_error("ab\xE4\xB8"), "incomplete utf-8 byte sequence from index 2");
    // ED A0 80 would encode a surrogate. After ED the second byte may only reach 9F, so the fault
    // is put on the first byte alone.
    EXPECT_EQ(describe_utf8_error("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
    // C0 can never start a sequence: C0 80 would be an overlong form of NUL.
    EXPECT_EQ(describe_utf8_error("a\xC0\x80"), "invalid utf-8 sequence of 1 bytes from index 1");
}

}  // namespace
}  // namespace tavrel::auth
