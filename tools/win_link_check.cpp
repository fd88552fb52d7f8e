// Links every service of platform_win into one Windows program, so the cross build also proves
// that nothing is left undefined. It is built, never run.
#include "platform/child_process.hpp"
#include "platform/folder_opener.hpp"
#include "platform/url_opener.hpp"
#include "platform/windows/platform_win.hpp"

int main() {
    using namespace tavrel::platform;
    auto proxy = win::windows_proxy_switcher();
    auto elevation = win::windows_elevation();
    auto entry = win::windows_launch_entry();
    auto opener = system_url_opener();
    auto folders = system_folder_opener();
    auto exe = current_exe();
    return proxy && elevation && entry && opener && folders && exe.ok() ? 0 : 1;
}
