#pragma once
// The platform services the system commands reach, process-wide and replaceable by tests and the
// harness (set them before the first command runs).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/launch_entry.hpp"
#include "platform/url_opener.hpp"
#include "utils/clock.hpp"
#include "utils/result.hpp"

namespace tavrel::system {

std::shared_ptr<platform::LaunchEntry> launch_entry();
void set_launch_entry(std::shared_ptr<platform::LaunchEntry> entry);

std::shared_ptr<platform::UrlOpener> external_url_opener();
void set_external_url_opener(std::shared_ptr<platform::UrlOpener> opener);

using ExePathResolver = std::function<Result<std::filesystem::path, std::string>()>;
Result<std::filesystem::path, std::string> executable_path();
void set_executable_path_resolver(ExePathResolver resolver);

// The clock the IP lookups wait on between passes.
utils::Clock& lookup_clock();
void set_lookup_clock(utils::Clock* clock);

// The folder under which the diagnostic folder is made (the system's temporary directory).
std::filesystem::path temp_root();

}  // namespace tavrel::system
