/*
 * Resolves a request path to an asset and hands back its body and content type as owned strings.
 */
#include "shell/gtk/page_source.hpp"

#include "shell/assets.hpp"

namespace tavrel::shell::gtk {

PageFile load_page_file(std::string_view request_path) {
    AssetResponse asset = resolve_asset(request_path);
    return {std::move(asset.body), std::string(asset.content_type)};
}

}  // namespace tavrel::shell::gtk
