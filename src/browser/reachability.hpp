#pragma once
// Whether something accepts TCP connections at a host and port: one connection opened and closed
// at once, nothing sent. Every failure is reported in the result, never as an error.
#include <chrono>
#include <cstdint>
#include <string>

#include "browser/records.hpp"

namespace tavrel::browser {

inline constexpr std::chrono::milliseconds kReachabilityDeadline{5000};

// Resolution (skipped for a literal address) and the connection attempts, one resolved address
// after another, all run under one deadline. Blocks the calling task until the answer is in.
ProxyCheckResult check_proxy_reachable(const std::string& host, std::uint16_t port,
                                       std::chrono::milliseconds deadline = kReachabilityDeadline);

}  // namespace tavrel::browser
