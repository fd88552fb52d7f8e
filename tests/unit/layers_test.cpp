// The native half's folders and what each may include. The table is the layering as it stands:
// a new include across folders that it does not allow fails here, and the table itself must stay
// free of cycles, so widening a row cannot bring a module cycle back either.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

using Table = std::map<std::string, std::set<std::string>>;

// The folder (or top-level file stem) a path under src/ belongs to. The shell's sub-folders are
// modules of their own: the Shell interface sits low, the hosts and the page bridge above it.
std::string module_of(const std::string& relative) {
    auto slash = relative.find('/');
    if (slash == std::string::npos) return relative.substr(0, relative.find('.'));
    const std::string folder = relative.substr(0, slash);
    if (folder == "shell") {
        auto inner = relative.find('/', slash + 1);
        if (inner != std::string::npos) return relative.substr(0, inner);
    }
    return folder;
}

// The first cycle found in the table, as "a -> b -> a", or a row naming a module that has no row
// of its own; empty when the table is a proper layering.
std::string table_fault(const Table& table) {
    enum class Mark { open, done };
    std::map<std::string, Mark> marks;
    std::vector<std::string> path;
    std::string fault;
    auto visit = [&](auto& self, const std::string& module) -> void {
        marks[module] = Mark::open;
        path.push_back(module);
        for (const auto& next : table.at(module)) {
            if (!fault.empty()) return;
            if (!table.count(next)) {
                fault = module + " allows " + next + ", which has no row of its own";
                return;
            }
            auto mark = marks.find(next);
            if (mark == marks.end()) {
                self(self, next);
            } else if (mark->second == Mark::open) {
                auto start = std::find(path.begin(), path.end(), next);
                for (auto it = start; it != path.end(); ++it) fault += *it + " -> ";
                fault += next;
                return;
            }
        }
        path.pop_back();
        marks[module] = Mark::done;
    };
    for (const auto& row : table) {
        if (!fault.empty()) break;
        if (!marks.count(row.first)) visit(visit, row.first);
    }
    return fault;
}

const Table& allowed() {
    static const Table table = {
        {"utils", {}},
        {"error", {"utils"}},
        {"exit_cleanup", {"utils"}},
        {"ports", {}},
        {"app_info", {}},
        {"paths", {"platform", "app_info", "error"}},
        {"mobile", {"utils"}},
        {"browser", {"state", "error", "utils"}},
        {"config", {"platform", "error", "paths", "ports", "utils"}},
        {"auth", {"config", "platform", "error", "paths", "utils"}},
        {"platform", {"app_info", "error", "utils"}},
        {"events", {"core", "shell", "utils"}},
        {"core", {"platform", "shell", "error", "paths", "ports", "utils"}},
        // The application context owns the core manager, the emitters, the exit cleanup, the services, the
        // settings store, the configuration files lock, the application handle cell and the panel state.
        {"state",
         {"api", "config", "core", "events", "platform", "shell", "system", "app_info", "error", "exit_cleanup",
          "paths", "utils"}},
        {"api", {"auth", "config", "shell", "app_info", "error", "paths", "utils"}},
        {"system", {"config", "core", "platform", "app_info", "error", "paths", "utils"}},
        {"plugins", {"commands", "shell", "utils"}},
        // The Shell interface and what every host shares; the hosts and the page bridge sit above.
        {"shell", {"platform", "app_info", "utils"}},
        {"shell/bridge", {"commands", "platform", "shell", "utils"}},
        {"shell/headless", {"commands", "shell"}},
        {"shell/gtk",
         {"browser", "lib", "platform", "plugins", "shell", "shell/bridge", "state", "app_info", "paths", "utils"}},
        {"commands",
         {"api", "auth", "browser", "config", "core", "events", "mobile", "platform", "shell", "state", "system",
          "app_info", "error", "exit_cleanup", "paths", "ports", "utils"}},
        {"lib",
         {"commands", "platform", "shell", "state", "app_info", "error", "exit_cleanup", "paths", "tray", "utils"}},
        {"tray", {"shell", "state", "app_info", "utils"}},
        {"main", {"api", "shell/gtk"}},
    };
    return table;
}

TEST(Layers, EachFolderIncludesOnlyWhatItsLayerAllows) {
    const char* root_env = std::getenv("TAVREL_SOURCE_DIR");
    ASSERT_NE(root_env, nullptr);
    const fs::path src = fs::path(root_env) / "src";
    const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        ++files;
        const std::string relative = fs::relative(entry.path(), src).generic_string();
        const std::string from = module_of(relative);
        auto rules = allowed().find(from);
        ASSERT_NE(rules, allowed().end()) << relative << ": a new folder needs its row in the layers table";
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            const std::string target = m[1].str();
            // Only our own headers: a path under src/ (includes of generated or third-party files pass).
            if (!fs::exists(src / target)) continue;
            const std::string to = module_of(target);
            if (to == from) continue;
            EXPECT_TRUE(rules->second.count(to))
                << relative << " includes " << target << " (" << from << " -> " << to << ")";
        }
    }
    EXPECT_GT(files, 100);
}

TEST(Layers, TheTableItselfHasNoCycle) {
    EXPECT_EQ(table_fault(allowed()), "") << "the layers table must stay a layering";
}

TEST(Layers, TheCycleCheckNamesWhatItFinds) {
    struct Case {
        Table table;
        std::string fault;
    };
    const Case cases[] = {
        {{{"a", {"b"}}, {"b", {}}}, ""},
        {{{"a", {"a"}}}, "a -> a"},
        {{{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}}, "a -> b -> c -> a"},
        {{{"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}}, "b -> c -> b"},
        {{{"a", {"x"}}}, "a allows x, which has no row of its own"},
    };
    for (const auto& c : cases) EXPECT_EQ(table_fault(c.table), c.fault);
}

}  // namespace
