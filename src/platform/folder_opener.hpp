#pragma once
// Shows a folder in the desktop's file manager.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace tavrel::platform {

class FolderOpener {
public:
    virtual ~FolderOpener() = default;
    // Returns once the file manager has been started, without waiting for it. The folder is
    // handed over as it is, existing or not. The error is the system's reason.
    virtual Status<std::string> open(const std::filesystem::path& folder) = 0;
};

// xdg-open on Linux, explorer on Windows, started directly with the path as its one argument (no
// shell).
std::shared_ptr<FolderOpener> system_folder_opener();

// Records instead of opening (tests).
class RecordingFolderOpener final : public FolderOpener {
public:
    Status<std::string> open(const std::filesystem::path& folder) override;
    std::vector<std::filesystem::path> opened() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> opened_;
};

}  // namespace tavrel::platform
