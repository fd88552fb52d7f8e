#pragma once
// The proxy core's running state as the rest of the native half sees it.
#include <cstdint>
#include <optional>
#include <string>

#include "utils/json.hpp"

namespace tavrel::core {

// How the core process is run: as a system service, as our own child process, or not at all.
enum class CoreMode { Service, Sidecar, NotRunning };

struct CoreStatus {
    bool running = false;
    CoreMode mode = CoreMode::NotRunning;
    std::optional<std::string> version;
    std::optional<std::uint64_t> uptime;  // whole seconds since the core started

    bool operator==(const CoreStatus&) const = default;
    // The page's form: all four keys, the mode by its name, null for absent values.
    static const utils::json::Record<CoreStatus>& json_record();
};

}  // namespace tavrel::core
