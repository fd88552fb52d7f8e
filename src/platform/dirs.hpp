#pragma once
// The application's data and configuration directories. On Linux they follow the XDG base
// directory rules: $XDG_DATA_HOME (default ~/.local/share) and $XDG_CONFIG_HOME (default
// ~/.config), each joined with the application identifier.
#include <filesystem>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace tavrel::platform {

// The user's base directories; nullopt when neither the XDG variable nor a home directory is known.
std::optional<std::filesystem::path> user_data_home();
std::optional<std::filesystem::path> user_config_home();
std::optional<std::filesystem::path> home_dir();

// The rule behind the two above, without the environment: an absolute, non-empty XDG value wins
// (the XDG rules say relative values are to be ignored); otherwise an absolute home directory
// joined with `home_suffix` (".local/share" or ".config").
std::optional<std::filesystem::path> resolve_base_dir(std::optional<std::string_view> xdg_value,
                                                      std::optional<std::string_view> home,
                                                      std::string_view home_suffix);

// Told by the shell's handle cell when the application handle is set (true) or emptied (false):
// the folder below is only known to a running application.
void note_app_handle_set(bool set);

// <data home>/com.core.Tavrel. Fails with the runtime error "Cannot determine data directory"
// while the application handle is not set yet, or when no data home can be found. Neither
// creates nor tests the directory. Only the saved sign-in still asks here; everything else is
// handed the application context's folders.
AppResult<std::filesystem::path> app_data_dir();

}  // namespace tavrel::platform
