/*
 * Binds handlers to the commands of a fixed table, which decides the names that exist and the mode
 * each is answered in. The constructor copies and indexes the table; the add functions then pass
 * through entry_for, which admits one handler per name. A command's lane can be set only after its
 * handler is in. Nothing here locks, so registration has to be over before other threads look
 * commands up.
 */
#include "commands/registry.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace tavrel::commands {

CommandRegistry::CommandRegistry()
    : CommandRegistry(std::vector<CommandSpec>(command_table().begin(), command_table().end())) {}

CommandRegistry::CommandRegistry(std::vector<CommandSpec> table) : table_(std::move(table)) {
    specs_.reserve(table_.size());
    // The index points into table_, so table_ must not change after this loop; that is also why
    // the registry cannot be copied.
    for (const auto& def : table_) {
        if (!specs_.emplace(def.name, &def).second) {
            throw std::invalid_argument(fmt::format("command {} appears twice in the table", def.name));
        }
    }
}

CommandRegistry::Entry& CommandRegistry::entry_for(std::string_view name, Mode mode) {
    auto def = specs_.find(name);
    if (def == specs_.end()) throw std::invalid_argument(fmt::format("command {} is not in the table", name));
    if (def->second->mode != mode) {
        throw std::invalid_argument(fmt::format("command {} is registered with the wrong mode", name));
    }
    // The key is taken from the table's row and not from the caller's name: the map stores only a
    // view, and the caller's text may be gone after the call.
    auto [it, inserted] = entries_.try_emplace(def->second->name);
    if (!inserted) throw std::invalid_argument(fmt::format("command {} is registered twice", name));
    it->second.def = def->second;
    return it->second;
}

void CommandRegistry::set_lane(std::string_view name, Lane lane) {
    auto it = entries_.find(name);
    if (it == entries_.end()) throw std::invalid_argument(fmt::format("command {} has no handler", name));
    if (it->second.def->mode != Mode::Task) {
        throw std::invalid_argument(fmt::format("command {} is answered inline", name));
    }
    it->second.lane = lane;
}

void CommandRegistry::add(std::string_view name, SyncHandler handler) {
    // Checked before entry_for, so an empty handler leaves no entry behind that find would return.
    if (!handler) throw std::invalid_argument(fmt::format("command {} has an empty handler", name));
    entry_for(name, Mode::Task).sync = std::move(handler);
}

void CommandRegistry::add_async(std::string_view name, AsyncHandler handler) {
    if (!handler) throw std::invalid_argument(fmt::format("command {} has an empty handler", name));
    entry_for(name, Mode::Task).async = std::move(handler);
}

void CommandRegistry::add_checked(std::string_view name, CheckedHandler handler) {
    if (!handler) throw std::invalid_argument(fmt::format("command {} has an empty handler", name));
    Entry& entry = entry_for(name, Mode::Task);
    const ErrorForm declared = entry.def->errors;
    // The closure holds its own copy of the declared form, so it does not depend on the entry it
    // is stored in.
    entry.sync = [declared, handler = std::move(handler)](const Args& args) -> HandlerResult {
        Answer answer = handler(args);
        if (!answer.ok()) return fail(rejection_value(declared, answer.error()));
        return std::move(answer).value();
    };
}

void CommandRegistry::add_inline(std::string_view name, InlineHandler handler) {
    if (!handler) throw std::invalid_argument(fmt::format("command {} has an empty handler", name));
    entry_for(name, Mode::Inline).inline_fn = std::move(handler);
}

void CommandRegistry::add_record_reader(std::string_view record, RecordReader reader) {
    if (!reader) throw std::invalid_argument(fmt::format("record {} has an empty reader", record));
    if (!record_readers_.emplace(std::string(record), std::move(reader)).second) {
        throw std::invalid_argument(fmt::format("record {} has two readers", record));
    }
}

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

const RecordReader* CommandRegistry::record_reader(std::string_view record) const {
    auto it = record_readers_.find(record);
    return it == record_readers_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> CommandRegistry::registered_names() const {
    std::vector<std::string_view> names;
    // Walks the table because the hash map has no useful order; the names come out in table order.
    for (const auto& def : table_) {
        if (entries_.count(def.name) != 0) names.push_back(def.name);
    }
    return names;
}

}  // namespace tavrel::commands
