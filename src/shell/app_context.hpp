#pragma once
// The built-in application context: who the application is, the one window it declares, and
// where its page comes from. Pure data, built once before the shell.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::shell {

// The page's own origin: a URI scheme the shell answers from the embedded page.
inline constexpr std::string_view kAppScheme = "tavrel";
inline constexpr std::string_view kAppOrigin = "tavrel://app";

struct AppIdentity {
    std::string product_name;
    std::string version;
    std::string identifier;
};

// A window as the configuration declares it. Sizes are logical pixels.
struct WindowConfig {
    std::string label;
    std::string url;  // relative to the app origin
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    int max_width = 0;
    int max_height = 0;
    bool resizable = true;
    std::optional<int> x;
    std::optional<int> y;
    bool center = false;
    bool visible = true;
    bool transparent = false;
    bool decorations = true;
    bool shadow = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
};

struct AppContext {
    AppIdentity identity;
    std::vector<WindowConfig> windows;
    std::string description;
};

AppContext build_app_context();

// Start-up builds the context on a thread of its own with this much stack, and waits for it.
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it to end. False when no
// such thread could be created (`fn` has then not run).
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

// "tavrel://app/" + path without its leading "/".
std::string app_url(std::string_view path);

// The origin ("scheme://host[:port]", scheme and host lower-cased) of an absolute hierarchical
// address; empty for anything else (about:blank, data:, relative text).
std::string url_origin(std::string_view url);

}  // namespace tavrel::shell
