#include "commands/args.hpp"

#include <fmt/format.h>

namespace tavrel::commands {

state::AppState& Args::state() const {
    if (!state_) throw std::logic_error("command " + command_ + " was called without the application context");
    return *state_;
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
    return invalid_args_text(key, command_, reason);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace tavrel::commands
