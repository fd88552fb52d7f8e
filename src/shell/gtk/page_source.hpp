#pragma once
// Where the app origin's answers come from.
#include <string>
#include <string_view>

namespace tavrel::shell::gtk {

struct PageFile {
    std::string body;
    std::string content_type;
};

// The file for a request path of the app origin, with the page's fall-backs: an unknown path
// answers index.html, so the page never sees "not found".
PageFile load_page_file(std::string_view request_path);

}  // namespace tavrel::shell::gtk
