// Writes or checks web/src/commands.gen.ts, the page's typed view of the command table.
//   commands_ts --check FILE   exit 1 (and say how to refresh it) when FILE differs
//   commands_ts --write FILE   replace FILE
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "commands/page_contract.hpp"

int main(int argc, char** argv) {
    if (argc != 3 || (std::string_view(argv[1]) != "--check" && std::string_view(argv[1]) != "--write")) {
        std::fprintf(stderr, "usage: commands_ts --check|--write FILE\n");
        return 2;
    }
    const std::string expected = tavrel::commands::page_contract_ts();
    const std::string path = argv[2];
    if (std::string_view(argv[1]) == "--write") {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << expected;
        return out ? 0 : 1;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (in && text.str() == expected) return 0;
    std::fprintf(stderr,
                 "%s is stale: the command table changed. Refresh it with\n"
                 "  cmake --build build --target update_commands_ts\n",
                 path.c_str());
    return 1;
}
