#pragma once
// Where the proxy core's executable is, and which configuration file it runs with. Both lookups
// only test whether files exist; they never read or write them.
//
// The executable is taken only from the installation: beside our own executable or in the
// folders an installer puts it in. A core found in a folder anyone may write to (the data
// directory, the working directory, a folder named by an environment variable) would run with our
// rights whatever it is, so those places are searched only in development builds.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "paths.hpp"

namespace tavrel::core {

#ifdef _WIN32
inline constexpr const char* kCoreExecutableName = "mihomo.exe";
#else
inline constexpr const char* kCoreExecutableName = "mihomo";
#endif

// Development builds (assertions on) also search the development places.
#ifdef NDEBUG
inline constexpr bool kSearchDevelopmentPlaces = false;
#else
inline constexpr bool kSearchDevelopmentPlaces = true;
#endif

// Names the native project's folder in development setups (searched in development builds only).
inline constexpr const char* kDevProjectDirVariable = "TAVREL_NATIVE_DIR";
// The native project's folder below a development working directory.
inline constexpr const char* kDevProjectFolder = "src";

// Everything the executable lookup looks at, so tests can give their own.
struct CoreLookupContext {
    // The folder of our own executable (or the folder that replaces it), or the error to fail with.
    AppResult<std::filesystem::path> exe_dir = fail(AppError::runtime("Failed to get exe directory"));
    std::function<AppResult<std::filesystem::path>()> data_dir;
    bool development_places = kSearchDevelopmentPlaces;
    std::optional<std::string> dev_project_dir;  // the variable's value
    std::optional<std::filesystem::path> cwd;
};

// The context of this process: the running executable's folder (or `core_dir` in its place: the
// test harness's --core-dir), the application data directory, the build's development flag, the
// variable and the working folder.
CoreLookupContext process_core_lookup(const Folders& folders,
                                      const std::optional<std::filesystem::path>& core_dir = std::nullopt);

// The installation's places, in search order: <exe>/mihomo, <exe>/sidecar/mihomo, <exe>/bin/mihomo,
// <exe>/../Resources/mihomo, <exe>/../Resources/bin/mihomo (".." not resolved).
std::vector<std::filesystem::path> installed_core_places(const std::filesystem::path& exe_dir);

// The first executable found; E1002 (after logging every searched place) when there is none.
AppResult<std::filesystem::path> locate_core_binary(const CoreLookupContext& context);

// The configuration the core runs: <data>/runtime.yaml, else the default <data>/mihomo/config.yaml
// (not tested). Both are files we built; the subscription itself (sub.yaml) never is one, as its
// controller and listeners are whatever the download said.
AppResult<std::filesystem::path> choose_core_config(const Folders& folders);
AppResult<std::filesystem::path> choose_core_config(const std::filesystem::path& data_dir);

// The core's home folder (-d): the data directory, so that a reload of any file we write there is
// inside it; the configuration file's own folder only when there is no data directory.
std::filesystem::path core_home_dir(const std::filesystem::path& config,
                                    const std::optional<std::filesystem::path>& data_dir);

}  // namespace tavrel::core
