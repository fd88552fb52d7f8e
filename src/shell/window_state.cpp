/*
 * Loads and saves window positions as JSON and tests whether a position is still within reach on
 * the given monitors. Reading and saving share one lenient parser that turns a bad file into an
 * empty object. A save holds the path's lock exclusively from read to write, so concurrent saves
 * cannot drop each other's windows.
 */
#include "shell/window_state.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "utils/fs.hpp"

namespace tavrel::shell {
namespace {

using nlohmann::ordered_json;

// How much of the title strip must be on a monitor to count as reachable.
constexpr int kGrabWidth = 100;
constexpr int kGrabHeight = 30;

// Leaves `out` untouched on failure. The value is fetched as 64 bits first, so 3000000000 is
// refused instead of being narrowed to a wrong int.
bool read_int(const ordered_json& obj, const char* key, int& out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return false;
    const auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(v);
    return true;
}

ordered_json parse_file(const std::filesystem::path& file) {
    auto text = utils::read_file_if_exists(file, utils::kSmallFileLimit);
    if (!text.ok() || !text.value()) return ordered_json::object();
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // becomes the empty one below.
    ordered_json doc = ordered_json::parse(**text, nullptr, false);
    return doc.is_object() ? doc : ordered_json::object();
}

}  // namespace

WindowPositions read_window_positions(const std::filesystem::path& file) {
    WindowPositions out;
    std::shared_lock lock(utils::path_mutex(file));
    const ordered_json doc = parse_file(file);
    for (const auto& [label, entry] : doc.items()) {
        if (!entry.is_object()) continue;
        WindowPosition pos;
        if (read_int(entry, "x", pos.x) && read_int(entry, "y", pos.y)) out.emplace(label, pos);
    }
    return out;
}

Status<std::string> save_window_positions(const std::filesystem::path& file, const WindowPositions& positions) {
    if (auto dir = utils::ensure_dir(file.parent_path()); !dir.ok()) return dir;
    std::unique_lock lock(utils::path_mutex(file));
    ordered_json doc = parse_file(file);
    // Windows absent from `positions` keep their entries; a listed one has its entry replaced
    // whole.
    for (const auto& [label, pos] : positions) {
        ordered_json entry = ordered_json::object();
        entry["x"] = pos.x;
        entry["y"] = pos.y;
        doc[label] = std::move(entry);
    }
    return utils::write_file_atomic(file, doc.dump(2) + "\n");
}

bool position_is_reachable(WindowPosition pos, int width, int height, const std::vector<ScreenRect>& monitors) {
    // A window smaller than the strip needs only its own size: one 60 wide must show 60 pixels,
    // not 100.
    const long long strip_w = std::min(width, kGrabWidth);
    const long long strip_h = std::min(height, kGrabHeight);
    for (const ScreenRect& m : monitors) {
        // On a 1920-wide monitor at 0, an 800-wide window at x 1850 overlaps by 1920 - 1850 = 70
        // and fails; at 1800 it overlaps by 120 and passes. Sums are 64-bit so that extreme saved
        // coordinates cannot overflow.
        const long long left = std::max<long long>(pos.x, m.x);
        const long long right =
            std::min<long long>(static_cast<long long>(pos.x) + width, static_cast<long long>(m.x) + m.width);
        const long long top = std::max<long long>(pos.y, m.y);
        const long long bottom =
            std::min<long long>(static_cast<long long>(pos.y) + strip_h, static_cast<long long>(m.y) + m.height);
        if (right - left >= strip_w && bottom - top >= strip_h) return true;
    }
    return false;
}

}  // namespace tavrel::shell
