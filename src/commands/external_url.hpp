#pragma once
// Opening web addresses outside the application, in the user's default browser.
#include <string_view>

#include "commands/registry.hpp"
#include "platform/url_opener.hpp"

namespace tavrel::commands {

// Only http:// and https:// addresses (lower case, nothing trimmed) are handed on.
HandlerResult open_external_url(platform::UrlOpener& opener, std::string_view url);

void register_external_url_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
