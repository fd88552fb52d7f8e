#pragma once
// The harness's command line. Options are rows of a table, so a new one is one row plus a field.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace tavrel::harness {

struct HarnessOptions {
    int port = 0;                                   // 0: the OS picks one
    std::string token;                              // required, never empty
    std::optional<std::filesystem::path> web_root;  // served at "/" when given
    std::optional<std::filesystem::path> core_dir;  // where the core is looked for, in place of our own folder
    std::optional<std::string> elevation;           // "granted" / "declined": a stand-in consent prompt
    std::optional<std::filesystem::path> pkexec;    // the program run as pkexec by the real consent road
    std::vector<std::string> ip_services;           // the public-address services, in asking order
    std::optional<std::string> connectivity_url;    // the delay test's default target
    std::vector<std::string> links;                 // remote-configuration links in place of the built-in list
    int task_threads = 0;                           // the task pool's threads; 0: one per core
};

// Parses "--name value" and "--name=value". Errors name the offending option.
Result<HarnessOptions, std::string> parse_options(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace tavrel::harness
