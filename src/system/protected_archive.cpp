/*
 * Wraps ZIP bytes into a password-scrambled base64 text and turns such a text back into a ZIP
 * file. Decrypting runs the steps in reverse: the header is checked and cut off, the base64
 * decoded, the XOR applied again, and the result opened as a ZIP. decrypt_diagnostic_file puts
 * file reading and writing around this, and writes only after the ZIP check has passed.
 */
#include "system/protected_archive.hpp"

#include <zip.h>

#include "utils/fs.hpp"
#include "utils/text.hpp"

namespace tavrel::system {

namespace fs = std::filesystem;

// XOR undoes itself, so one function serves both directions: 0x50 with key byte 0x6B gives 0x3B,
// and 0x3B with 0x6B gives 0x50 again. The early return for an empty password also avoids a modulo
// by zero.
std::string scramble(std::string_view bytes, std::string_view password) {
    std::string out(bytes);
    if (password.empty()) return out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ password[i % password.size()]);
    return out;
}

std::string protect_archive(std::string_view zip_bytes, std::string_view password) {
    std::string out(kProtectedHeader);
    utils::base64_encode_append(scramble(zip_bytes, password), out);
    return out;
}

bool is_readable_zip(std::string_view bytes) {
    if (bytes.size() < 22) return false;  // not even an end-of-directory record
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller, so `bytes` must outlive the archive; it does, as
    // the archive is discarded before returning.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return false;
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    zip_error_fini(&error);
    // A successful open takes over the source, and zip_discard then releases both. After a failed
    // open the source is still ours to free.
    if (archive == nullptr) {
        zip_source_free(source);
        return false;
    }
    zip_discard(archive);
    return true;
}

Result<std::string, std::string> unprotect_archive(std::string_view text, std::string_view password) {
    if (text.size() < kProtectedHeader.size() || !text.starts_with(kProtectedHeader)) {
        return fail(std::string("Invalid encrypted file format"));
    }
    auto decoded = utils::base64_decode(text.substr(kProtectedHeader.size()));
    if (!decoded.ok()) return fail("Failed to decode base64: " + decoded.error().message());
    std::string zip = scramble(decoded.value(), password);
    if (!is_readable_zip(zip)) return fail(std::string("Wrong password or damaged archive"));
    return zip;
}

fs::path default_decrypted_path(const fs::path& file) {
    std::string stem = file.filename().string();
    // "report.zip.enc" loses ".enc" here and ".zip" below, then gets ".zip" back. A dot in first
    // place is part of the name, so ".report" stays whole.
    if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.erase(dot);
    while (stem.ends_with(".zip")) stem.erase(stem.size() - 4);
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    return folder / (stem + ".zip");
}

Result<fs::path, std::string> decrypt_diagnostic_file(const fs::path& file, std::string_view password,
                                                      const std::optional<fs::path>& output) {
    if (password.empty()) return fail(std::string("Password must not be empty"));
    auto text = utils::read_file(file);
    if (!text.ok()) return fail("Failed to open encrypted file: " + text.error());
    if (!utils::is_valid_utf8(text.value())) {
        return fail(std::string("Failed to read encrypted file: stream did not contain valid UTF-8"));
    }
    auto zip = unprotect_archive(text.value(), password);
    if (!zip.ok()) return fail(std::move(zip).error());
    const fs::path target = output ? *output : default_decrypted_path(file);
    if (auto written = utils::write_file_atomic(target, zip.value(), utils::kFileModeSecret); !written.ok()) {
        return fail("Failed to create output file: " + written.error());
    }
    return target;
}

}  // namespace tavrel::system
