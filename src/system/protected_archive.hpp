#pragma once
// The protected form of a diagnostic archive: the line "BRIMVALE-ENC-V1", then the base64 text of
// the ZIP bytes XORed with the password's bytes (repeating). The form is kept because support's
// tools read it; it only keeps the archive from being read by accident. Unlike the bare form,
// decrypting here checks that the result is a readable ZIP, so a wrong password is reported instead
// of writing a damaged file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace tavrel::system {

inline constexpr std::string_view kProtectedHeader = "BRIMVALE-ENC-V1\n";

// XOR with the password's bytes, repeating; the password must not be empty.
std::string scramble(std::string_view bytes, std::string_view password);

// The whole protected text for `zip_bytes`.
std::string protect_archive(std::string_view zip_bytes, std::string_view password);

// The ZIP bytes of a protected text. Errors: "Invalid encrypted file format", "Failed to decode
// base64: ...", "Wrong password or damaged archive".
Result<std::string, std::string> unprotect_archive(std::string_view text, std::string_view password);

// True when `bytes` open as a ZIP archive (consistency checked).
bool is_readable_zip(std::string_view bytes);

// The name decrypt gives an archive without an output path: the file name without its last
// extension and every trailing ".zip", then ".zip", in the same folder.
std::filesystem::path default_decrypted_path(const std::filesystem::path& protected_file);

// The page command's work: reads `file`, writes the ZIP to `output` (or the default path) and
// answers the path written. Errors: the texts above, "Password must not be empty",
// "Failed to open encrypted file: ...", "Failed to read encrypted file: ...",
// "Failed to create output file: ...".
Result<std::filesystem::path, std::string> decrypt_diagnostic_file(const std::filesystem::path& file,
                                                                   std::string_view password,
                                                                   const std::optional<std::filesystem::path>& output);

}  // namespace tavrel::system
