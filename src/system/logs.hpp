#pragma once
// Reading the daily log files back as text: each stored line is unscrambled where it can be, and
// kept as stored (made valid UTF-8) where it cannot, so one damaged line never hides the rest.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace tavrel::system {

// "Tavrel." ... ".log", byte for byte.
bool is_log_file_name(std::string_view name);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Every line decoded where possible, each followed by "\n"; lines of white space become empty.
std::string decode_log_text(std::string_view raw);
// The same for a file; the error is the system's text.
Result<std::string, std::string> read_decoded_log(const std::filesystem::path& path);

// The last `max_lines` lines of the newest log file of `log_dir`, joined with "\n". Errors:
// "读取日志目录失败: ...", "未找到日志文件", "读取日志文件失败: ...".
Result<std::string, std::string> recent_log_lines(const std::filesystem::path& log_dir, std::uint64_t max_lines);

}  // namespace tavrel::system
