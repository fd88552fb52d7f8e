#pragma once
// The single entry for every page call of the application's own commands: it finds the command by
// its exact name, answers the two inline commands itself, and runs every other command as a task
// on the shared runtime, reading the arguments in table order before the handler runs.
#include <functional>
#include <memory>

#include "commands/call.hpp"
#include "commands/registry.hpp"

namespace tavrel::commands {

class Dispatcher {
public:
    // Where task-mode calls run: utils::spawn (the shared task pool) for local commands and
    // utils::spawn_network for the network lane, unless given. A single executor given serves both.
    using Executor = std::function<void(std::function<void()>)>;

    explicit Dispatcher(std::shared_ptr<const CommandRegistry> registry, Executor executor = {}, Executor network = {});

    // True when the name is a registered command: the call has then been taken over (answered, or
    // handed to a task that will answer it) and `call` is left moved-from. False otherwise: the
    // call is untouched and unanswered, and the shell rejects it as not found.
    bool invoke_handler(Call& call);

    const CommandRegistry& registry() const { return *registry_; }

private:
    std::shared_ptr<const CommandRegistry> registry_;
    Executor executor_;
    Executor network_;
};

// The task body: reads the arguments, runs the handler and answers. Exposed for tests and
// benchmarks that want it on the calling thread.
void run_task(const CommandRegistry& registry, const CommandRegistry::Entry& entry, Call call);

// Reads one argument for `param` from `payload`: nullopt-in-any (an empty std::any) for an optional
// argument that is absent or null; the error is the full argument error text.
Result<std::any, std::string> read_argument(const CommandRegistry& registry, std::string_view command,
                                            const Param& param, const Payload& payload);

}  // namespace tavrel::commands
