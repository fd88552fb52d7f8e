#pragma once
// The page bridge: page messages in, answers and events out, as JavaScript for the main view's
// top frame. The shell only gathers facts about a message's sender and runs the scripts this
// produces; every decision (who may call, which shell command does what) is made here, so it is
// the same under test.
//
// In the page: window.webkit.messageHandlers.ipc.postMessage({id, cmd, args}); answers arrive as
// window.__TAVREL_IPC__.resolve(id, ok, value), events as window.__TAVREL_IPC__.emit(name, payload).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commands/call.hpp"

namespace tavrel::commands {
class Dispatcher;
}
namespace tavrel::state {
class AppState;
}
namespace tavrel::platform {
class UrlOpener;
}

namespace tavrel::shell {

class Shell;
class PluginRegistry;

// Where a page message came from, as the shell knows it.
struct SenderFacts {
    bool from_main_view = false;  // it arrived on the main view's own message channel
    bool from_top_frame = false;  // the bridge script saw the top frame itself as the sender
    std::string frame_origin;     // the sender's origin as the bridge script saw it
    std::string view_uri;         // the address the view shows
};

enum class SenderVerdict { Accept, NotMainView, SubFrame, ForeignOrigin };

// Only the main view's top frame on the app origin may call: a framed or remote page must never
// reach a command.
SenderVerdict check_sender(const SenderFacts& facts, std::string_view app_origin);

// window.__TAVREL_IPC__.resolve(id, ok, value) with `json_text` as the value; a text that is not
// JSON is answered as a rejection instead of being run as script.
std::string resolve_script(std::int64_t id, bool ok, std::string_view json_text);
// window.__TAVREL_IPC__.emit(name, payload).
std::string emit_script(std::string_view event, const nlohmann::ordered_json& payload);

class PageBridge {
public:
    // Runs a script in the main view's top frame; called from any thread.
    using ScriptSink = std::function<void(std::string script)>;

    PageBridge(std::shared_ptr<Shell> shell, std::shared_ptr<commands::Dispatcher> dispatcher,
               std::shared_ptr<state::AppState> state, std::shared_ptr<const PluginRegistry> plugins,
               std::shared_ptr<platform::UrlOpener> opener, ScriptSink sink);

    // One message from a page (the object the bridge script posts: id, cmd, args, plus the
    // script's own sender facts). Returns false when it was dropped unanswered: a sender that may
    // not call, or a message without a usable id.
    bool handle(const SenderFacts& facts, const nlohmann::json& message);

    // One call whose sender is already vouched for (handle() after its checks, or the test
    // harness after its token): a plug-in command ("plugin:window|minimize", ...) answered here,
    // an application command through the dispatcher, anything else rejected as not found.
    // `reply` is called exactly once, on any thread.
    void route(std::string name, commands::Payload payload, commands::ReplyFn reply);

private:
    void answer_shell_command(std::string_view name, const commands::Payload& payload, commands::Call& call);

    std::shared_ptr<Shell> shell_;
    std::shared_ptr<commands::Dispatcher> dispatcher_;
    std::shared_ptr<state::AppState> state_;
    std::shared_ptr<const PluginRegistry> plugins_;
    std::shared_ptr<platform::UrlOpener> opener_;
    ScriptSink sink_;
    std::atomic<std::uint64_t> next_listener_{1};
};

}  // namespace tavrel::shell
