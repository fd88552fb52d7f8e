#pragma once
// Answering the page's requests for its own files. The page never receives "not found": a path
// that names no file is tried once more with ".html" and otherwise answered with the entry page,
// so any address inside the application shows the page.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace tavrel::shell {

struct AssetResponse {
    std::string body;               // decompressed bytes
    std::string_view content_type;  // "text/html", "text/javascript", ...
    std::string key;                // the table key that answered, e.g. "/index.html"
};

// The content type for a key by its file extension (any letter case); application/octet-stream
// for an extension without one.
std::string_view asset_content_type(std::string_view key);

// Decompresses one brotli stream to its end. Fails on a damaged or truncated stream, and on one
// followed by stray bytes.
Result<std::string, std::string> brotli_decompress(std::string_view stream);

// A set of page files keyed by their path from the site root, compared exactly (letter case
// included, nothing normalised).
class AssetTable {
public:
    // The page built into the executable.
    static const AssetTable& embedded();

    // The files under `root`, read from disk at each request (tests, and a page build served
    // without rebuilding the executable). A key that climbs out of the directory, names a
    // directory, or reaches its file through a symbolic link or under another spelling is not in
    // the table. Fails when `root` is not a directory.
    static Result<AssetTable, std::string> from_directory(const std::filesystem::path& root);

    // The file stored under exactly `key` ("/index.html"), decompressed; nullopt when absent.
    std::optional<std::string> read(std::string_view key) const;

    // Answers a page request path: the query and fragment are dropped, one trailing "/" is
    // stripped, an empty path means "/index.html"; then the key itself, else the key + ".html",
    // else "/index.html". Each fall-back writes a debug log line naming the path. The key of the
    // answer is empty only when the table lacks "/index.html" (possible for a directory, never
    // for the embedded page); its body is then empty too.
    AssetResponse resolve(std::string_view request_path) const;

private:
    AssetTable() = default;
    std::optional<std::filesystem::path> root_;  // canonical; unset for the embedded table
};

// The embedded table's answer to a page request path, e.g. "/", "/flags/cn.svg",
// "/assets/x.js?v=1".
AssetResponse resolve_asset(std::string_view request_path);

}  // namespace tavrel::shell
