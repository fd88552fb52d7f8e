/*
 * Starts and stops the core process and keeps the application's shared state in step with it. A
 * start locates the executable, settles which configuration to run, points the controller client
 * at that file and launches the process; the ports, the connected flag and the status event follow
 * only on success. A stop ends the process first and then updates the same three. Failures before
 * the launch reject the call and leave those records as they were, while a failed launch clears
 * them. Both handlers block, so they are registered through a wrapper that moves them to the
 * blocking pool.
 */
#include "commands/core_start.hpp"

#include <nlohmann/json.hpp>

#include "commands/core.hpp"
#include "commands/declare.hpp"
#include "commands/registry.hpp"
#include "core/lookup.hpp"
#include "core/manager.hpp"
#include "events/status.hpp"
#include "paths.hpp"
#include "state/app_state.hpp"
#include "system/services.hpp"
#include "utils/fs.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace tavrel::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsCore;

std::string quoted(const fs::path& p) { return utils::debug_quote(p.string()); }

// Installs the client for `config` and starts the core with it. A failed start leaves no core
// (a running one was stopped first), so the page hears that it is disconnected.
Status<std::string> launch(state::AppState& app, const fs::path& executable, const fs::path& config,
                           std::uint64_t since) {
    // The client is replaced before the launch, so controller requests made through the manager
    // from here on use the port and secret of the file being started.
    install_controller_client(app.core(), config);
    TLOG_INFO(kTarget, "Starting Mihomo process...");
    if (auto started = app.core().start_core_process(executable, config, since); !started.ok()) {
        note_core_failed(app);
        TLOG_ERROR(kTarget, "Failed to start Mihomo process: " + started.error().display());
        return fail(started.error().display());
    }
    TLOG_INFO(kTarget, "Mihomo process started successfully");
    // Runs only after a successful start and reads the same file the core was given, so the
    // recorded ports are those of the configuration now in use.
    note_core_started(app, config);
    return Unit{};
}

}  // namespace

Result<fs::path, std::string> prepare_core_config(const state::AppState& app) {
    // These are the ports recorded by the last successful start. A core that still runs occupies
    // them, so both generators receive the list and can keep those ports instead of counting them
    // as taken.
    const std::vector<std::uint16_t> held = app.core_ports.get();
    TLOG_INFO(kTarget, "Getting config path...");
    const Folders folders = app.folders();
    auto chosen = core::choose_core_config(folders);
    if (!chosen.ok()) {
        TLOG_ERROR(kTarget, "Failed to get config path: " + chosen.error().display());
        return fail(chosen.error().display());
    }
    fs::path config = chosen.value();
    TLOG_INFO(kTarget, "Config path: " + quoted(config));

    // A bare file name has no parent, and there is then no directory to create.
    if (config.has_parent_path()) {
        TLOG_INFO(kTarget, "Creating config directory: " + quoted(config.parent_path()));
        auto created = utils::run_blocking([&] { return utils::ensure_dir(config.parent_path()); });
        if (!created.ok()) {
            TLOG_ERROR(kTarget, "Failed to create config directory: " + created.error());
            return fail("Failed to create config directory: " + created.error());
        }
    }

    auto data = folders.data_dir();
    if (!data.ok()) return fail(data.error().display());
    // With an error code, exists does not throw: a sub.yaml that cannot be examined counts as no
    // subscription, and the start goes on with the file chosen above.
    std::error_code ec;
    if (fs::exists(data.value() / "sub.yaml", ec)) {
        TLOG_INFO(kTarget, "Generating runtime config from subscription...");
        if (auto generated = generate_runtime_config(app, held); !generated.ok()) {
            TLOG_ERROR(kTarget, "Failed to generate runtime config: " + generated.error());
            return fail(generated.error());
        }
        // The choice is made a second time because the first came before the rebuild. If
        // runtime.yaml did not exist then, the first answer was the default file, and now it is
        // the rebuilt one.
        auto again = core::choose_core_config(data.value());
        if (!again.ok()) return fail(again.error().display());
        TLOG_INFO(kTarget, "Using runtime config: " + quoted(again.value()));
        return again.value();
    }

    if (fs::exists(config, ec)) {
        TLOG_INFO(kTarget, "Config file exists: " + quoted(config));
    } else {
        TLOG_INFO(kTarget, "Config file not found, generating default config...");
        if (auto written = write_default_core_config(config, folders, held); !written.ok()) {
            TLOG_ERROR(kTarget, "Failed to save default config: " + written.error());
            return fail(written.error());
        }
        TLOG_INFO(kTarget, "Default config generated successfully");
    }
    return config;
}

