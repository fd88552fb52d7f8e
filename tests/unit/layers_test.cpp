// The native half's folders and what each may include. The table is the layering as it stands:
// a new include across folders that it does not allow fails here, so no new module cycle can
// creep in. The cycles still present (each marked) are to be cut, not extended.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The folder (or top-level file stem) a path under src/ belongs to.
std::string module_of(const std::string& relative) {
    auto slash = relative.find('/');
    if (slash != std::string::npos) return relative.substr(0, slash);
    return relative.substr(0, relative.find('.'));
}

const std::map<std::string, std::set<std::string>>& allowed() {
    static const std::map<std::string, std::set<std::string>> table = {
        {"utils", {}},
        {"error", {"utils"}},
        {"exit_cleanup", {"utils"}},
        {"ports", {}},
        {"app_info", {}},
        {"paths", {"platform"}},
        {"mobile", {"utils"}},
        {"browser", {"state", "error", "utils"}},
        {"config", {"platform", "error", "paths", "ports", "utils"}},
        {"auth", {"config", "platform", "error", "utils"}},
        {"platform", {"app_info", "error", "utils"}},
        {"events", {"core", "shell", "utils"}},
        {"core", {"platform", "shell", "error", "paths", "ports", "utils"}},
        // The application context owns the core manager, the emitters, the exit cleanup and the services.
        {"state",
         {"config", "core", "events", "platform", "shell", "system", "app_info", "error", "exit_cleanup", "utils"}},
        {"api", {"auth", "shell", "state", "app_info", "error", "utils"}},
        {"system", {"config", "core", "platform", "app_info", "error", "utils"}},
        {"plugins", {"commands", "shell", "utils"}},
        // cycle: shell <-> commands, plugins, lib (the page bridge and the GTK start-up sit beside the Shell interface)
        {"shell", {"browser", "commands", "platform", "plugins", "state", "app_info", "lib", "utils"}},
        {"commands",
         {"api", "auth", "browser", "config", "core", "events", "mobile", "platform", "shell", "state", "system",
          "app_info", "error", "exit_cleanup", "paths", "ports", "utils"}},
        {"lib", {"commands", "platform", "shell", "state", "app_info", "error", "exit_cleanup", "tray", "utils"}},
        {"tray", {"shell", "state", "app_info", "utils"}},
        {"main", {"api", "shell"}},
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

}  // namespace
