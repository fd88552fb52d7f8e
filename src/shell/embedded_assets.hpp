#pragma once
// The page's files as built into the executable: one brotli stream per file, keyed by its path
// from the site root ("/index.html", "/flags/cn.svg"). The table is generated at build time from
// web/dist by tools/embed_assets.cpp; see assets.hpp for how requests are answered from it.
#include <span>
#include <string_view>

namespace tavrel::shell {

struct EmbeddedAsset {
    std::string_view key;     // "/" + path, compared exactly
    std::string_view brotli;  // the whole file as one brotli stream; decompress to its end
};

// Sorted by key (byte order), keys unique; always holds "/index.html".
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace tavrel::shell
