#include "commands/page_contract.hpp"

#include <array>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "commands/table.hpp"
#include "events/notification.hpp"
#include "events/status.hpp"
#include "events/traffic.hpp"
#include "shell/window_events.hpp"
#include "utils/json.hpp"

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

namespace json = utils::json;

std::string param_type(const Param& p) {
    if (p.type == ArgType::Record && p.ts != nullptr) return p.ts().text;
    return std::string(ts_type(p.type));
}

bool is_identifier(std::string_view key) {
    if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
    for (char c : key) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
        if (!word) return false;
    }
    return true;
}

std::string interface_of(const json::RecordInfo& info) {
    std::string out = fmt::format("export interface {} {{\n", json::record_ts_name(info));
    for (const json::FieldInfo& f : info.fields) {
        const std::string key = is_identifier(f.key) ? f.key : fmt::format("'{}'", f.key);
        out += fmt::format("  {}{}: {};\n", key, info.sparse || f.omit_null ? "?" : "", f.ts ? f.ts().text : "unknown");
    }
    return out + "}\n";
}

// Every record the page's types name, with the records their fields name, by name. Two different
// tables under one name would give the page one interface for both: that is a build failure.
class RecordSet {
public:
    void add(const json::TsType& t) {
        for (const json::RecordInfo* info : t.records) add(*info);
    }
    void add(const json::RecordInfo& info) {
        const std::string name(json::record_ts_name(info));
        auto [it, fresh] = by_name_.try_emplace(name, interface_of(info));
        if (!fresh) {
            if (it->second != interface_of(info))
                throw std::logic_error("two different records are both named " + name + " for the page");
            return;
        }
        for (const json::FieldInfo& f : info.fields)
            if (f.ts) add(f.ts());
    }
    const std::map<std::string, std::string>& interfaces() const { return by_name_; }

private:
    std::map<std::string, std::string> by_name_;
};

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

std::string page_contract_ts() { return page_contract_ts(command_table()); }

std::string page_contract_ts(std::span<const CommandSpec> table) {
    std::string out =
        "// Generated from the native command table by the build (target commands_ts): do not edit.\n"
        "// Rebuild with `cmake --build build --target update_commands_ts` after changing a command.\n"
        "/* eslint-disable */\n\n"
        "/** The argument object of each command (record arguments are checked natively). */\n"
        "export interface CommandArgs {\n";
    for (const CommandSpec& def : table) {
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
                out += fmt::format("{}: {}", p.key, param_type(p));
            } else {
                out += fmt::format("{}?: {}", p.key, json::ts_or_null(param_type(p)));
            }
        }
        out += " };\n";
    }
    out += "}\n\n";
    out += "/** Commands whose failures reject with the CommandError JSON text rather than a display text. */\n";
    out += "export const STRUCTURED_ERROR_COMMANDS: readonly CommandName[] = [";
    bool any = false;
    for (const CommandSpec& def : table) {
        if (def.errors != ErrorForm::Structured) continue;
        out += fmt::format("{}'{}'", any ? ", " : "", def.name);
        any = true;
    }
    out += "];\n\n";
    out += "export type CommandName = keyof CommandArgs;\n\n";
    out += "/** The events the native half emits. */\nexport const EVENT_NAMES = [\n";
    for (std::string_view e : page_event_names()) out += fmt::format("  '{}',\n", e);
    out += "] as const;\n\nexport type EventName = (typeof EVENT_NAMES)[number];\n";

    RecordSet records;
    for (const CommandSpec& def : table) {
        for (const Param& p : def.params)
            if (p.ts != nullptr) records.add(p.ts());
        if (def.result != nullptr) records.add(def.result());
    }
    out += "\n/** What each command answers, where its declaration names it; the others answer `unknown`. */\n";
    out += "export interface CommandResults {\n";
    for (const CommandSpec& def : table)
        if (def.result != nullptr) out += fmt::format("  {}: {};\n", def.name, def.result().text);
    out += "}\n";
    out += "\n// The records commands take and answer, as the native half writes them.\n";
    for (const auto& [name, text] : records.interfaces()) out += "\n" + text;
    return out;
}

}  // namespace tavrel::commands
