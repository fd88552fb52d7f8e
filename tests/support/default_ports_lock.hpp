#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace testing_support {

// A configuration Tavrel writes takes the first free ports from 7890 and 9090 up, and the core
// binds them only later: two tests doing that at the same moment would both find the same ports
// free and one core could not listen. Every test that starts a core on such a configuration holds
// this lock (one file for the whole machine) for as long as its core runs.
class DefaultPortsLock {
public:
    DefaultPortsLock() {
        fd_ = ::open((std::filesystem::temp_directory_path() / "tavrel-default-core-ports.lock").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~DefaultPortsLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    DefaultPortsLock(const DefaultPortsLock&) = delete;
    DefaultPortsLock& operator=(const DefaultPortsLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace testing_support
