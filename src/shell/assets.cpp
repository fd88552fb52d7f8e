#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "shell/embedded_assets.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

namespace tavrel::shell {
namespace {

constexpr std::string_view kTarget = utils::log_target::kShellAssets;
constexpr std::string_view kIndexKey = "/index.html";

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

std::optional<std::string> read_embedded(std::string_view key) {
    const auto table = embedded_assets();
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
    if (it == table.end() || it->key != key) return std::nullopt;
    auto body = brotli_decompress(it->brotli);
    if (!body.ok()) {
        TLOG_ERROR(kTarget, "Embedded page file is damaged",
                   {{"key", utils::debug_quote(key)}, {"error", body.error()}});
        return std::nullopt;
    }
    return std::move(body).value();
}

// The file under `root` that `key` names, or nullopt. Only plain relative spellings are accepted:
// every segment non-empty and neither "." nor "..", so neither an absolute path nor a climb can be
// spelled; the canonical location must then be that very spelling under the root, which refuses
// symbolic links (inside or escaping) and case-folding file systems' near misses alike.
std::optional<std::string> read_from_directory(const std::filesystem::path& root, std::string_view key) {
    if (key.size() < 2 || key.front() != '/') return std::nullopt;
    const std::string_view rest = key.substr(1);
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view segment = rest.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        if (segment.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return std::nullopt;
        start = end + 1;
    }

    std::error_code ec;
    const std::filesystem::path candidate = root / std::filesystem::path(std::string(rest));
    const std::filesystem::path real = std::filesystem::canonical(candidate, ec);
    if (ec || real != candidate) return std::nullopt;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(real, ec))) return std::nullopt;

    std::ifstream in(real, std::ios::binary);
    if (!in) return std::nullopt;
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return body;
}

}  // namespace

std::string_view asset_content_type(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
        {".html", "text/html"},       {".js", "text/javascript"},
        {".mjs", "text/javascript"},  {".css", "text/css"},
        {".svg", "image/svg+xml"},    {".json", "application/json"},
        {".map", "application/json"}, {".png", "image/png"},
        {".ico", "image/x-icon"},     {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
        {".webp", "image/webp"},      {".woff2", "font/woff2"},
        {".woff", "font/woff"},       {".ttf", "font/ttf"},
        {".otf", "font/otf"},         {".wasm", "application/wasm"},
        {".txt", "text/plain"},       {".webmanifest", "application/manifest+json"},
    }};
    const std::size_t slash = key.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string ext = lower(name.substr(dot));
        for (const auto& [suffix, type] : kTypes) {
            if (suffix == ext) return type;
        }
    }
    return "application/octet-stream";
}

Result<std::string, std::string> brotli_decompress(std::string_view stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return fail(std::string("cannot create a brotli decoder"));

    // The stream does not say how long its output is. Growing the text as output arrives cost
    // three quarters of a request for the main script (each growth copies and touches fresh
    // pages), so room for the usual ratio is taken at once: the page's scripts, style sheet and
    // shapes expand 3 to 7 times, images hardly at all. Room that is never written is never
    // touched, so the generous guess costs no memory; a stream that expands more still works.
    constexpr std::size_t kExpected = 8;
    constexpr std::size_t kGuessLimit = 64u << 20;
    std::string out;
    out.reserve(std::min(stream.size() * kExpected + 4096, kGuessLimit));

    auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
    std::size_t available_in = stream.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The decoder writes into its own window; its output is copied once, straight into the text.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = 0;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, nullptr, nullptr);
        while (BrotliDecoderHasMoreOutput(state)) {
            std::size_t size = 0;
            const std::uint8_t* chunk = BrotliDecoderTakeOutput(state, &size);
            out.append(reinterpret_cast<const char*>(chunk), size);
        }
    }
    std::string error;
    if (result == BROTLI_DECODER_RESULT_ERROR) {
        error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
    } else if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
        error = "the brotli stream is truncated";
    } else if (available_in != 0) {
        error = "bytes follow the end of the brotli stream";
    }
    BrotliDecoderDestroyInstance(state);
    if (!error.empty()) return fail(std::move(error));
    return out;
}

const AssetTable& AssetTable::embedded() {
    static const AssetTable table;
    return table;
}

Result<AssetTable, std::string> AssetTable::from_directory(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(root, ec);
    if (ec || !std::filesystem::is_directory(real, ec)) return fail("not a directory: " + root.string());
    AssetTable table;
    table.root_ = std::move(real);
    return table;
}

std::optional<std::string> AssetTable::read(std::string_view key) const {
    return root_ ? read_from_directory(*root_, key) : read_embedded(key);
}

AssetResponse AssetTable::resolve(std::string_view request_path) const {
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string key;
    if (path.empty()) {
        key = kIndexKey;
    } else {
        if (path.front() != '/') key = "/";
        key += path;
    }

    auto answer = [](std::string found_key, std::string body) {
        AssetResponse response;
        response.content_type = asset_content_type(found_key);
        response.body = std::move(body);
        response.key = std::move(found_key);
        return response;
    };

    if (auto body = read(key)) return answer(std::move(key), std::move(*body));
    TLOG_DEBUG(kTarget, "Asset not found, trying with .html", {{"path", utils::debug_quote(path)}});
    if (auto body = read(key + ".html")) return answer(key + ".html", std::move(*body));
    TLOG_DEBUG(kTarget, "Asset not found, answering index.html", {{"path", utils::debug_quote(path)}});
    if (auto body = read(kIndexKey)) return answer(std::string(kIndexKey), std::move(*body));
    return AssetResponse{{}, asset_content_type(kIndexKey), {}};
}

AssetResponse resolve_asset(std::string_view request_path) { return AssetTable::embedded().resolve(request_path); }

}  // namespace tavrel::shell
