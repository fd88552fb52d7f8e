#pragma once
// TUN mode for a user who is not root. The TUN device is made by the core, so the core is what
// needs the right: CAP_NET_ADMIN (and CAP_NET_BIND_SERVICE, for its DNS listener on port 53) as
// file capabilities on the core's executable. The consent prompt sets them on that exact file
// through pkexec and setcap; getcap tells, before asking and again after, whether the file has them.
// A core replaced by an update is a new file without them, so the next switch asks again.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/elevation.hpp"

namespace tavrel::platform {

// The capability text setcap is given: both rights, effective and permitted.
inline constexpr std::string_view kCoreCapabilities = "cap_net_admin,cap_net_bind_service+ep";

// The programs used; an empty path is looked for in the system's own folders only (a PATH entry
// anyone may write to must not decide what runs as the prompt or what reports the rights).
struct CapabilityTools {
    std::filesystem::path pkexec;
    std::filesystem::path setcap;
    std::filesystem::path getcap;
};

// The core executable TUN mode will run; none when there is none to be found.
using CoreFileSource = std::function<std::optional<std::filesystem::path>()>;

// Whether getcap's report on `core` (its whole output: "/opt/mihomo cap_net_bind_service,cap_net_admin=ep",
// or the older "/opt/mihomo = cap_net_admin,cap_net_bind_service+ep") grants both rights in the
// effective and permitted sets.
bool grants_core_capabilities(const std::filesystem::path& core, std::string_view getcap_output);

// The arguments pkexec is started with for `core`: setcap, the capability text, the file.
std::vector<std::string> capability_prompt_args(const std::filesystem::path& setcap, const std::filesystem::path& core);

// Root, or a core file that has both rights, counts as elevated; the prompt grants them to the core
// `core_file` names at the time of asking, and succeeds only when getcap then reports them.
std::shared_ptr<Elevation> core_capability_elevation(CoreFileSource core_file, CapabilityTools tools = {});

}  // namespace tavrel::platform
