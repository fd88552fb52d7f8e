#pragma once
// Administrator rights for TUN mode: whether this process has them, and the consent prompt. On
// Windows the check runs "net session" and the prompt starts an elevated command interpreter that
// only echoes, through PowerShell; on Linux the rights are the proxy core's own, granted to its
// executable through pkexec (platform/linux/core_capabilities.hpp).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utils/result.hpp"

namespace tavrel::platform {

class Elevation {
public:
    virtual ~Elevation() = default;
    // Blocking; never fails (a check that cannot run answers false).
    virtual bool is_elevated() = 0;
    // Blocking: shows the prompt and waits for it. The prompt's exit status (0: consent given),
    // or the reason it could not be started.
    virtual Result<int, std::string> request() = 0;
    // Whether a consent given through request() grants its rights to the core's file rather than to
    // this process: a core already running then lacks them until it is started again.
    virtual bool grants_to_core_file() const { return false; }
};

// For tests and the harness: answers what it is told and counts the prompts.
class FakeElevation final : public Elevation {
public:
    FakeElevation(bool elevated, Result<int, std::string> prompt_outcome)
        : elevated_(elevated), outcome_(std::move(prompt_outcome)) {}
    bool is_elevated() override {
        std::lock_guard lock(mutex_);
        ++checks_;
        return elevated_;
    }
    Result<int, std::string> request() override {
        std::lock_guard lock(mutex_);
        ++prompts_;
        return outcome_;
    }
    int prompts() const {
        std::lock_guard lock(mutex_);
        return prompts_;
    }
    int checks() const {
        std::lock_guard lock(mutex_);
        return checks_;
    }

private:
    mutable std::mutex mutex_;
    bool elevated_;
    Result<int, std::string> outcome_;
    int prompts_ = 0;
    int checks_ = 0;
};

}  // namespace tavrel::platform
