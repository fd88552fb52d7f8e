#pragma once
// The stored subscription, sub.yaml in the data directory: its path and its reader.
//
// The file is plain UTF-8 text as the panel delivered it. Older installations kept it enciphered
// (AES-256-GCM under a fixed key and nonce, behind a 4-byte marker); the reader still reads that
// form and converts it to plain text once, but nothing here ever writes it.
//
// Every write of sub.yaml goes through write_subscription_file(): whole (temp file and rename, so
// a failed write keeps the old file) and under the configuration files lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "paths.hpp"
#include "utils/result.hpp"

namespace tavrel::config {
class ConfigFiles;
}  // namespace tavrel::config

namespace tavrel::auth {

// <data>/sub.yaml; without a data directory <data home>/Tavrel/sub.yaml, and without a data home
// ./sub.yaml. Touches nothing on disk and never fails.
std::filesystem::path subscription_file_path(const Folders& folders);

// The subscription's text; nothing when there is no file; else E3003 carrying one of
// "读取订阅失败: ...", "订阅内容编码错误: ...", "无效的加密文件格式", "解密失败: ...",
// "转换订阅文件失败: ...". An enciphered file is deciphered (its tag checked before any byte is
// used), checked for UTF-8 and written back as plain text before its text is answered; when any
// step fails the enciphered file stays as it was. Blocking; takes the configuration files lock.
AppResult<std::optional<std::string>> read_subscription_file(config::ConfigFiles& files, const Folders& folders);
AppResult<std::optional<std::string>> read_subscription_file_at(config::ConfigFiles& files,
                                                                const std::filesystem::path& path);

// Writes `text` whole to `path` (owner-only: it holds the nodes' passwords), under the
// configuration files lock. Do not hold that lock when calling. The error names the path and cause.
Status<std::string> write_subscription_file(config::ConfigFiles& files, const std::filesystem::path& path,
                                            std::string_view text);

// "invalid utf-8 sequence of N bytes from index I" (or "incomplete utf-8 byte sequence from index
// I") for the first invalid sequence; empty when the text is valid UTF-8.
std::string describe_utf8_error(std::string_view text);

}  // namespace tavrel::auth
