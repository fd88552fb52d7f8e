/*
 * Builds the fixed description of the application and its single window, and provides helpers to
 * run a function on a thread with a chosen stack size and to handle page addresses. One address
 * helper joins a path to the application's own origin; the other reduces an address to its origin
 * in lower case, so that two origins can be compared as text.
 */
#include "shell/app_context.hpp"

#include <pthread.h>

#include <cctype>

#include "app_info.hpp"

namespace tavrel::shell {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // non-ASCII bytes can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

AppContext build_app_context() {
    AppContext ctx;
    ctx.identity = {std::string(kProductName), std::string(kAppVersion), std::string(kAppIdentifier)};
    ctx.description = "Brimvale - 全平台高性能 VPN 客户端";

    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Brimvale";
    // Equal minimum, maximum and initial sizes pin the window to 1100 by 720.
    main.width = main.min_width = main.max_width = 1100;
    main.height = main.min_height = main.max_height = 720;
    main.resizable = false;
    main.visible = false;     // the setup hook shows it
    main.transparent = true;  // the page draws its own rounded frame
    main.decorations = false;
    main.shadow = false;
    ctx.windows.push_back(std::move(main));
    return ctx;
}

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
    pthread_t thread{};
    if (ok) {
        ok = pthread_create(
                 &thread, &attr,
                 [](void* arg) -> void* {
                     (*static_cast<const std::function<void()>*>(arg))();
                     return nullptr;
                 },
                 const_cast<std::function<void()>*>(&fn)) == 0;
    }
    pthread_attr_destroy(&attr);
    if (ok) pthread_join(thread, nullptr);
    return ok;
}

std::string app_url(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string url(kAppOrigin);
    url += '/';
    url += path;
    return url;
}

std::string url_origin(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string_view scheme = url.substr(0, colon);
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    }
    // Turns away "about:blank" and "data:" addresses; substr shortens itself at the end of the
    // text, so a bare "x:" is handled too.
    if (url.substr(colon, 3) != "://") return {};
    std::string_view rest = url.substr(colon + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Credentials are no part of an origin.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return {};
    return lower(scheme) + "://" + lower(authority);
}

}  // namespace tavrel::shell
