#pragma once
// One page call as the shell hands it to the dispatcher.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::state {
class AppState;
}

namespace tavrel::commands {

using Bytes = std::vector<std::uint8_t>;

// The page's argument object, or raw bytes for calls that send them.
using Payload = std::variant<nlohmann::json, Bytes>;

// The one answer to a call: ok with the JSON text of the result, or not ok with the JSON text of
// the rejection (a text error arrives as a JSON string). Called exactly once, on any thread.
using ReplyFn = std::function<void(bool ok, std::string json_text)>;

struct Call {
    std::string name;
    Payload payload = nlohmann::json::object();
    ReplyFn reply;
    std::shared_ptr<state::AppState> state;
};

}  // namespace tavrel::commands
