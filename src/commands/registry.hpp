#pragma once
// Which handler answers which command. Each command family registers its handlers from its own
// file through one function (register_<family>_commands), called once at start-up; a command of the
// table whose handler is not registered is treated as unknown.
#include <any>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "commands/reject.hpp"
#include "commands/table.hpp"
#include "utils/result.hpp"

namespace tavrel::commands {

// A handler's answer: the result, or the rejection (usually a JSON string). Results are written in
// member order, hence ordered_json.
using HandlerResult = Result<nlohmann::ordered_json, nlohmann::ordered_json>;

// The common case: runs on a task of the shared runtime and returns its answer.
using SyncHandler = std::function<HandlerResult(const Args&)>;
// For handlers that finish later (e.g. after a timer): `respond` must be called exactly once.
using Respond = std::function<void(HandlerResult)>;
using AsyncHandler = std::function<void(Args, Respond)>;
// Works with AppError values: the rejection is made at the edge, in the command's declared form.
using CheckedHandler = std::function<Answer(const Args&)>;
// The inline commands: answered on the calling thread; they take no arguments and never fail.
using InlineHandler = std::function<nlohmann::ordered_json()>;

// Reads a record argument from its JSON value. The error is the reader's reason text, which the
// dispatcher wraps into the argument error.
using RecordReader = std::function<Result<std::any, std::string>(const nlohmann::json&)>;

// Rejects with a JSON string.
inline HandlerResult reject(std::string text) { return fail(nlohmann::ordered_json(std::move(text))); }

// Where a task-mode command runs. A command that waits on another host (the panel, a subscription
// server, an address lookup, a delay test) runs on the network pool, so however long that host
// takes, the task pool stays free for the local commands (disconnect above all).
enum class Lane : std::uint8_t { Local, Network };

class CommandRegistry {
public:
    struct Entry {
        const CommandSpec* def = nullptr;
        SyncHandler sync;
        AsyncHandler async;
        InlineHandler inline_fn;
        Lane lane = Lane::Local;
    };

    // The application's table.
    CommandRegistry();
    // Another table (tests). The registry keeps its own copy.
    explicit CommandRegistry(std::vector<CommandSpec> table);

    CommandRegistry(const CommandRegistry&) = delete;
    CommandRegistry& operator=(const CommandRegistry&) = delete;

    // Registration mistakes (a name outside the table, the wrong mode, a second handler) are
    // programming errors found at start-up: they throw std::invalid_argument.
    void add(std::string_view name, SyncHandler handler);
    void add_async(std::string_view name, AsyncHandler handler);
    void add_inline(std::string_view name, InlineHandler handler);
    // A task-mode handler whose failures are AppError values, rejected at the edge in the form the
    // command's table row declares (or the form a Rejection names).
    void add_checked(std::string_view name, CheckedHandler handler);

    // Moves the registered task-mode command `name` to `lane`; throws std::invalid_argument for a
    // name without a handler or an inline command.
    void set_lane(std::string_view name, Lane lane);

    // The reader for a record name of the table (e.g. "WindowState"); handlers then read the
    // argument with args.get<T>(key), where T is the type the reader stores in the std::any.
    // Without a reader, a record argument is handed over as its nlohmann::json value.
    void add_record_reader(std::string_view record, RecordReader reader);
    template <class T, class F>
    void add_record_type(std::string_view record, F read) {
        add_record_reader(record, [read = std::move(read)](const nlohmann::json& j) -> Result<std::any, std::string> {
            auto r = read(j);
            if (!r.ok()) return fail(std::move(r).error());
            return std::any(T(std::move(r).value()));
        });
    }

    // The entry for an exact name with a registered handler, or nullptr.
    const Entry* find(std::string_view name) const;
    const RecordReader* record_reader(std::string_view record) const;

    std::span<const CommandSpec> table() const { return table_; }
    std::vector<std::string_view> registered_names() const;

private:
    Entry& entry_for(std::string_view name, Mode mode);

    std::vector<CommandSpec> table_;
    std::unordered_map<std::string_view, const CommandSpec*> specs_;
    std::unordered_map<std::string_view, Entry> entries_;
    std::map<std::string, RecordReader, std::less<>> record_readers_;
};

}  // namespace tavrel::commands
