#pragma once
// The in-app browser's windows on GTK and WebKitGTK: plain top-level windows, each with a web view
// of its own on a web context of its own (its own cookies, storage and caches, its own proxy
// setting), with no command bridge, no app scheme and a navigation policy that lets pages go to
// http, https and about:blank only. Create it on the GTK thread; its operations may be called from
// any other thread and are carried over to the GTK thread.
#include <filesystem>
#include <memory>

#include "browser/window_host.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace tavrel::shell::gtk {

class GtkBrowserHost final : public browser::BrowserWindowHost, public std::enable_shared_from_this<GtkBrowserHost> {
public:
    // `data_dir`: where the browser keeps its pages' data; empty: nothing kept past the run.
    static std::shared_ptr<GtkBrowserHost> create(std::filesystem::path data_dir);
    ~GtkBrowserHost() override;

    bool window_exists(std::string_view label) override;
    Result<bool, std::string> is_visible(std::string_view label) override;
    Status<std::string> focus(std::string_view label) override;
    Status<std::string> request_close(std::string_view label) override;
    Status<std::string> build(const browser::BrowserWindowSpec& spec) override;
    Status<std::string> evaluate_script(std::string_view label, std::string_view script) override;
    Result<std::string, std::string> current_url(std::string_view label) override;
    Status<std::string> clear_browsing_data() override;
    void set_proxy(std::optional<browser::BrowserProxy> proxy) override;

    // GTK thread only (tests): the window and its view, null when there is none.
    GtkWindow* window(std::string_view label) const;
    WebKitWebView* view(std::string_view label) const;

    struct Impl;

private:
    GtkBrowserHost();
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::shell::gtk
