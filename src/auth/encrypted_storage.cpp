/*
 * Reads and writes the subscription file, and turns a file in the old enciphered form into plain
 * text the first time it is read. A read looks at the leading marker: without it the bytes are
 * checked as UTF-8 and returned as they are; with it they are deciphered, checked, written back
 * over the same path and then returned. Reads and writes of the content hold the config files
 * lock, so a conversion cannot interleave with a write made through write_subscription_file on the
 * same ConfigFiles.
 */
#include "auth/encrypted_storage.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "config/config_files_lock.hpp"
#include "config/runtime_config.hpp"
#include "platform/dirs.hpp"
#include "utils/fs.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

namespace tavrel::auth {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = utils::log_target::kAuthEncryptedStorage;
constexpr std::size_t kMagicSize = 4;
// The full-length GCM tag, stored after the cipher text.
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
// The cipher says only that it failed, never why.
constexpr std::string_view kCipherFailure = "aead::Error";

// The marker, key and nonce of the old enciphered form. The marker and the key are kept masked
// and put together only when used, so neither stands in the executable as it is.
constexpr std::array<std::uint8_t, kMagicSize> kMagicStored = {0xb5, 0xc0, 0x79, 0x6b};
constexpr std::uint32_t kMagicMask = 0x5A3C96E1u;
constexpr std::array<std::uint8_t, kKeySize> kKeyStored = {
    0x4c, 0xd5, 0x90, 0x20, 0x81, 0x21, 0x8a, 0x9e, 0x52, 0x6a, 0xff, 0x45, 0x77, 0x0a, 0x60, 0x10,
    0x32, 0xd7, 0xc0, 0xd4, 0xb9, 0x0f, 0x28, 0x65, 0x5c, 0x41, 0xa6, 0x79, 0x41, 0x71, 0x12, 0xe3,
};
// Each 64-bit word masks eight key bytes, so the four words cover all 32.
constexpr std::array<std::uint64_t, 4> kKeyMasks = {0xf2a74de452e6b438ULL, 0x6513270e269e0d37ULL, 0x0c5c7fd0a6a3a450ULL,
                                                    0xd23f0824128b2f33ULL};
// The closing zero is part of the nonce: the array's whole size, 12, is passed as the IV length.
constexpr std::array<unsigned char, 12> kNonce = {'T', 'a', 'v', 'r', 'e', 'l', 'N', 'o', 'n', 'c', 'e', 0};

// The mask is applied from its lowest byte up: stored byte 0 takes bits 0 to 7, stored byte 3
// takes bits 24 to 31. Shifting the value, rather than reading its memory, keeps this the same on
// any byte order.
std::array<std::uint8_t, kMagicSize> magic() {
    std::array<std::uint8_t, kMagicSize> m{};
    for (std::size_t i = 0; i < kMagicSize; ++i)
        m[i] = static_cast<std::uint8_t>(kMagicStored[i] ^ ((kMagicMask >> (8 * i)) & 0xff));
    return m;
}

bool starts_with_magic(std::string_view content) {
    const auto m = magic();
    // The size is tested first so that memcmp never reads past a file shorter than the marker.
    return content.size() >= kMagicSize && std::memcmp(content.data(), m.data(), kMagicSize) == 0;
}

// Wipes the key on every way out.
struct Key {
    std::array<unsigned char, kKeySize> bytes{};
    Key() {
        // i / 8 picks the mask word and i % 8 the byte in it, lowest first: key byte 10 uses word
        // 1 shifted right by 16 bits.
        for (std::size_t i = 0; i < kKeySize; ++i)
            bytes[i] = static_cast<unsigned char>(kKeyStored[i] ^ ((kKeyMasks[i / 8] >> (8 * (i % 8))) & 0xff));
    }
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    // Not copyable, so the unmasked key stays in this one object.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
};

AppError runtime(std::string text) { return AppError::runtime(std::move(text)); }

// The plain text of the enciphered content, or the error. No deciphered byte leaves this function
// unless the tag matched.
AppResult<std::string> decipher(std::string_view content) {
    if (!starts_with_magic(content)) return fail(runtime("无效的加密文件格式"));
    const std::string_view sealed = content.substr(kMagicSize);
    // What follows the marker is cipher text and then the tag. A 50-byte file splits into 4 bytes
    // of marker, 30 of cipher text and 16 of tag; under 20 bytes in all there is no room for a
    // tag, and the subtraction below would wrap around.
    if (sealed.size() < kTagSize) return fail(runtime(fmt::format("解密失败: {}", kCipherFailure)));
    const std::string_view cipher = sealed.substr(0, sealed.size() - kTagSize);
    const std::string_view tag = sealed.substr(sealed.size() - kTagSize);

    Key key;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return fail(runtime(fmt::format("解密失败: {}", kCipherFailure)));
    std::string plain(cipher.size(), '\0');
    int produced = 0, last = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce set. The tag must be in place before the final call, which is the step that checks
    // it. The && chain stops at the first failure, so ctx is freed in one place below.
    const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce.size()), nullptr) == 1 &&
                    EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.bytes.data(), kNonce.data()) == 1 &&
                    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &produced,
                                      reinterpret_cast<const unsigned char*>(cipher.data()),
                                      static_cast<int>(cipher.size())) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                        const_cast<char*>(tag.data())) == 1 &&
                    EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + produced, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        // The update step has already written deciphered bytes before the tag is checked, so the
        // buffer is wiped when any step fails.
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail(runtime(fmt::format("解密失败: {}", kCipherFailure)));
    }
    plain.resize(static_cast<std::size_t>(produced + last));
    return plain;
}

}  // namespace