namespace {

HandlerResult start_core(const Args& args) {
    // A stop asked for while this start is still preparing cancels it.
    core::CoreManager& manager = args.state().core();
    // Taken before the lookup and the configuration work. If the count is 4 here and a stop raises
    // it to 5 during preparation, the launch still receives 4 and the difference shows. Reading it
    // just before the launch would hide that stop.
    const std::uint64_t since = manager.stops_so_far();
    TLOG_INFO(kTarget, "=== Starting Mihomo core ===");
    TLOG_INFO(kTarget, "Looking for Mihomo binary...");
    auto executable =
        core::locate_core_binary(core::process_core_lookup(args.state().folders(), args.state().services().core_dir()));
    if (!executable.ok()) {
        TLOG_ERROR(kTarget, "Failed to find Mihomo binary: " + executable.error().display());
        return reject(executable.error().display());
    }
    TLOG_INFO(kTarget, "Found Mihomo binary at: " + quoted(executable.value()));

    // An error here returns before the launch, so a core that is already running keeps running and
    // its recorded ports stay.
    auto prepared = prepare_core_config(args.state());
    if (!prepared.ok()) return reject(prepared.error());
    const fs::path config = prepared.value();
    if (auto launched = launch(args.state(), executable.value(), config, since); !launched.ok())
        return reject(launched.error());
    // The flag is set before the event goes out, so a listener that reads it on hearing the event
    // finds the new value.
    args.state().set_connected(true);
    TLOG_INFO(kTarget, "App state updated: connected = true");
    // One snapshot serves the log, the event and the answer, so the page cannot get an event and a
    // reply that disagree about whether the core runs.
    const core::CoreStatus status = manager.get_status();
    TLOG_INFO(kTarget, "Core status: " + core::debug_text(status));
    args.state().status_events().publish(status.running);
    TLOG_INFO(kTarget, "Emitted core status change event");
    TLOG_INFO(kTarget, "=== Mihomo core started successfully ===");
    return core::status_to_json(status);
}

HandlerResult stop_core(const Args& args) {
    TLOG_INFO(kTarget, "=== Stopping Mihomo core ===");
    TLOG_INFO(kTarget, "Stopping Mihomo process...");
    core::CoreManager& manager = args.state().core();
    // The process is stopped before its ports are forgotten. In the other order, a configuration
    // rebuilt in between would see the core's own ports as taken by someone else.
    manager.stop();
    note_core_stopped(args.state());
    TLOG_INFO(kTarget, "Mihomo process stopped successfully");
    args.state().set_connected(false);
    TLOG_INFO(kTarget, "App state updated: connected = false");
    const core::CoreStatus status = manager.get_status();
    TLOG_INFO(kTarget, "Core status: " + core::debug_text(status));
    args.state().status_events().publish(status.running);
    TLOG_INFO(kTarget, "Emitted core status change event");
    TLOG_INFO(kTarget, "=== Mihomo core stopped ===");
    return core::status_to_json(status);
}

// Runs a core command on the blocking pool and answers from there: a start waits for its core for
// up to 15 s, and that wait must not take a thread of the shared task pool from every other command.
AsyncHandler off_the_task_pool(SyncHandler handler) {
    // The registered function can be called many times, so each job gets its own copy of the
    // handler, while the arguments and the responder are moved in and live as long as the job.
    return [handler = std::move(handler)](Args args, Respond respond) {
        (void)utils::run_blocking_async(
            [handler, args = std::move(args), respond = std::move(respond)] { respond(handler(args)); });
    };
}

}  // namespace

// The event comes last, after the ports and the flag are cleared, so a listener already finds the
// disconnected state.
void note_core_failed(state::AppState& app) {
    note_core_stopped(app);
    app.set_connected(false);
    app.status_events().publish(false);
}

void install_controller_client(core::CoreManager& manager, const fs::path& config) {
    const ControllerEndpoint endpoint = read_controller_endpoint(config);
    TLOG_INFO(kTarget, fmt::format("Using controller port from config: {}", endpoint.port));
    manager.update_api_client(fmt::format("http://127.0.0.1:{}", endpoint.port), endpoint.secret);
}

std::vector<CommandSpec> core_start_rows() {
    using namespace param;
    // Task mode makes the dispatcher hand these calls to an executor instead of answering them on
    // the calling thread.
    constexpr Mode T = Mode::Task;
    return {
        {"start_core", T, {state()}},
        {"stop_core", T, {state()}},
    };
}

// The names must stay equal to those in core_start_rows, since the dispatcher finds a command by
// its exact name.
void register_core_start_commands(CommandRegistry& registry) {
    registry.add_async("start_core", off_the_task_pool(start_core));
    registry.add_async("stop_core", off_the_task_pool(stop_core));
}

}  // namespace tavrel::commands
