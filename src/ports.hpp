#pragma once
// The core's default ports, named once: the settings' defaults, the configuration writer's
// fall-back and the controller client's first address all take them from here.
#include <cstdint>

namespace tavrel {

inline constexpr std::uint16_t kDefaultControllerPort = 9090;

}  // namespace tavrel
