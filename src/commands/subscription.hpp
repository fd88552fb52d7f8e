#pragma once
// The subscription commands: download the signed-in account's subscription into sub.yaml, and the
// four file commands (path, exists, load, delete).
//
// The download only ever replaces sub.yaml with something the core can run: the address must be
// http or https (redirects too), TLS is verified, and the body must read as a YAML mapping with a
// `proxies` list or `proxy-providers`. An empty body (the panel's answer for an account without an
// active plan), a captive portal's page or any other body fails with a clear text and the old file
// stays. The file is written whole under the configuration files lock; runtime.yaml is rebuilt and
// a running core reloads it.
#include <string>
#include <string_view>
#include <vector>

#include "api/v2board_records.hpp"
#include "commands/table.hpp"
#include "utils/result.hpp"

namespace tavrel::state {
class AppState;
}

namespace tavrel::commands {

class CommandRegistry;

// The download's User-Agent: it carries the word the panel maps to the core's full YAML ("meta");
// other words give a reduced YAML and none a base64 list the core cannot read.
std::string subscription_user_agent();

// Empty when `body` is a subscription the core can run; else why not (a text for the user).
std::string check_subscription_body(std::string_view body);

// The whole download (plain texts, or the CommandError JSON when the account fetch failed).
// The context's core is reloaded when it runs; the ports it listens on are kept by the rebuilt
// runtime.yaml.
Result<api::User, std::string> fetch_and_save_subscription(const state::AppState& app);

// The family's rows of the command table, and its handlers.
std::vector<CommandSpec> subscription_rows();
void register_subscription_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
