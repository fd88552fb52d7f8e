/*
 * Reads, changes and writes the stored user settings for the page. A handler takes its typed
 * arguments out of Args and passes the store to a body function, which loads, parses or builds a
 * record and returns a value or a Rejection. The local helpers load and save accept only a held
 * lock, so a body has to lock before it can use them. Rows and handlers form two separate lists,
 * tied together by the command and argument names.
 */
#include "commands/config_settings.hpp"

#include "commands/declare.hpp"
#include "commands/registry.hpp"
#include "config/settings_file.hpp"
#include "config/settings_json.hpp"
#include "state/app_state.hpp"

namespace tavrel::commands {

namespace {

using config::SettingsStore;
using config::UserSettings;
using config::WindowState;

// Load under a held lock, with the fall-backs and their writes.
Checked<UserSettings> load(const config::SettingsLock& held) {
    // The lock is passed in, not taken here, so a body that loads and then saves does both under a
    // single lock.
    auto settings = config::load_settings(held);
    if (!settings.ok()) return fail(std::move(settings).error());
    return std::move(settings).value();
}

// The held lock also supplies the manager that the file is written through, so there is no way to
// call this without one.
Status<Rejection> save(const config::SettingsLock& held, const UserSettings& settings) {
    if (auto saved = config::save_settings_file(held.manager(), settings); !saved.ok())
        return fail(std::move(saved).error());
    return Unit{};
}

}  // namespace

// The result is built before held is destroyed, so the read ends before the lock is released.
Checked<UserSettings> get_settings(SettingsStore& store) {
    auto held = store.lock_or_error();
    if (!held.ok()) return fail(std::move(held).error());
    return load(held.value());
}

// The caller's record goes to the save whole, without loading the stored one; patch_settings is
// the way to change single fields.
Status<Rejection> save_settings(SettingsStore& store, const UserSettings& settings) {
    auto held = store.lock_or_error();
    if (!held.ok()) return fail(std::move(held).error());
    return save(held.value(), settings);
}

Checked<UserSettings> patch_settings(SettingsStore& store, const config::SettingsPatch& patch) {
    auto held = store.lock_or_error();
    if (!held.ok()) return fail(std::move(held).error());
    auto settings = load(held.value());
    if (!settings.ok()) return settings;
    // The patch changes only the loaded copy in memory, so a return before the save leaves the
    // stored record as it was.
    config::apply_patch(settings.value(), patch);
    // Checked before the save too, so a refused patch never touches either file.
    if (auto valid = config::validate_settings(settings.value()); !valid.ok()) return fail(std::move(valid).error());
    if (auto saved = save(held.value(), settings.value()); !saved.ok()) return fail(std::move(saved).error());
    return settings;
}

Checked<UserSettings> reset_settings(SettingsStore& store) {
    auto held = store.lock_or_error();
    if (!held.ok()) return fail(std::move(held).error());
    // Nothing is loaded first, so a load that fails cannot stop a reset.
    UserSettings defaults = UserSettings::defaults();
    if (auto saved = save(held.value(), defaults); !saved.ok()) return fail(std::move(saved).error());
    return defaults;
}

Checked<std::string> export_settings(SettingsStore& store) {
    auto held = store.lock_or_error();
    if (!held.ok()) return fail(std::move(held).error());
    auto settings = load(held.value());
    // The answer type differs from the loaded one, so the error is moved into a new failure;
    // patch_settings can return its load result as it is.
    if (!settings.ok()) return fail(std::move(settings).error());
    return config::serialize_settings_json_pretty(settings.value());
}

Checked<UserSettings> import_settings(SettingsStore& store, std::string_view json_text) {
    auto parsed = config::parse_settings_json(json_text);
    if (!parsed.ok()) return fail(Rejection::own_text("Failed to parse settings: " + parsed.error()));
    auto held = store.lock_or_error();
    if (!held.ok()) return fail(std::move(held).error());
    if (auto saved = save(held.value(), parsed.value()); !saved.ok()) return fail(std::move(saved).error());
    // The answer is the parsed record itself, not one read back after the save.
    return std::move(parsed).value();
}

Checked<WindowState> get_window_state(SettingsStore& store) {
    // get_settings takes and releases the lock itself, so this body must not hold it around the
    // call.
    auto settings = get_settings(store);
    if (!settings.ok()) return fail(std::move(settings).error());
    return settings.value().ui.window_state;
}

Status<Rejection> save_window_state(SettingsStore& store, const WindowState& state) {
    auto held = store.lock_or_error();
    if (!held.ok()) return fail(std::move(held).error());
    auto settings = load(held.value());
    if (!settings.ok()) return fail(std::move(settings).error());
    // Only this field is replaced. Load and save share one lock, because a patch saved between
    // them would be overwritten by the older copy.
    settings.value().ui.window_state = state;
    return save(held.value(), settings.value());
}

std::optional<config::SettingsNotice> take_settings_notice(SettingsStore& store) {
    // The page may ask before anything of this run has read the file: read it now. A load that
    // fails is the settings commands' to report; the answer is only about the file.
    if (auto held = store.lock_or_error(); held.ok()) (void)config::load_settings(held.value());
    // The lock above ended with its if statement, so the notice is taken without it, and also when
    // locking or loading failed.
    return store.take_notice();
}

std::vector<CommandSpec> config_settings_rows() {
    using namespace param;
    constexpr Mode T = Mode::Task;
    // The parameter names are the strings the handlers below pass to args.get, so a rename has to
    // be made in both places.
    return {
        returns<void>({"save_window_state", T, {record_of<WindowState>("state")}}),
        returns<WindowState>({"get_window_state", T, {}}),
        returns<UserSettings>({"import_settings", T, {text("json")}}),
        returns<std::string>({"export_settings", T, {}}),
        returns<UserSettings>({"reset_settings", T, {}}),
        returns<UserSettings>({"patch_settings", T, {record_of<config::SettingsPatch>("patch")}}),
        returns<void>({"save_settings", T, {record_of<UserSettings>("settings")}}),
        returns<UserSettings>({"get_settings", T, {}}),
        returns<std::optional<config::SettingsNotice>>({"take_settings_notice", T, {}}),
    };
}

void register_config_settings_commands(CommandRegistry& registry) {
    // checked_result takes the function that turns the value into JSON; commands with no value use
    // checked_null.
    registry.add_checked("get_settings", [](const Args& args) {
        return checked_result(get_settings(args.state().settings()), config::settings_to_json);
    });
    registry.add_checked("save_settings", [](const Args& args) {
        return checked_null(save_settings(args.state().settings(), args.get<UserSettings>("settings")));
    });
    registry.add_checked("patch_settings", [](const Args& args) {
        return checked_result(patch_settings(args.state().settings(), args.get<config::SettingsPatch>("patch")),
                              config::settings_to_json);
    });
    registry.add_checked("reset_settings", [](const Args& args) {
        return checked_result(reset_settings(args.state().settings()), config::settings_to_json);
    });
    registry.add_checked("export_settings", [](const Args& args) {
        // The text passes through unchanged, so the page gets one string and not a settings
        // object.
        return checked_result(export_settings(args.state().settings()), [](const std::string& text) { return text; });
    });
    registry.add_checked("import_settings", [](const Args& args) {
        return checked_result(import_settings(args.state().settings(), args.get<std::string>("json")),
                              config::settings_to_json);
    });
    registry.add_checked("get_window_state", [](const Args& args) {
        return checked_result(get_window_state(args.state().settings()), config::serialize_window_state);
    });
    registry.add_checked("save_window_state", [](const Args& args) {
        return checked_null(save_window_state(args.state().settings(), args.get<WindowState>("state")));
    });
    registry.add_checked("take_settings_notice", [](const Args& args) -> Answer {
        auto notice = take_settings_notice(args.state().settings());
        // This body returns a plain optional with no error to reject, so checked_result is not
        // used; no notice is answered as JSON null.
        return notice ? utils::json::to_ordered_json(*notice) : nlohmann::ordered_json(nullptr);
    });
}

}  // namespace tavrel::commands
