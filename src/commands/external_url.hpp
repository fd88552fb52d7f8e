#pragma once
// Opening web addresses outside the application, in the user's default browser.
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "commands/table.hpp"
#include "platform/url_opener.hpp"

namespace tavrel::commands {

// Only http:// and https:// addresses (lower case, nothing trimmed) without a space or a control
// character are handed on.
HandlerResult open_external_url(platform::UrlOpener& opener, std::string_view url);

// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> external_url_rows();
void register_external_url_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
