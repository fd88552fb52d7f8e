#include "commands/config_settings.hpp"

#include "commands/registry.hpp"
#include "config/settings_file.hpp"
#include "config/settings_json.hpp"

namespace tavrel::commands {

namespace {

using config::SettingsStore;
using config::UserSettings;
using config::WindowState;

// Load under a held lock, with the fall-backs and their writes.
Result<UserSettings, Text> load(const config::SettingsLock& held) {
    auto settings = config::load_settings(held.manager());
    if (!settings.ok()) return fail(settings.error().display());
    return std::move(settings).value();
}

Status<Text> save(const config::SettingsLock& held, const UserSettings& settings) {
    if (auto saved = config::save_settings_file(held.manager(), settings); !saved.ok())
        return fail(saved.error().display());
    return Unit{};
}

template <class T>
HandlerResult answer(Result<T, Text> r, nlohmann::ordered_json (*to_json)(const T&)) {
    if (!r.ok()) return reject(std::move(r).error());
    return to_json(r.value());
}

HandlerResult answer_null(Status<Text> r) {
    if (!r.ok()) return reject(std::move(r).error());
    return nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<UserSettings, Text> get_settings(SettingsStore& store) {
    auto held = store.lock();
    if (!held.ok()) return fail(std::move(held).error());
    return load(held.value());
}

Result<UserSettings, Text> get_settings() { return get_settings(config::settings_store()); }

Status<Text> save_settings(SettingsStore& store, const UserSettings& settings) {
    auto held = store.lock();
    if (!held.ok()) return fail(std::move(held).error());
    return save(held.value(), settings);
}

Result<UserSettings, Text> patch_settings(SettingsStore& store, const config::SettingsPatch& patch) {
    auto held = store.lock();
    if (!held.ok()) return fail(std::move(held).error());
    auto settings = load(held.value());
    if (!settings.ok()) return settings;
    config::apply_patch(settings.value(), patch);
    // Checked before the save too, so a refused patch never touches either file.
    if (auto valid = config::validate_settings(settings.value()); !valid.ok()) return fail(valid.error().display());
    if (auto saved = save(held.value(), settings.value()); !saved.ok()) return fail(std::move(saved).error());
    return settings;
}

Result<UserSettings, Text> reset_settings(SettingsStore& store) {
    auto held = store.lock();
    if (!held.ok()) return fail(std::move(held).error());
    UserSettings defaults = UserSettings::defaults();
    if (auto saved = save(held.value(), defaults); !saved.ok()) return fail(std::move(saved).error());
    return defaults;
}

Result<std::string, Text> export_settings(SettingsStore& store) {
    auto held = store.lock();
    if (!held.ok()) return fail(std::move(held).error());
    auto settings = load(held.value());
    if (!settings.ok()) return fail(std::move(settings).error());
    return config::serialize_settings_json_pretty(settings.value());
}

Result<UserSettings, Text> import_settings(SettingsStore& store, std::string_view json_text) {
    auto parsed = config::parse_settings_json(json_text);
    if (!parsed.ok()) return fail("Failed to parse settings: " + parsed.error());
    auto held = store.lock();
    if (!held.ok()) return fail(std::move(held).error());
    if (auto saved = save(held.value(), parsed.value()); !saved.ok()) return fail(std::move(saved).error());
    return parsed;
}

Result<WindowState, Text> get_window_state(SettingsStore& store) {
    auto settings = get_settings(store);
    if (!settings.ok()) return fail(std::move(settings).error());
    return settings.value().ui.window_state;
}

Status<Text> save_window_state(SettingsStore& store, const WindowState& state) {
    auto held = store.lock();
    if (!held.ok()) return fail(std::move(held).error());
    auto settings = load(held.value());
    if (!settings.ok()) return fail(std::move(settings).error());
    settings.value().ui.window_state = state;
    return save(held.value(), settings.value());
}

void register_config_settings_commands(CommandRegistry& registry) {
    registry.add_record_type<WindowState>("WindowState", config::deserialize_window_state);
    registry.add_record_type<config::SettingsPatch>("SettingsPatch", config::parse_settings_patch);
    registry.add_record_type<UserSettings>("UserSettings", config::settings_from_json_value);

    auto& store = config::settings_store();
    registry.add("get_settings", [&store](const Args&) { return answer(get_settings(store), config::settings_to_json); });
    registry.add("save_settings", [&store](const Args& args) {
        return answer_null(save_settings(store, args.get<UserSettings>("settings")));
    });
    registry.add("patch_settings", [&store](const Args& args) {
        return answer(patch_settings(store, args.get<config::SettingsPatch>("patch")), config::settings_to_json);
    });
    registry.add("reset_settings", [&store](const Args&) { return answer(reset_settings(store), config::settings_to_json); });
    registry.add("export_settings", [&store](const Args&) -> HandlerResult {
        auto text = export_settings(store);
        if (!text.ok()) return reject(std::move(text).error());
        return nlohmann::ordered_json(std::move(text).value());
    });
    registry.add("import_settings", [&store](const Args& args) {
        return answer(import_settings(store, args.get<std::string>("json")), config::settings_to_json);
    });
    registry.add("get_window_state", [&store](const Args&) {
        return answer(get_window_state(store), config::serialize_window_state);
    });
    registry.add("save_window_state", [&store](const Args& args) {
        return answer_null(save_window_state(store, args.get<WindowState>("state")));
    });
}

}  // namespace tavrel::commands
