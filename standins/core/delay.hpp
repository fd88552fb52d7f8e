#pragma once
// The delay test: a real request to the test address over the direct route, timed in
// milliseconds, with the per-node script of `x-standin: delays:` applied on top.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "utils/result.hpp"

namespace tavrel::standins::core {

struct DelayOutcome {
    enum class Kind { ok, timeout, error };
    Kind kind = Kind::error;
    std::uint32_t ms = 0;
    std::string detail;  // why it failed, for the log
};

// mihomo's `expected` query: "204", "200-299", "200/204/301-302"; empty accepts every status.
struct ExpectedStatus {
    std::vector<std::pair<int, int>> ranges;
    bool accepts(int status) const;
};
Result<ExpectedStatus, std::string> parse_expected_status(const std::string& text);

struct DelayRequest {
    std::string node;  // the name tested, for the script and the simulated figure
    std::string url;
    std::chrono::milliseconds timeout{5000};
    bool unified = false;  // time a second request on the warm connection
    ExpectedStatus expected;
    std::optional<DelayScript> script;
    bool allow_remote = false;  // reach addresses off this machine instead of simulating them
};

DelayOutcome measure_delay(const DelayRequest& request);

}  // namespace tavrel::standins::core
