/*
 * Keeps the panel sign-in as one JSON text file. Loading, saving and deleting each resolve the
 * file through credentials_path first and stop if that fails, so with the same folders they work
 * on the same file. Saving turns the record into pretty text and hands it to an atomic write.
 * Loading runs the other way and passes a parse error through without_excerpts before it is logged
 * or returned. Nothing is cached between calls, so each load reads the disk again.
 */
#include "auth/credentials.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "platform/dirs.hpp"
#include "utils/fs.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::auth {

namespace {

constexpr std::string_view kTarget = utils::log_target::kAuthCredentials;

// 16 bytes.
std::string file_name() { return ".auth_state.json"; }

AppError runtime(std::string text) { return AppError::runtime(std::move(text)); }

}  // namespace

// The table is built on the first call and shared from then on; a function-local static makes that
// first build thread-safe. The quoted keys are the names in saved files, so a renamed key no
// longer matches a file already on disk.
const utils::json::Record<AuthCredentials>& AuthCredentials::json_record() {
    namespace json = utils::json;
    static const json::Record<AuthCredentials> r{"AuthCredentials",
                                                 {
                                                     json::field("token", &AuthCredentials::token),
                                                     json::field("auth_data", &AuthCredentials::auth_data),
                                                     json::field("saved_at", &AuthCredentials::saved_at),
                                                 }};
    return r;
}

AppResult<std::filesystem::path> credentials_path(const Folders& folders) {
    // An error from data_dir() is not passed on: it only moves the search to the user's data home,
    // and the caller gets one fixed message if that is unknown too.
    if (auto dir = folders.data_dir(); dir.ok()) return dir.value() / file_name();
    if (auto home = platform::user_data_home()) return *home / "Tavrel" / file_name();
    return fail(runtime("Cannot determine data directory"));
}

// Copies the message in one pass, jumping over excerpts. For: invalid type: string "abc", expected
// - the opening quote drops the space before it and moves i to the closing quote, which leaves:
// invalid type: string, expected.
std::string without_excerpts(const std::string& m) {
    std::string out;
    out.reserve(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
        const char c = m[i];
        if (c == '"') {
            // A backslash skips the next byte too, so an escaped quote does not end the excerpt.
            // If the excerpt never closes, j ends at or past the size and the rest of the message
            // is dropped with it.
            std::size_t j = i + 1;
            while (j < m.size() && m[j] != '"') j += m[j] == '\\' ? 2 : 1;
            if (!out.empty() && out.back() == ' ') out.pop_back();
            i = j;
            continue;
        }
        // Backquoted text is kept only when the output so far ends in "field ", as in a message
        // about a missing field; anywhere else it may be a value from the input and is cut.
        if (c == '`' && !out.ends_with("field ")) {
            const std::size_t j = m.find('`', i + 1);
            if (!out.empty() && out.back() == ' ') out.pop_back();
            i = j == std::string::npos ? m.size() : j;
            continue;
        }
        if (c == '`') {  // a field name: kept
            const std::size_t j = m.find('`', i + 1);
            const std::size_t end = j == std::string::npos ? m.size() : j + 1;
            out.append(m, i, end - i);
            // One short of end, because the loop's own increment steps past the closing backquote.
            i = end - 1;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::string serialize_credentials(const AuthCredentials& c) { return utils::json::write_pretty(c); }

AppResult<std::optional<AuthCredentials>> load_credentials(const Folders& folders) {
    auto path = credentials_path(folders);
    if (!path.ok()) return fail(std::move(path).error());
    const auto& p = path.value();
    TLOG_DEBUG(kTarget, fmt::format("Loading credentials from: {}", p.string()));
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) {
        TLOG_DEBUG(kTarget, fmt::format("No credentials file found at: {}", p.string()));
        // Success holding an empty optional: callers must tell "not signed in" from a failure by
        // checking the result first, then the optional.
        return std::optional<AuthCredentials>{};
    }
    auto text = utils::read_file(p);
    if (!text.ok()) {
        TLOG_ERROR(kTarget, fmt::format("Failed to read credentials from {}: {}", p.string(), text.error()));
        return fail(runtime("读取凭证失败: " + text.error()));
    }
    auto parsed = utils::json::read_text<AuthCredentials>(text.value());
    if (!parsed.ok()) {
        const std::string why = without_excerpts(parsed.error());
        TLOG_ERROR(kTarget, fmt::format("Failed to parse credentials: {}", why));
        return fail(runtime("解析凭证失败: " + why));
    }
    TLOG_INFO(kTarget, "Credentials loaded from file");
    return std::optional<AuthCredentials>(std::move(parsed).value());
}

AppResult<Unit> save_credentials(const Folders& folders, const AuthCredentials& credentials) {
    auto path = credentials_path(folders);
    if (!path.ok()) return fail(std::move(path).error());
    const auto& p = path.value();
    TLOG_INFO(kTarget, fmt::format("Saving credentials to: {}", p.string()));
    const auto dir = p.parent_path();
    if (!dir.empty()) {
        TLOG_DEBUG(kTarget, fmt::format("Creating directory: {}", dir.string()));
        if (auto made = utils::ensure_dir(dir); !made.ok()) {
            TLOG_ERROR(kTarget, fmt::format("Failed to create directory {}: {}", dir.string(), made.error()));
            return fail(runtime(fmt::format("创建配置目录失败: {} (路径: {})", made.error(), dir.string())));
        }
        // The folder also holds the subscription; only its owner gets in.
        if (::chmod(dir.c_str(), 0700) != 0) {
            // Only a warning, and the save goes on: the file is still written with its own secret
            // mode below.
            TLOG_WARN(kTarget, fmt::format("Cannot restrict {} to its owner: {}", dir.string(),
                                           std::error_code(errno, std::generic_category()).message()));
        }
    }
    const std::string text = serialize_credentials(credentials);
    if (auto written = utils::write_file_atomic(p, text, utils::kFileModeSecret); !written.ok()) {
        TLOG_ERROR(kTarget, fmt::format("Failed to write credentials to {}: {}", p.string(), written.error()));
        return fail(runtime(fmt::format("保存凭证失败: {} (路径: {})", written.error(), p.string())));
    }
    TLOG_INFO(kTarget, fmt::format("Credentials saved successfully to: {}", p.string()));
    return Unit{};
}

AppResult<Unit> delete_credentials(const Folders& folders) {
    auto path = credentials_path(folders);
    if (!path.ok()) return fail(std::move(path).error());
    const auto& p = path.value();
    TLOG_DEBUG(kTarget, fmt::format("Deleting credentials from: {}", p.string()));
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and is removed; following it would report nothing to delete.
    if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) return Unit{};
    // remove also returns false, with ec clear, when the file vanished after the check above. That
    // is the wanted outcome, so only a set ec is a failure.
    if (!std::filesystem::remove(p, ec) && ec) {
        TLOG_ERROR(kTarget, fmt::format("Failed to delete credentials from {}: {}", p.string(), ec.message()));
        return fail(runtime("删除凭证失败: " + ec.message()));
    }
    TLOG_INFO(kTarget, "Credentials deleted");
    return Unit{};
}

}  // namespace tavrel::auth
