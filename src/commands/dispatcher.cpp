/*
 * Takes a page call by name, turns its JSON arguments into typed values and sends back one reply.
 * Inline commands are answered on the calling thread; the others go to the executor of their lane,
 * where run_task reads the arguments in table order and then runs the handler. A synchronous
 * result is answered directly, while an asynchronous handler gets a responder backed by a shared
 * PendingReply, which lets only the first answer through. Both paths end in the same function,
 * which writes results strictly and clips error texts.
 */
#include "commands/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "utils/json.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace tavrel::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Gives readers of different types one return type. The any holds exactly T, so whoever takes the
// value out must ask for that same type.
template <class T>
Result<std::any, std::string> boxed(Result<T, std::string> r) {
    if (!r.ok()) return fail(std::move(r).error());
    return std::any(std::move(r).value());
}

Result<std::any, std::string> read_value(const CommandRegistry& registry, const Param& param, const json& value) {
    namespace uj = utils::json;
    switch (param.type) {
        case ArgType::String: return boxed(uj::arg_string(value));
        case ArgType::Bool: return boxed(uj::arg_bool(value));
        case ArgType::I32: return boxed(uj::arg_i32(value));
        case ArgType::U16: return boxed(uj::arg_u16(value));
        case ArgType::U32: return boxed(uj::arg_u32(value));
        case ArgType::U64: return boxed(uj::arg_u64(value));
        case ArgType::StringList: return boxed(uj::arg_string_list(value));
        case ArgType::Record:
            // A record is read by the row's own reader if it has one, then by the reader
            // registered under its name. With neither, the handler receives the raw JSON value,
            // and only null is refused here.
            if (param.read != nullptr) return param.read(value);
            if (const RecordReader* reader = registry.record_reader(param.record)) return (*reader)(value);
            if (value.is_null()) {
                return fail(fmt::format("invalid type: {}, expected {}", utils::json::describe_unexpected(value),
                                        param.record));
            }
            return std::any(value);
    }
    // The switch has no default label, so compilers can warn when a new argument type lacks a
    // case; this line catches values outside the enumeration.
    return fail(std::string("unknown argument type"));
}

// Longest text a rejection carries. Error texts quote what the caller sent; whatever a handler
// built its text from, a hostile megabyte never goes back out whole.
constexpr std::size_t kMaxRejectionText = 1024;

// The limit applies to each string, not to the whole error: an object with two texts of 3000 bytes
// keeps both, each clipped separately. Object keys are left alone.
void clip_texts(ordered_json& j) {
    if (j.is_string()) {
        const auto& text = j.get_ref<const std::string&>();
        if (text.size() > kMaxRejectionText) j = utils::clip_text(text, kMaxRejectionText);
        return;
    }
    if (j.is_structured()) {
        for (auto& item : j) clip_texts(item);
    }
}

// Sends the one answer of a call.
void answer(const ReplyFn& reply, HandlerResult result) {
    if (result.ok()) {
        // The text is written in full before reply is called, so a failure can still become a
        // rejection. The successful reply stays outside the try, so an exception from it is not
        // mistaken for a writing error.
        std::string text;
        try {
            text = result.value().dump();
        } catch (const std::exception& e) {
            // A result that cannot be written (e.g. invalid UTF-8) rejects with the writer's message.
            reply(false, ordered_json(e.what()).dump(-1, ' ', false, json::error_handler_t::replace));
            return;
        }
        reply(true, std::move(text));
        return;
    }
    // Clipping comes before writing, and the replace handler substitutes invalid UTF-8 instead of
    // throwing, so a malformed error text still reaches the page.
    clip_texts(result.error());
    reply(false, result.error().dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string handler_failure_text(std::string_view command, std::string_view what) {
    return fmt::format("command {} failed: {}", command, what);
}

// Answers exactly once for an asynchronous handler: later answers are dropped, and a handler that
// loses its responder without answering gets the call rejected rather than left pending forever.
struct PendingReply {
    std::string command;
    ReplyFn reply;
    std::atomic<bool> answered{false};

    PendingReply(std::string c, ReplyFn r) : command(std::move(c)), reply(std::move(r)) {}
    // Runs once the last holder is gone: run_task's own pointer and those inside copies of the
    // responder.
    ~PendingReply() {
        if (!answered.load())
            answer(reply, reject(handler_failure_text(command, "the handler ended without an answer")));
    }
    void send(HandlerResult result) {
        // The exchange is atomic, so of two threads answering at once exactly one sees false and
        // replies.
        if (answered.exchange(true)) return;
        answer(reply, std::move(result));
    }
};

}  // namespace

Result<std::any, std::string> read_argument(const CommandRegistry& registry, std::string_view command,
                                            const Param& param, const Payload& payload) {
    // This check comes before the required flag is looked at, so a bytes payload rejects even an
    // optional argument. Commands whose only parameters are state never get here.
    const auto* object = std::get_if<json>(&payload);
    if (object == nullptr) {
        return fail(invalid_args_text(
            param.key, command,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                        param.key)));
    }
    const json* value = nullptr;
    // JSON that is not an object, such as an array, leaves the value unset and is treated like a
    // missing key.
    if (object->is_object()) {
        auto it = object->find(param.key);
        if (it != object->end()) value = &*it;
    }
    if (value == nullptr) {
        if (!param.required) return std::any{};
        return fail(invalid_args_text(param.key, command,
                                      fmt::format("command {} missing required key {}", command, param.key)));
    }
    // Only optional arguments turn null into absence. For a required one, null goes on to the
    // reader, which decides.
    if (!param.required && value->is_null()) return std::any{};
    auto read = read_value(registry, param, *value);
    if (!read.ok()) return fail(invalid_args_text(param.key, command, read.error()));
    return read;
}

