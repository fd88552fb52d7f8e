#pragma once
// The page's command table as data: every command the page may call, whether it is answered at once
// or run as a task, and the parameters it takes in the order they are read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tavrel::commands {

enum class Mode : std::uint8_t { Inline, Task };

// The kinds of JSON argument. Record arguments are read by the reader registered for the record's
// name (see CommandRegistry::add_record_reader); without one the raw JSON value is handed over.
enum class ArgType : std::uint8_t { String, Bool, I32, U16, U32, U64, StringList, Record };

struct Param {
    enum class Source : std::uint8_t { Json, State };

    Source source = Source::Json;
    std::string_view key;      // camelCase key in the page's argument object (Json only)
    ArgType type = ArgType::String;
    bool required = true;
    std::string_view record;   // the record's name (Record only)
};

struct CommandSpec {
    std::string_view name;
    Mode mode = Mode::Task;
    std::vector<Param> params;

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
