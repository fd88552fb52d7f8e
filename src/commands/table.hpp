#pragma once
// The page's command table as data: every command the page may call, whether it is answered at once
// or run as a task, and the parameters it takes in the order they are read.
#include <any>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/result.hpp"

namespace tavrel::utils::json {
struct TsType;
}

namespace tavrel::commands {

// The page's TypeScript type of an argument or an answer (commands.gen.ts).
using TsTypeFn = utils::json::TsType (*)();

enum class Mode : std::uint8_t { Inline, Task };

// The kinds of JSON argument. Record arguments are read by the reader registered for the record's
// name (see CommandRegistry::add_record_reader); without one the raw JSON value is handed over.
enum class ArgType : std::uint8_t { String, Bool, I32, U16, U32, U64, StringList, Record };

// Reads a record argument into the std::any the handler takes it from; the error is the reader's
// reason text.
using RecordReadFn = Result<std::any, std::string> (*)(const nlohmann::json&);

struct Param {
    enum class Source : std::uint8_t { Json, State };

    Source source = Source::Json;
    std::string_view key;  // camelCase key in the page's argument object (Json only)
    ArgType type = ArgType::String;
    bool required = true;
    std::string_view record;  // the record's name (Record only)
    // The record's reader, when the row names the record by its type (param::record_of<T>); rows
    // that name it by text find the reader registered under that name.
    RecordReadFn read = nullptr;
    // The record's type for the page, when the row names the record by its type.
    TsTypeFn ts = nullptr;
};

// How a command's AppError reaches the page: its display text (most commands), or the JSON text
// of its CommandError record, both as a JSON string.
enum class ErrorForm : std::uint8_t { Display, Structured };

struct CommandSpec {
    std::string_view name;
    Mode mode = Mode::Task;
    std::vector<Param> params;
    ErrorForm errors = ErrorForm::Display;
    // What the command answers, for the page (set by `returns<T>`); null: not declared, `unknown`.
    TsTypeFn result = nullptr;

    bool uses_state() const;
    bool has_json_args() const;
};

// The application's 155 commands.
std::span<const CommandSpec> command_table();

// Shorthands for writing tables (also used by tests that build their own).
namespace param {
inline Param state() { return {Param::Source::State, {}, ArgType::String, true, {}}; }
inline Param text(std::string_view key) { return {Param::Source::Json, key, ArgType::String, true, {}}; }
inline Param opt_text(std::string_view key) { return {Param::Source::Json, key, ArgType::String, false, {}}; }
inline Param boolean(std::string_view key) { return {Param::Source::Json, key, ArgType::Bool, true, {}}; }
inline Param opt_boolean(std::string_view key) { return {Param::Source::Json, key, ArgType::Bool, false, {}}; }
inline Param i32(std::string_view key) { return {Param::Source::Json, key, ArgType::I32, true, {}}; }
inline Param u16(std::string_view key) { return {Param::Source::Json, key, ArgType::U16, true, {}}; }
inline Param opt_u32(std::string_view key) { return {Param::Source::Json, key, ArgType::U32, false, {}}; }
inline Param opt_u64(std::string_view key) { return {Param::Source::Json, key, ArgType::U64, false, {}}; }
inline Param text_list(std::string_view key) { return {Param::Source::Json, key, ArgType::StringList, true, {}}; }
inline Param opt_text_list(std::string_view key) { return {Param::Source::Json, key, ArgType::StringList, false, {}}; }
inline Param record(std::string_view key, std::string_view name) {
    return {Param::Source::Json, key, ArgType::Record, true, name};
}
inline Param make(std::string_view key, ArgType type, bool required) {
    return {Param::Source::Json, key, type, required, {}};
}
}  // namespace param

}  // namespace tavrel::commands
