#pragma once
// The application's own folders: worked out once, when the application handle is set, kept by the
// application context and handed down to whatever reads or writes there.
#include <filesystem>
#include <functional>
#include <optional>

#include "error.hpp"

namespace tavrel {

struct Folders {
    // <data home>/com.core.Tavrel and <config home>/com.core.Tavrel; empty while unknown (before
    // the application handle is set, or when the user has no home to put them in). Neither is
    // created or tested here.
    std::optional<std::filesystem::path> data;
    std::optional<std::filesystem::path> config;

    // The folder, or the runtime error "Cannot determine data directory" while it is unknown.
    AppResult<std::filesystem::path> data_dir() const;
    // The same with "Cannot determine config directory".
    AppResult<std::filesystem::path> config_dir() const;

    // The user's folders by the XDG rules, from the environment as it is now.
    static Folders of_user();
    // Both folders under one base, as <base>/data/<id> and <base>/config/<id> (the layout of a
    // user whose XDG data and config homes are <base>/data and <base>/config).
    static Folders under(const std::filesystem::path& base);

    bool operator==(const Folders&) const = default;
};

// How a long-lived part (the core manager) reads the folders as they are when it needs them.
using FoldersSource = std::function<Folders()>;

}  // namespace tavrel
