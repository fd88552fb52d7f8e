/*
 * Carries a TUN switch through three places in turn: the TUN record, the saved settings and, if a
 * core runs, its runtime file and process. toggle_tun_mode() passes the settings returned by the
 * save to the rebuild, so the file matches what was stored. Right after a grant of rights the core
 * is restarted, otherwise it is reloaded. When switching on, a failure to apply, or a core that
 * does not report TUN on, puts all three back to off and returns the first reason.
 */
#include "system/tun_switch.hpp"

#include <fmt/format.h>

#include "config/runtime_config.hpp"
#include "config/settings_file.hpp"
#include "core/manager.hpp"
#include "system/blocking.hpp"
#include "system/core_query.hpp"
#include "system/tun.hpp"
#include "utils/logger.hpp"

namespace tavrel::system {

namespace fs = std::filesystem;

namespace {

// The reference captures are fine because await_blocking() returns the call's result, so the
// locals outlive the call.
AppResult<Unit> reload_runtime(const core::CoreManager& core, const fs::path& runtime) {
    const core::CoreApiClient client = core.current_api_client();
    return await_blocking([&] { return core::reload_core_config(client, runtime.string(), true); });
}

// A core process keeps the rights it was started with: after the consent has just granted them to
// its file, only a new process of that file has them.
AppResult<Unit> restart_runtime(core::CoreManager& core, const fs::path& runtime) {
    auto launch = core.running_launch();
    // With no known launch there is no executable to start again, so a plain reload is the best
    // that can be done.
    if (!launch) return reload_runtime(core, runtime);
    TLOG_INFO(kTunLogTarget, "Restarting the core so that it runs with the rights just granted");
    return await_blocking([&] { return core.restart(launch->executable, runtime); });
}

}  // namespace

// Passes on the builder's error text and drops its value; callers need to know just whether the
// file was built.
Status<std::string> write_runtime_for_settings(config::ConfigFiles& files, const fs::path& data_dir,
                                               const config::UserSettings& settings,
                                               const std::vector<std::uint16_t>& held) {
    // The one settings-aware builder: TUN section exactly when tun.enable, the DNS override and
    // the TUN form of DNS, the subscription when one is stored.
    auto built = config::build_runtime_config(files, data_dir, settings, config::SubscriptionUse::IfPresent, held);
    if (!built.ok()) return fail(std::move(built).error());
    return Unit{};
}

Result<bool, std::string> toggle_tun_mode(core::CoreManager& core, const std::vector<std::uint16_t>& held,
                                          TunState& tun, config::SettingsStore& store, config::ConfigFiles& files,
                                          const Folders& folders, bool enable) {
    TLOG_INFO(kTunLogTarget, fmt::format("Toggling TUN mode: {}", enable));
    bool restart_core = false;
    // Consent first: a declined prompt must leave the settings as they were.
    if (enable) {
        if (auto on = tun.enable(); !on.ok()) return fail(on.error().display());
        // Rights the consent just gave the core's file: the running core process does not have them.
        restart_core = tun.granted_core_rights();
    } else {
        (void)tun.disable();
    }
    // Changes one field inside the store's update, so other settings are kept as they are at that
    // moment. It serves both the switch and the rollback, and returns the updated settings for the
    // rebuild.
    auto save_choice = [&store](bool value) {
        return config::update_settings(store, [value](config::UserSettings& s) -> Status<AppError> {
            s.tun.enable = value;
            return Unit{};
        });
    };
    auto saved = save_choice(enable);
    if (!saved.ok()) {
        // The record was marked on before the save, so it is taken back to agree with the settings
        // that were not changed.
        if (enable) (void)tun.disable();
        return fail(saved.error().display());
    }

    // Without a running core the record and the settings are all that change, and runtime.yaml is
    // not rebuilt here.
    if (core.get_status().running) {
        auto data_dir = folders.data_dir();
        if (!data_dir.ok()) return fail(data_dir.error().display());
        const fs::path runtime = data_dir.value() / config::kRuntimeConfigFile;
        // The file must be written before the core is told to read it; if the write fails, the
        // core is left alone and keeps its present configuration.
        auto rebuild_and_reload = [&](const config::UserSettings& settings, bool restart) -> Status<std::string> {
            auto written = await_blocking([&]() -> AppResult<Unit> {
                auto w = write_runtime_for_settings(files, data_dir.value(), settings, held);
                if (!w.ok()) return fail(AppError::runtime(w.error()));
                return Unit{};
            });
            if (!written.ok()) return fail(written.error().text());
            auto reloaded = restart ? restart_runtime(core, runtime) : reload_runtime(core, runtime);
            if (!reloaded.ok()) return fail(reloaded.error().display());
            return Unit{};
        };
        auto applied = rebuild_and_reload(saved.value(), restart_core);
        bool tun_on_in_core = false;
        if (applied.ok() && enable) {
            auto configs = await_blocking([&] { return fetch_core_configs(core.current_api_client()); });
            // A failed query counts as off, because success is reported only when the core
            // confirms TUN.
            tun_on_in_core = configs.ok() && tun_enabled_of(configs.value());
        }
        // Example: enable is true, the reload succeeds, but the core reports TUN off. Then
        // tun_on_in_core is false, the reason becomes "TUN mode did not start in the core", and
        // the rollback runs.
        if (enable && (!applied.ok() || !tun_on_in_core)) {
            const std::string why = applied.ok() ? std::string("TUN mode did not start in the core") : applied.error();
            TLOG_WARN(kTunLogTarget, "Rolling TUN mode back: " + why);
            (void)tun.disable();
            // A reload is enough here, as dropping TUN needs no new rights. Results are ignored so
            // that the caller gets the original reason and not a later one. The setting goes to
            // off, whatever it was before the switch.
            if (auto back = save_choice(false); back.ok()) (void)rebuild_and_reload(back.value(), false);
            return fail(why);
        }
        // Reached with an error only when switching off, since a failed switch-on has returned
        // above. The record and settings stay off.
        if (!applied.ok()) return fail(applied.error());
        TLOG_INFO(kTunLogTarget, fmt::format("Mihomo config reloaded with TUN={}", enable));
    }
    TLOG_INFO(kTunLogTarget, fmt::format("TUN mode toggled to: {}", enable));
    return enable;
}

}  // namespace tavrel::system
