#pragma once
// mihomo's HTTP controller API on 127.0.0.1: the routes, status codes and reply shapes a
// controller client relies on, behind the Bearer secret check.
#include <cstdint>
#include <memory>
#include <string>

#include "utils/result.hpp"

namespace tavrel::standins::core {

class Core;

class Controller {
public:
    explicit Controller(Core& core);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Binds 127.0.0.1 at `port` (0: the system chooses) and serves on a thread of its own.
    Result<std::uint16_t, std::string> listen(std::uint16_t port);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::standins::core
