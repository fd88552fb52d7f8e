#pragma once
// The application's own directories, as most of the native half asks for them.
#include "platform/dirs.hpp"

namespace tavrel {

using platform::app_config_dir;
using platform::app_data_dir;

}  // namespace tavrel
