#pragma once
// Declaring commands beside their handlers. A family file lists its table rows in one function
// next to its register function; the application's table is the concatenation of those lists.
//
// A record argument is named by its C++ type, so a misspelt record fails the build:
//
//     {"save_settings", Mode::Task, {param::record_of<config::UserSettings>("settings")}},
//
// The record's page name, reader and TypeScript type come from `ArgRecord<T>`: by default its
// JSON field table (`T::json_record()`, read strictly); a record with its own reader specialises
// ArgRecord.
#include <any>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "utils/json.hpp"

namespace tavrel::commands {

template <class T>
struct ArgRecord {
    // "UserSettings" for the table "struct UserSettings".
    static std::string_view name() {
        std::string_view d;
        if constexpr (requires { T::json_record(); })
            d = T::json_record().info().description;
        else
            d = T::info().description;  // a record derived from another's table (a patch)
        constexpr std::string_view kStruct = "struct ";
        if (d.starts_with(kStruct)) d.remove_prefix(kStruct.size());
        return d;
    }
    static Result<T, std::string> read(const nlohmann::json& j) { return utils::json::read_value<T>(j); }
    static utils::json::TsType ts_type() { return utils::json::ts_type_of<T>(); }
};

namespace param {
template <class T>
Param record_of(std::string_view key) {
    Param p = record(key, ArgRecord<T>::name());
    p.read = [](const nlohmann::json& j) -> Result<std::any, std::string> {
        auto r = ArgRecord<T>::read(j);
        if (!r.ok()) return fail(std::move(r).error());
        return std::any(T(std::move(r).value()));
    };
    p.ts = &ArgRecord<T>::ts_type;
    return p;
}
}  // namespace param

// Names what a row's command answers, by the C++ type its handler writes: a record (its table's
// written form), a list of records, a scalar, or `void` for null. The page's `invoke` then gives
// that type, so a misspelt type fails the build and a wrong one fails the page's type check.
//
//     returns<api::User>({"login", T, {text("email"), text("password")}}),
template <class T>
CommandSpec returns(CommandSpec row) {
    row.result = &utils::json::ts_type_of<T>;
    return row;
}

// Appends a family's rows to the table being built.
inline void append_rows(std::vector<CommandSpec>& table, std::vector<CommandSpec> rows) {
    for (auto& r : rows) table.push_back(std::move(r));
}

}  // namespace tavrel::commands