// Returns an empty string for valid UTF-8, otherwise a description of the first bad sequence. The
// bytes E2 82 28 fail at k = 2 and give "invalid utf-8 sequence of 2 bytes from index 0"; E2 82 at
// the end of the text gives "incomplete utf-8 byte sequence from index 0".
std::string describe_utf8_error(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t len = 0;
        // The range allowed for the second byte. Four lead bytes narrow it: E0 and F0 to refuse
        // overlong forms, ED to refuse surrogates, F4 to refuse code points above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes, C0 and C1, and F5 upwards can never start a sequence.
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        for (std::size_t k = 1; k < len; ++k) {
            if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            const unsigned char b = s[i + k];
            const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
        }
        i += len;
    }
    return {};
}

fs::path subscription_file_path(const Folders& folders) {
    if (folders.data) return *folders.data / config::kSubscriptionFile;
    if (auto home = platform::user_data_home()) return *home / "Tavrel" / config::kSubscriptionFile;
    // Unlike credentials_path this cannot fail: with neither folder known, it falls back to the
    // working directory.
    return fs::path(".") / config::kSubscriptionFile;
}

Status<std::string> write_subscription_file(config::ConfigFiles& files, const fs::path& path, std::string_view text) {
    config::ConfigFilesLock held(files);
    return utils::write_file_atomic(path, text, utils::kFileModeSecret);
}

AppResult<std::optional<std::string>> read_subscription_file_at(config::ConfigFiles& files, const fs::path& path) {
    TLOG_DEBUG(kTarget, "Loading subscription from: " + utils::debug_quote(path.string()));
    struct stat st {};
    // A path that does not resolve means no subscription, not an error, and is answered without
    // taking the lock.
    if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};

    config::ConfigFilesLock held(files);
    auto content = utils::read_file(path);
    if (!content.ok()) return fail(runtime("读取订阅失败: " + content.error()));
    std::string& bytes = content.value();

    if (!starts_with_magic(bytes)) {
        if (std::string why = describe_utf8_error(bytes); !why.empty())
            return fail(runtime("订阅内容编码错误: " + why));
        // An empty file passes both checks and comes back as a present but empty text, distinct
        // from the empty optional above.
        return std::optional<std::string>(std::move(bytes));
    }

    TLOG_DEBUG(kTarget, "Converting encrypted subscription to plaintext");
    auto plain = decipher(bytes);
    if (!plain.ok()) return fail(std::move(plain).error());
    // Checked before the write below, so a text that is not UTF-8 leaves the enciphered file as it
    // was.
    if (std::string why = describe_utf8_error(plain.value()); !why.empty()) {
        OPENSSL_cleanse(plain.value().data(), plain.value().size());
        return fail(runtime("订阅内容编码错误: " + why));
    }
    // The enciphered file is replaced only by a complete plain one (temp file and rename).
    if (auto written = utils::write_file_atomic(path, plain.value(), utils::kFileModeSecret); !written.ok()) {
        // The lock is already held, which is why the write goes straight to write_file_atomic and
        // not through write_subscription_file. If it fails, the enciphered file stays, the plain
        // text is wiped, and a later read tries the conversion again.
        OPENSSL_cleanse(plain.value().data(), plain.value().size());
        return fail(runtime("转换订阅文件失败: " + written.error()));
    }
    TLOG_INFO(kTarget, "Converted the encrypted subscription to plain text");
    return std::optional<std::string>(std::move(plain).value());
}

AppResult<std::optional<std::string>> read_subscription_file(config::ConfigFiles& files, const Folders& folders) {
    return read_subscription_file_at(files, subscription_file_path(folders));
}

}  // namespace tavrel::auth