void run_task(const CommandRegistry& registry, const CommandRegistry::Entry& entry, Call call) {
    const CommandSpec& def = *entry.def;
    Args args(call.name);
    // Every command reaches the application context; a row that names it only says so.
    args.set_state(call.state);
    for (const Param& param : def.params) {
        if (param.source == Param::Source::State) continue;
        // The first argument that fails ends the call: later ones are not read and the handler
        // does not run.
        auto value = read_argument(registry, def.name, param, call.payload);
        if (!value.ok()) {
            answer(call.reply, reject(std::move(value).error()));
            return;
        }
        // An absent optional argument is left unset rather than stored as an empty value.
        if (value.value().has_value()) args.set(param.key, std::move(value).value());
    }

    if (entry.sync) {
        // Nothing unwinds across a command: a throwing handler is a rejected call.
        HandlerResult result = reject(std::string());
        try {
            result = entry.sync(args);
        } catch (const std::exception& e) {
            result = reject(handler_failure_text(def.name, e.what()));
        } catch (...) {
            result = reject(handler_failure_text(def.name, "unknown exception"));
        }
        // Answering outside the try keeps an exception from the reply from being caught above and
        // answered a second time.
        answer(call.reply, std::move(result));
        return;
    }

    // The name is copied because the handler may keep the responder long after this function
    // returns.
    auto pending = std::make_shared<PendingReply>(std::string(def.name), std::move(call.reply));
    try {
        entry.async(std::move(args), [pending](HandlerResult r) { pending->send(std::move(r)); });
    } catch (const std::exception& e) {
        // A handler may answer first and throw afterwards; this rejection is then dropped, since
        // the first answer has already been counted.
        pending->send(reject(handler_failure_text(def.name, e.what())));
    } catch (...) {
        pending->send(reject(handler_failure_text(def.name, "unknown exception")));
    }
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandRegistry> registry, Executor executor, Executor network)
    : registry_(std::move(registry)), executor_(std::move(executor)), network_(std::move(network)) {
    // The network executor must be settled first, because the test asks whether the caller gave a
    // local one. After the default below is filled in, that would always be true, and network
    // calls would land on the shared task pool.
    if (!network_) {
        network_ = executor_ ? executor_ : [](std::function<void()> task) { utils::spawn_network(std::move(task)); };
    }
    if (!executor_) executor_ = [](std::function<void()> task) { utils::spawn(std::move(task)); };
}

bool Dispatcher::invoke_handler(Call& call) {
    const CommandRegistry::Entry* entry = registry_->find(call.name);
    if (entry == nullptr) return false;

    // Inline commands take no arguments, so the payload is not looked at.
    if (entry->def->mode == Mode::Inline) {
        Call taken = std::move(call);
        answer(taken.reply, entry->inline_fn());
        return true;
    }

    // The registry outlives every task: the task holds a share of it.
    const Executor& run = entry->lane == Lane::Network ? network_ : executor_;
    // The lambda is mutable so that the captured call can be moved on into run_task.
    run([registry = registry_, entry, taken = std::move(call)]() mutable {
        run_task(*registry, *entry, std::move(taken));
    });
    return true;
}

}  // namespace tavrel::commands
