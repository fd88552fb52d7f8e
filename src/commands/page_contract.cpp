#include "commands/page_contract.hpp"

#include <array>

#include <fmt/format.h>

#include "commands/table.hpp"
#include "events/notification.hpp"
#include "events/status.hpp"
#include "events/traffic.hpp"
#include "shell/window_events.hpp"

namespace tavrel::commands {
namespace {

std::string_view ts_type(ArgType t) {
    switch (t) {
        case ArgType::String: return "string";
        case ArgType::Bool: return "boolean";
        case ArgType::I32:
        case ArgType::U16:
        case ArgType::U32:
        case ArgType::U64: return "number";
        case ArgType::StringList: return "string[]";
        case ArgType::Record: return "unknown";
    }
    return "unknown";
}

}  // namespace

std::span<const std::string_view> page_event_names() {
    static const std::array<std::string_view, 7> names = {
        events::kTrafficUpdateEvent,
        events::kCoreStatusChangeEvent,
        events::kConnectionChangeEvent,
        events::kLogMessageEvent,
        "error-occurred",
        shell::kWindowVisibilityEvent,
        "session_expired",
    };
    return names;
}

std::string page_contract_ts() {
    std::string out =
        "// Generated from the native command table by the build (target commands_ts): do not edit.\n"
        "// Rebuild with `cmake --build build --target update_commands_ts` after changing a command.\n"
        "/* eslint-disable */\n\n"
        "/** The argument object of each command (record arguments are checked natively). */\n"
        "export interface CommandArgs {\n";
    for (const CommandSpec& def : command_table()) {
        if (!def.has_json_args()) {
            out += fmt::format("  {}: Record<string, never>;\n", def.name);
            continue;
        }
        out += fmt::format("  {}: {{", def.name);
        bool first = true;
        for (const Param& p : def.params) {
            if (p.source != Param::Source::Json) continue;
            out += first ? " " : "; ";
            first = false;
            if (p.required) {
                out += fmt::format("{}: {}", p.key, ts_type(p.type));
            } else {
                out += fmt::format("{}?: {} | null", p.key, ts_type(p.type));
            }
        }
        out += " };\n";
    }
    out += "}\n\n";
    out += "/** Commands whose failures reject with the CommandError JSON text rather than a display text. */\n";
    out += "export const STRUCTURED_ERROR_COMMANDS: readonly CommandName[] = [";
    bool any = false;
    for (const CommandSpec& def : command_table()) {
        if (def.errors != ErrorForm::Structured) continue;
        out += fmt::format("{}'{}'", any ? ", " : "", def.name);
        any = true;
    }
    out += "];\n\n";
    out += "export type CommandName = keyof CommandArgs;\n\n";
    out += "/** The events the native half emits. */\nexport const EVENT_NAMES = [\n";
    for (std::string_view e : page_event_names()) out += fmt::format("  '{}',\n", e);
    out += "] as const;\n\nexport type EventName = (typeof EVENT_NAMES)[number];\n";
    return out;
}

}  // namespace tavrel::commands
