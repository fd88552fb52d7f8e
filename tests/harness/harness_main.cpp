// tavrel-harness: the real native half under the headless shell, reachable over a token-protected
// bridge on 127.0.0.1. The first line on standard output is "listening on http://127.0.0.1:PORT".
// SIGTERM or SIGINT runs the application's exit cleanup and exits 0.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_info.hpp"
#include "bridge_server.hpp"
#include "core/lookup.hpp"
#include "lib.hpp"
#include "options.hpp"
#include "platform/dirs.hpp"
#include "platform/elevation.hpp"
#include "platform/folder_opener.hpp"
#include "platform/linux/core_capabilities.hpp"
#include "platform/single_instance.hpp"
#include "platform/url_opener.hpp"
#include "plugins/app_plugins.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/headless/headless_shell.hpp"
#include "state/app_state.hpp"
#include "state/support_chat.hpp"
#include "system/ip_lookup.hpp"
#include "system/services.hpp"
#include "system/tun.hpp"
#include "utils/runtime.hpp"

int main(int argc, char** argv) {
    using namespace tavrel;

    // Signals are taken by one waiting thread; every thread started from here on inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto options = harness::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!options.ok()) {
        std::fprintf(stderr, "tavrel-harness: %s\n%s", options.error().c_str(), harness::usage_text().c_str());
        return 2;
    }

    if (options->task_threads > 0) utils::set_runtime_threads(static_cast<std::size_t>(options->task_threads));
    NativeApp app = build_native_app();
    system::Services& services = app.state->services();
    if (options->core_dir) services.set_core_dir(*options->core_dir);
    // Folders and addresses the commands open are recorded, never handed to the desktop's xdg-open.
    services.set_url_opener(std::make_shared<platform::RecordingUrlOpener>());
    services.set_folder_opener(std::make_shared<platform::RecordingFolderOpener>());
    // The desktop's real proxy settings are never the harness's: GSettings writes go to a key file
    // under XDG_CONFIG_HOME instead of the session's dconf database.
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    // Without a desktop named, the harness stands for a GNOME one (its settings in that key file);
    // a test that names another desktop gets the store that desktop gets.
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop == nullptr || *desktop == '\0') {
        if (auto gnome = platform::gsettings_proxy_switcher()) services.set_system_proxy_switcher(gnome);
    }
    if (options->elevation) {
        const bool granted = *options->elevation == "granted";
        services.set_tun_elevation(
            std::make_shared<platform::FakeElevation>(false, Result<int, std::string>(granted ? 0 : 1)));
    }
    if (options->pkexec) {
        // The real consent road with the given program in pkexec's place; the context outlives it.
        state::AppState* state = app.state.get();
        platform::CapabilityTools tools;
        tools.pkexec = *options->pkexec;
        services.set_tun_elevation(platform::core_capability_elevation(
            [state]() -> std::optional<std::filesystem::path> {
                auto found =
                    core::locate_core_binary(core::process_core_lookup(state->folders(), state->services().core_dir()));
                if (!found.ok()) return std::nullopt;
                return std::move(found).value();
            },
            tools));
    }
    if (!options->ip_services.empty() || options->connectivity_url) {
        system::IpLookupConfig lookup = services.ip_lookup_config();
        if (!options->ip_services.empty()) lookup.services = options->ip_services;
        if (options->connectivity_url) lookup.connectivity_url = *options->connectivity_url;
        services.set_ip_lookup_config(std::move(lookup));
    }
    if (!options->links.empty()) app.state->oss_links.set(options->links);

    // Two harnesses on one configuration folder would overwrite each other's settings and fight
    // over one core: the second is refused.
    std::unique_ptr<platform::InstanceLock> instance;
    if (auto config = platform::user_config_home()) {
        const auto dir = *config / kAppIdentifier;
        auto attempt = platform::InstanceLock::acquire(dir);
        if (attempt.outcome == platform::InstanceLock::Outcome::HeldElsewhere) {
            std::fprintf(stderr, "tavrel-harness: another instance is already running on the configuration folder %s\n",
                         dir.c_str());
            return 3;
        }
        if (attempt.outcome == platform::InstanceLock::Outcome::Failed) {
            std::fprintf(stderr, "tavrel-harness: %s\n", attempt.error.c_str());
            return 1;
        }
        instance = std::move(attempt.lock);
    }

    // Events go to the bridge's streams only; the shell keeps no record of them.
    auto shell = std::make_shared<shell::headless::HeadlessShell>(0);
    // The main window as the application declares it (hidden until setup shows it), recorded, so
    // the page's window calls get the answers the windowed shell gives.
    shell::headless::FakeWindow main_window;
    main_window.visible = false;
    shell->add_window(std::string(shell::kMainWindow), main_window);
    if (instance) {
        std::weak_ptr<shell::headless::HeadlessShell> weak = shell;
        (void)instance->listen([weak] {
            auto s = weak.lock();
            return s && s->show_window(shell::kMainWindow).ok();
        });
    }
    setup_app(shell, *app.state);

    // The same page bridge as the windowed shell; links the page opens are recorded, not opened.
    auto bridge =
        std::make_shared<shell::PageBridge>(shell, app.dispatcher, app.state, plugins::build_app_plugins(),
                                            std::make_shared<platform::RecordingUrlOpener>(), [](std::string) {});
    harness::BridgeConfig bridge_config{options->token, options->web_root, nullptr};
    bridge_config.chat_id = [app_state = app.state] { return tavrel::state::saved_chat_id(app_state->state_file()); };
    harness::BridgeServer server(std::move(bridge_config), shell, bridge);
    auto port = server.bind(options->port);
    if (!port.ok()) {
        std::fprintf(stderr, "tavrel-harness: %s\n", port.error().c_str());
        return 1;
    }
    std::printf("listening on http://127.0.0.1:%d\n", port.value());
    std::fflush(stdout);

    std::thread serving([&server] { server.serve(); });
    // Detached: it may still sit in sigwait when the shell is asked to exit some other way.
    std::thread([stop_signals, shell] {
        int sig = 0;
        if (sigwait(&stop_signals, &sig) == 0) shell->exit(0);
    }).detach();

    const int code = shell->wait_for_exit();
    if (instance) instance->stop_listening();
    const bool cleaned_up = run_exit_cleanup(*app.state);
    server.stop();
    serving.join();
    end_runtime_or_exit(cleaned_up, code);
    return code;
}
