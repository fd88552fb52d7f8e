// Prints what the embedded page costs: the table's stored and uncompressed sizes (in all and per
// kind of file) and the time to answer one page request (lookup plus decompression, µs, median of
// many), for the entry page, the largest script, a flag and an unknown path (two fall-backs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "shell/embedded_assets.hpp"

namespace {

using Steady = std::chrono::steady_clock;
using namespace tavrel;

// The folder tests come before the extension tests, so a file under /flags/ or /geo/ is counted
// there whatever its ending. A script is grouped by its file name up to the first dash:
// "/assets/index-Ab1.js" gives "script index". Without a dash, find returns npos and the whole
// name stays, as in "script main.js".
std::string kind_of(std::string_view key) {
    if (key.starts_with("/flags/")) return "flags";
    if (key.starts_with("/geo/")) return "world shapes";
    if (key.ends_with(".css")) return "style sheet";
    if (key.ends_with(".js")) {
        std::string_view name = key.substr(key.rfind('/') + 1);
        return "script " + std::string(name.substr(0, name.find('-')));
    }
    // Any other file gets a row of its own, its key without the leading character. The key must
    // not be empty, since substr(1) would throw.
    return std::string(key.substr(1));
}

// Returns the middle of the sorted times, for 300 runs the element at index 150, or -1 when every
// answer had an empty body.
double median_us(std::string_view path, int runs) {
    std::vector<double> us;
    us.reserve(runs);
    std::size_t sink = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Steady::now();
        // Adding up the body sizes keeps the result in use. The temporary answer is destroyed at
        // the end of this statement, so freeing it is timed too.
        sink += shell::resolve_asset(path).body.size();
        us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    return sink > 0 ? us[us.size() / 2] : -1;
}

}  // namespace

int main() {
    struct Row {
        int files = 0;
        std::size_t stored = 0;
        std::size_t raw = 0;
    };
    std::map<std::string, Row> rows;
    Row total;
    std::string largest_script;
    std::size_t largest_script_size = 0;
    for (const auto& asset : shell::embedded_assets()) {
        auto body = shell::brotli_decompress(asset.brotli);
        if (!body.ok()) {
            std::fprintf(stderr, "%s: %s\n", std::string(asset.key).c_str(), body.error().c_str());
            return 1;
        }
        // Each file is added to its kind's row, created zeroed on first use, and to the total, so
        // the total equals the sum of the rows.
        for (Row* r : {&rows[kind_of(asset.key)], &total}) {
            r->files += 1;
            r->stored += asset.brotli.size();
            r->raw += body->size();
        }
        // Size here means uncompressed size; of equally large scripts the first one stays.
        if (asset.key.ends_with(".js") && body->size() > largest_script_size) {
            largest_script_size = body->size();
            largest_script = asset.key;
        }
    }

    std::printf("embedded page table (brotli, stored / uncompressed)\n");
    std::printf("%-28s%6s%14s%14s%8s\n", "kind", "files", "stored", "uncompressed", "ratio");
    // The ratio is stored size as a percentage of uncompressed size: 25 of 100 bytes prints 25.0%.
    // A kind with no bytes prints 0.0 instead of dividing by zero.
    auto print = [](const std::string& name, const Row& r) {
        std::printf("%-28s%6d%14zu%14zu%7.1f%%\n", name.c_str(), r.files, r.stored, r.raw,
                    r.raw ? 100.0 * static_cast<double>(r.stored) / static_cast<double>(r.raw) : 0.0);
    };
    for (const auto& [name, r] : rows) print(name, r);
    print("total", total);

    constexpr int kRuns = 300;
    std::printf("\nanswering one request (lookup + decompression), median of %d\n", kRuns);
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/", "entry page"},
        {largest_script, "largest script"},
        {"/flags/cn.svg", "one flag"},
        {"/geo/countries-110m.json", "world shapes"},
        {"/no/such/page", "unknown path -> index.html"},
    };
    for (const auto& [path, label] : requests) {
        std::printf("%-28s %9.1f us  %s\n", label.c_str(), median_us(path, kRuns), path.c_str());
    }
    return 0;
}
