#pragma once
// The saved panel sign-in: one small JSON file in the application's data directory, written by
// sign-in and registration, read by every account request, deleted by sign-out.
//
// The file is written whole (temporary file, then rename) with mode 0600, in a directory kept at
// 0700, so a concurrent load sees the old sign-in or the new one and no other user can read it.
// There is no fall-back into the working directory: without a data directory the operations fail.
// Neither the token nor auth_data ever reaches a log line or an error text; a parse error keeps
// the reader's words but not the bytes it quotes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "paths.hpp"
#include "utils/json.hpp"

namespace tavrel::auth {

struct AuthCredentials {
    std::string token;          // the panel's sign-in token: kept, never sent
    std::string auth_data;      // sent verbatim as the Authorization header of "/user/" requests
    std::int64_t saved_at = 0;  // Unix seconds of the sign-in

    bool operator==(const AuthCredentials&) const = default;
    static const utils::json::Record<AuthCredentials>& json_record();
};

// The credentials file: <data dir>/<name>, or, while the application's folders are unknown,
// <data home>/Tavrel/<name>. Fails (E3003) when neither can be determined.
AppResult<std::filesystem::path> credentials_path(const Folders& folders);

// Nothing when no one is signed in (no file). E3003 "读取凭证失败: ..." / "解析凭证失败: ...".
AppResult<std::optional<AuthCredentials>> load_credentials(const Folders& folders);
// E3003 "创建配置目录失败: ...", "序列化凭证失败: ...", "保存凭证失败: ...".
AppResult<Unit> save_credentials(const Folders& folders, const AuthCredentials& credentials);
// A missing file is no error. E3003 "删除凭证失败: ...".
AppResult<Unit> delete_credentials(const Folders& folders);

// The pretty two-space text the file holds (no trailing line break).
std::string serialize_credentials(const AuthCredentials& credentials);

// A reader's error text with the quoted excerpts of the input removed ("invalid type: string
// \"...\"" -> "invalid type: string, ..."); field names in backquotes stay.
std::string without_excerpts(const std::string& message);

}  // namespace tavrel::auth
