// The installation's controller secret: made once, kept readable by the owner only.
#include <sys/stat.h>

#include <mutex>

#include <openssl/rand.h>

#include "config/mihomo.hpp"
#include "utils/fs.hpp"

namespace tavrel::config {
namespace {

// 32 bytes give 256 random bits and, at two hex digits a byte, a text of 64 characters.
constexpr std::size_t kSecretBytes = 32;

// Accepts exactly the form make_secret writes. Upper-case digits fail, so a file edited that way
// is replaced by a new secret.
bool well_formed(std::string_view s) {
    if (s.size() != kSecretBytes * 2) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

AppResult<std::string> make_secret() {
    unsigned char bytes[kSecretBytes];
    // Only a return of 1 means the buffer was filled; after anything else its bytes must not be
    // used.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return fail(AppError::runtime("No random bytes for the controller secret"));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(kSecretBytes * 2);
    for (unsigned char b : bytes) {
        // High half first: the byte 0xa7 becomes "a7".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

}  // namespace

// Returns the stored secret if it is well formed. A file that is missing, unreadable or malformed
// leads to a new secret, which replaces it.
AppResult<std::string> controller_secret_in(const std::filesystem::path& data_dir) {
    const auto path = data_dir / kControllerSecretFile;
    // One reader or maker at a time, so two first uses cannot hand out different secrets.
    std::unique_lock lock(utils::path_mutex(path));
    auto existing = utils::read_file_if_exists(path, utils::kSmallFileLimit);
    if (existing.ok() && existing.value()) {
        std::string text = std::move(*existing.value());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        if (well_formed(text)) {
            // Someone widened the file's mode: the secret is only worth something while private.
            struct stat st {};
            // The mask 077 picks the group and other bits: mode 0644 leaves 044, so the file is
            // set back to 0600, while 0600 leaves 0 and is not touched.
            if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
            return text;
        }
    }
    auto secret = make_secret();
    if (!secret.ok()) return secret;
    if (auto made = utils::ensure_dir(data_dir); !made.ok())
        return fail(AppError::runtime("Failed to create data directory: " + made.error()));
    // The new secret is returned only once it is on disk; otherwise the next call would make a
    // different one.
    if (auto written = utils::write_file_atomic(path, secret.value(), utils::kFileModeSecret); !written.ok())
        return fail(AppError::runtime("Failed to write controller secret: " + written.error()));
    return secret;
}

AppResult<std::string> controller_secret(const Folders& folders) {
    auto dir = folders.data_dir();
    if (!dir.ok()) return fail(std::move(dir).error());
    return controller_secret_in(dir.value());
}

}  // namespace tavrel::config
