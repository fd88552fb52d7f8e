// Tavrel: the desktop proxy client.
//
//   tavrel [--minimized] [--links URL[,URL...]]
//
// --minimized starts with the window hidden to the tray (the launch-at-sign-in entry passes it).
// --links replaces the built-in remote-configuration links, so a user of their own panel (or the
// demo) can point Tavrel anywhere.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "api/oss.hpp"
#include "shell/gtk/run.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> oss_links;
    bool minimized = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::string value;
        if (arg == "--minimized") {
            minimized = true;
            continue;
        }
        if (arg == "--links" && i + 1 < argc) {
            value = argv[++i];
        } else if (arg.starts_with("--links=")) {
            value = std::string(arg.substr(8));
        } else {
            std::fprintf(stderr, "usage: tavrel [--minimized] [--links URL[,URL...]]\n");
            return 2;
        }
        auto links = tavrel::api::split_links(value, ',');
        if (links.empty()) {
            std::fprintf(stderr, "tavrel: --links needs at least one link\n");
            return 2;
        }
        oss_links = std::move(links);
    }
    return tavrel::shell::gtk::run(std::move(oss_links), minimized);
}
