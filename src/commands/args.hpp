#pragma once
// A command's arguments after the dispatcher has read and checked them against the table, so a
// handler only ever sees values of the declared types.
#include <any>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::state {
class AppState;
}

namespace tavrel::commands {

class Args {
public:
    Args() = default;
    explicit Args(std::string command) : command_(std::move(command)) {}

    const std::string& command() const { return command_; }

    // A required argument (or an optional one known to be present). Asking for a key the table
    // does not give this command, or for the wrong type, is a programming error: it throws
    // std::logic_error, which the dispatcher turns into a rejection.
    template <class T>
    const T& get(std::string_view key) const {
        const std::any* v = lookup(key);
        if (v == nullptr) throw std::logic_error("command " + command_ + " has no argument " + std::string(key));
        const T* typed = std::any_cast<T>(v);
        if (typed == nullptr)
            throw std::logic_error("argument " + std::string(key) + " of command " + command_ +
                                   " read as the wrong type");
        return *typed;
    }

    // An optional argument: nullopt when the page left it out or sent null.
    template <class T>
    std::optional<T> get_optional(std::string_view key) const {
        if (lookup(key) == nullptr) return std::nullopt;
        return get<T>(key);
    }

    bool has(std::string_view key) const { return lookup(key) != nullptr; }

    // The application context the call came with (every command gets it; throws std::logic_error
    // when the call carried none).
    state::AppState& state() const;
    const std::shared_ptr<state::AppState>& state_ptr() const { return state_; }

    // The argument error text for `key` of this command, for handlers that check more than the
    // table says (e.g. a record's own rules).
    std::string invalid(std::string_view key, std::string_view reason) const;

    // Filled by the dispatcher (and by tests).
    void set(std::string_view key, std::any value) { values_.emplace_back(std::string(key), std::move(value)); }
    void set_state(std::shared_ptr<state::AppState> s) { state_ = std::move(s); }

private:
    const std::any* lookup(std::string_view key) const {
        for (const auto& [k, v] : values_) {
            if (k == key) return &v;
        }
        return nullptr;
    }

    std::string command_;
    std::vector<std::pair<std::string, std::any>> values_;
    std::shared_ptr<state::AppState> state_;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

}  // namespace tavrel::commands
