#include "shell/gtk/page_source.hpp"

#include <filesystem>

#include "utils/fs.hpp"

namespace tavrel::shell::gtk {
namespace {

// Until the page is embedded in the executable, the built page is read from the source tree.
std::string_view content_type_for(std::string_view key) {
    auto ends = [&](std::string_view ext) {
        return key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".json")) return "application/json";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

bool read_key(const std::string& key, PageFile& out) {
    if (key.find("..") != std::string::npos) return false;
    auto text = utils::read_file_if_exists(std::filesystem::path(TAVREL_WEB_DIST) / key.substr(1));
    if (!text.ok() || !text.value()) return false;
    out.body = std::move(**text);
    out.content_type = std::string(content_type_for(key));
    return true;
}

PageFile disk_page_file(std::string_view request_path) {
    while (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
    while (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
    std::string key = "/" + std::string(request_path.empty() ? "index.html" : request_path);
    PageFile out;
    if (read_key(key, out) || read_key(key + ".html", out) || read_key("/index.html", out)) return out;
    return {"<!doctype html><title>Tavrel</title><p>The page has not been built.</p>", "text/html"};
}

}  // namespace

PageFile load_page_file(std::string_view request_path) { return disk_page_file(request_path); }

}  // namespace tavrel::shell::gtk
