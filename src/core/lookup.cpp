/*
 * Finds the core's executable and picks the configuration file and home folder it is run with. The
 * process state (own folder, environment, working folder) is first gathered into a context, and
 * the search then works from that context and the disk alone. Installed places are tried first and
 * the first hit wins; development places follow only when the context allows them. The results are
 * paths or errors, and nothing here starts the core.
 */
#include "core/lookup.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

namespace tavrel::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsCore;

// "Exists" means its metadata can be read; a folder of that name counts.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    // With the error code overload a path that cannot be examined counts as absent instead of
    // throwing.
    return fs::exists(p, ec);
}

std::string quoted(const fs::path& p) { return utils::debug_quote(p.string()); }

}  // namespace

CoreLookupContext process_core_lookup(const Folders& folders, const std::optional<fs::path>& core_dir) {
    CoreLookupContext c;
    if (core_dir) {
        c.exe_dir = *core_dir;
    } else if (auto exe = platform::current_exe(); !exe.ok()) {
        c.exe_dir = fail(AppError::runtime("Failed to get exe path: " + exe.error()));
    } else if (!exe->has_parent_path()) {
        c.exe_dir = fail(AppError::runtime("Failed to get exe directory"));
    } else {
        c.exe_dir = exe->parent_path();
    }
    // The folders are captured by copy, so the context may outlive the argument. The data
    // directory is asked for only when the search reaches the development places.
    c.data_dir = [folders] { return folders.data_dir(); };
    if (const char* v = std::getenv(kDevProjectDirVariable); v != nullptr && utils::is_valid_utf8(v)) {
        c.dev_project_dir = std::string(v);
    }
    std::error_code ec;
    // On failure cwd stays empty and its places are skipped.
    if (auto cwd = fs::current_path(ec); !ec) c.cwd = cwd;
    return c;
}

std::vector<fs::path> installed_core_places(const fs::path& exe_dir) {
    return {
        exe_dir / kCoreExecutableName,
        exe_dir / "sidecar" / kCoreExecutableName,
        exe_dir / "bin" / kCoreExecutableName,
        exe_dir / ".." / "Resources" / kCoreExecutableName,
        exe_dir / ".." / "Resources" / "bin" / kCoreExecutableName,
    };
}

AppResult<fs::path> locate_core_binary(const CoreLookupContext& context) {
    // Without an executable folder the lookup ends here, before the development places.
    if (!context.exe_dir.ok()) return fail(context.exe_dir.error());
    const std::vector<fs::path> installed = installed_core_places(context.exe_dir.value());
    // A hit need not be runnable: start_locked later refuses anything but a regular file with
    // execute permission.
    for (const auto& place : installed) {
        if (path_exists(place)) {
            TLOG_INFO(kTarget, "Found Mihomo binary at: " + quoted(place));
            return place;
        }
    }

    // Declared outside the block so that the failure log below can list it too.
    std::optional<fs::path> data_place;
    if (context.development_places) {
        auto data = context.data_dir ? context.data_dir()
                                     : AppResult<fs::path>(fail(AppError::runtime("Cannot determine data directory")));
        // A failing data directory ends the whole lookup, so neither the project folder nor the
        // working folder is tried after it.
        if (!data.ok()) return fail(data.error());
        data_place = data.value() / "bin" / kCoreExecutableName;
        if (path_exists(*data_place)) {
            TLOG_INFO(kTarget, "Found Mihomo binary at (dev data dir): " + quoted(*data_place));
            return *data_place;
        }
        if (context.dev_project_dir) {
            const fs::path place = fs::path(*context.dev_project_dir) / "bin" / kCoreExecutableName;
            if (path_exists(place)) {
                TLOG_INFO(kTarget,
                          fmt::format("Found Mihomo binary at ({}/bin): {}", kDevProjectDirVariable, quoted(place)));
                return place;
            }
        }
        if (context.cwd) {
            // With cwd /w on Linux this tries /w/src/bin/mihomo, then /w/bin/mihomo.
            for (const fs::path& place : {*context.cwd / kDevProjectFolder / "bin" / kCoreExecutableName,
                                          *context.cwd / "bin" / kCoreExecutableName}) {
                if (path_exists(place)) {
                    TLOG_INFO(kTarget, "Found Mihomo binary at (cwd): " + quoted(place));
                    return place;
                }
            }
        }
    }

    TLOG_ERROR(kTarget, "Mihomo binary not found. Searched paths:");
    for (const auto& place : installed) {
        // Existence is tested again for the log, so a file that appeared since the search shows as
        // true although the lookup still fails.
        TLOG_ERROR(kTarget, fmt::format("  - {} (exists: {})", quoted(place), path_exists(place)));
    }
    if (data_place)
        TLOG_ERROR(kTarget, fmt::format("  - {} (exists: {})", quoted(*data_place), path_exists(*data_place)));
    return fail(AppError::core_not_found());
}

AppResult<fs::path> choose_core_config(const fs::path& data_dir) {
    const fs::path runtime = data_dir / "runtime.yaml";
    if (path_exists(runtime)) {
        TLOG_INFO(kTarget, "Using runtime config: " + quoted(runtime));
        return runtime;
    }
    return data_dir / "mihomo" / "config.yaml";
}

AppResult<fs::path> choose_core_config(const Folders& folders) {
    auto data = folders.data_dir();
    if (!data.ok()) return fail(data.error());
    return choose_core_config(data.value());
}

// Without a data directory, /a/b.yaml gives /a. start_locked also keeps core.pid in the folder
// returned here.
fs::path core_home_dir(const fs::path& config, const std::optional<fs::path>& data_dir) {
    if (data_dir) return *data_dir;
    return config.has_parent_path() ? config.parent_path() : config;
}

}  // namespace tavrel::core
