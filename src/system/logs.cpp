/*
 * Turns stored log bytes into readable text and picks out the tail of the newest log.
 * recent_log_lines chooses a file by name and modification time, read_decoded_log loads it whole,
 * and decode_log_text works through it line by line. A line that fails to decode, or decodes to
 * something other than UTF-8, goes through lossy_utf8 instead. Nothing is kept between calls.
 */
#include "system/logs.hpp"

#include <algorithm>

#include "utils/fs.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

namespace tavrel::system {

namespace fs = std::filesystem;

// The minimum of 11 is the 7 bytes of the prefix plus the 4 of the suffix, so the two cannot share
// a dot: "Tavrel.log" has 10 bytes and is refused.
bool is_log_file_name(std::string_view name) {
    return name.size() >= 11 && name.starts_with("Tavrel.") && name.ends_with(".log");
}

std::string lossy_utf8(std::string_view text) {
    if (utils::is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // The longest valid sequence starting here (1 to 4 bytes), else one replacement character.
        std::size_t len = 0;
        // Trying the shortest length first makes each step take one whole character. A byte that
        // begins no valid sequence advances by one only, so "a\xFFb" keeps both letters around a
        // single replacement.
        for (std::size_t n = 1; n <= 4 && i + n <= text.size(); ++n) {
            if (utils::is_valid_utf8(text.substr(i, n))) {
                len = n;
                break;
            }
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string decode_log_text(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\n', start);
        std::string_view line = raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? raw.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmed = trim(line);
        if (!trimmed.empty()) {
            auto decoded = utils::decode_log_line(trimmed);
            if (decoded.ok() && utils::is_valid_utf8(decoded.value())) {
                out += decoded.value();
            } else {
                // The fallback takes the untrimmed line, so the indentation of text stored plainly
                // survives.
                out += lossy_utf8(line);
            }
        }
        // Added for blank lines too, so they keep their place; a last line without a newline gains
        // one.
        out += '\n';
    }
    return out;
}

Result<std::string, std::string> read_decoded_log(const fs::path& path) {
    auto raw = utils::read_file(path);
    if (!raw.ok()) return fail(std::move(raw).error());
    return decode_log_text(raw.value());
}

Result<std::string, std::string> recent_log_lines(const fs::path& log_dir, std::uint64_t max_lines) {
    std::error_code ec;
    fs::directory_iterator it(log_dir, ec);
    if (ec) return fail("读取日志目录失败: " + ec.message());
    struct Candidate {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Candidate> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!is_log_file_name(name)) continue;
        std::error_code tec;
        const auto time = fs::last_write_time(it->path(), tec);
        if (tec) continue;
        files.push_back({it->path(), time});
    }
    if (files.empty()) return fail(std::string("未找到日志文件"));
    std::stable_sort(files.begin(), files.end(),
                     [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
    auto text = read_decoded_log(files.front().path);
    if (!text.ok()) return fail("读取日志文件失败: " + text.error());

    // These are views into `text`, which must stay alive and unchanged until the output is joined.
    std::vector<std::string_view> lines;
    std::string_view all = text.value();
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\n', start);
        std::string_view line = all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Comparing before subtracting keeps the index from wrapping below zero: 5 lines with
    // max_lines 2 start at index 3, with max_lines 9 at index 0. A max_lines of 0 starts past the
    // end and gives an empty text.
    const std::size_t first = max_lines >= lines.size() ? 0 : lines.size() - static_cast<std::size_t>(max_lines);
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace tavrel::system
