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

}  // namespace tavrel::platform
