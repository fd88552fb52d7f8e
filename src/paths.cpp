/*
 * Derives the data and configuration folders from their base directories, and reports an unknown
 * one as an error only when it is asked for.
 */
#include "paths.hpp"

#include "app_info.hpp"
#include "platform/dirs.hpp"

namespace tavrel {

AppResult<std::filesystem::path> Folders::data_dir() const {
    if (!data) return fail(AppError::runtime("Cannot determine data directory"));
    return *data;
}

AppResult<std::filesystem::path> Folders::config_dir() const {
    if (!config) return fail(AppError::runtime("Cannot determine config directory"));
    return *config;
}

Folders Folders::of_user() {
    Folders f;
    // The two bases are looked up separately, so one folder may be known while the other stays
    // empty.
    if (auto base = platform::user_data_home()) f.data = *base / kAppIdentifier;
    if (auto base = platform::user_config_home()) f.config = *base / kAppIdentifier;
    return f;
}

Folders Folders::under(const std::filesystem::path& base) {
    return Folders{base / "data" / kAppIdentifier, base / "config" / kAppIdentifier};
}

}  // namespace tavrel
