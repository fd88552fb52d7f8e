#pragma once
// One running instance per configuration folder. Two instances on one folder would lose each
// other's settings changes and fight over the core and the system proxy, so the first holds a lock
// file in the folder ("instance.lock", an flock the kernel drops when the process ends, however
// it ends) and listens for a second start, which hands over (the first shows its window) and exits.
//
// The hand-over channel is an abstract Unix socket whose name is derived from the folder, so
// instances on other folders (tests each use their own) never meet. Only a caller of our own user
// is heard (checked through the socket's peer credentials).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "utils/result.hpp"

namespace tavrel::platform {

class InstanceLock {
public:
    enum class Outcome { Acquired, HeldElsewhere, Failed };

    struct Attempt {
        Outcome outcome = Outcome::Failed;
        std::unique_ptr<InstanceLock> lock;  // Acquired only
        std::string error;                   // Failed only
    };

    // Creates the folder when missing and tries to take its lock without waiting.
    static Attempt acquire(const std::filesystem::path& config_dir);

    ~InstanceLock();  // stops listening and drops the lock
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Answers hand-over requests on a thread of its own: `on_show` is called there for each one and
    // says whether the window was shown. Only then is the second start told so; otherwise it gets
    // no answer (an instance whose window is gone must not pass for one that showed it). Call once.
    Status<std::string> listen(std::function<bool()> on_show);
    // Stops answering (the application is exiting); the lock stays held until this is destroyed.
    void stop_listening();

    const std::filesystem::path& config_dir() const { return dir_; }

private:
    struct Listener;
    InstanceLock(std::filesystem::path dir, int fd);

    std::filesystem::path dir_;
    int fd_ = -1;
    std::unique_ptr<Listener> listener_;
};

// Asks the instance holding `config_dir` to show its window; waits for its answer at most
// `limit` (retrying while that instance is still starting up).
Status<std::string> hand_over(const std::filesystem::path& config_dir,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// The abstract socket name for a folder (without the leading NUL byte).
std::string instance_channel_name(const std::filesystem::path& config_dir);

}  // namespace tavrel::platform
