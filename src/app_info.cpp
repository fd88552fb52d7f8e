#include "app_info.hpp"

namespace tavrel {
namespace {

// The version is fixed at build time; a text that is not major.minor.patch is a build error.
constexpr bool is_semver(std::string_view v) {
    int parts = 0;
    std::size_t digits = 0;
    for (char c : v) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
        } else {
            return false;
        }
    }
    return parts == 2 && digits > 0;
}
static_assert(is_semver(TAVREL_PROJECT_VERSION), "the application version must be a semantic version");

}  // namespace

const std::string_view kAppVersion = TAVREL_PROJECT_VERSION;

}  // namespace tavrel
