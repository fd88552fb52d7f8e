#pragma once
// The contract between the halves as the page's TypeScript sees it, written from the command
// table and the event names: web/src/commands.gen.ts. A build step compares the file in the tree
// with this text and fails when they differ, so the page is never typed against an old table.
#include <span>
#include <string>
#include <string_view>

#include "commands/table.hpp"

namespace tavrel::commands {

// Every event the native half emits to the page, by name.
std::span<const std::string_view> page_event_names();

// The full text of commands.gen.ts.
std::string page_contract_ts();
// The same for another table (tests). Throws std::logic_error when two different records the
// table names share one name, which the page could not tell apart.
std::string page_contract_ts(std::span<const CommandSpec> table);

}  // namespace tavrel::commands
