#pragma once
// Hands an address to the user's default browser (or mail program) outside the application.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace tavrel::platform {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Returns once the opener has been started; what the browser does afterwards is its own.
    virtual Status<std::string> open(std::string_view url) = 0;
    // The same with the system's error number on failure (errno on Linux, ShellExecute's code on
    // Windows); -1 when the opener has none.
    virtual Result<Unit, long> open_numbered(std::string_view url) {
        if (open(url).ok()) return Unit{};
        return fail(-1L);
    }
};

// The system's opener: xdg-open on Linux.
std::shared_ptr<UrlOpener> system_url_opener();

// An absolute http or https address with a host and no whitespace or control characters: the only
// addresses the application hands to a browser from a page's new-window request.
bool is_web_address(std::string_view url);

// The addresses the opener may open for the page: mailto:, tel:, http:// and https://, with no
// whitespace or control characters.
bool opener_allows(std::string_view url);

// Records instead of opening (tests).
class RecordingUrlOpener final : public UrlOpener {
public:
    Status<std::string> open(std::string_view url) override;
    std::vector<std::string> opened() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

}  // namespace tavrel::platform
