/*
 * Turns messages posted by the page into command calls, and turns answers and events into
 * JavaScript for the page to run. A message enters through handle(), which drops senders and ids
 * that get no answer, and goes on to route(), which sends plug-in names to answer_shell_command()
 * and the rest to the dispatcher. The answer returns through a reply function, is wrapped by
 * resolve_script() and ends in the sink. The id travels with that reply function, since an answer
 * may come later and on another thread.
 */
#include "shell/bridge/bridge.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "platform/url_opener.hpp"
#include "shell/app_context.hpp"
#include "shell/plugins.hpp"
#include "shell/shell.hpp"
#include "shell/window_events.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::shell {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = utils::log_target::kShellBridge;
// Integers a page's Number holds exactly; ids beyond would not round-trip.
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;

// Compact output. A byte sequence that is not valid UTF-8 becomes U+FFFD, where the library's
// default handler would throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// JSON is JavaScript except for two line terminators that older engines refuse inside strings.
std::string script_safe(std::string_view json_text) {
    std::string out;
    out.reserve(json_text.size());
    for (std::size_t i = 0; i < json_text.size(); ++i) {
        // U+2028 is the bytes E2 80 A8 and U+2029 is E2 80 A9. In valid JSON they can stand only
        // inside a string, where the escape means the same character, so the page sees an
        // unchanged value. The length test keeps a sequence cut off at the end from being read
        // past.
        if (json_text[i] == '\xE2' && i + 2 < json_text.size() && json_text[i + 1] == '\x80' &&
            (json_text[i + 2] == '\xA8' || json_text[i + 2] == '\xA9')) {
            out += json_text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += json_text[i];
        }
    }
    return out;
}

std::string_view verdict_text(SenderVerdict v) {
    switch (v) {
        case SenderVerdict::Accept: return "accepted";
        case SenderVerdict::NotMainView: return "not the main view";
        case SenderVerdict::SubFrame: return "a sub-frame";
        case SenderVerdict::ForeignOrigin: return "a foreign origin";
    }
    return "?";
}

}  // namespace

SenderVerdict check_sender(const SenderFacts& facts, std::string_view app_origin) {
    if (!facts.from_main_view) return SenderVerdict::NotMainView;
    if (!facts.from_top_frame) return SenderVerdict::SubFrame;
    // Both must match: the origin the sender reported and the origin of what the view shows. A
    // view that has moved elsewhere is refused even if the frame's own origin fits.
    if (facts.frame_origin != app_origin || url_origin(facts.view_uri) != app_origin) {
        return SenderVerdict::ForeignOrigin;
    }
    return SenderVerdict::Accept;
}

std::string resolve_script(std::int64_t id, bool ok, std::string_view json_text) {
    // The text is pasted into a script, so it has to be one complete JSON value. With id 7, ok
    // true and the text undefined, the script calls resolve(7,false,"invalid reply"). The
    // replacement carries its own quotes because it is pasted the same way.
    if (!json::accept(json_text)) {
        ok = false;
        json_text = "\"invalid reply\"";
    }
    // The part before && makes the script do nothing on a page that has no bridge object.
    return fmt::format("window.__TAVREL_IPC__&&window.__TAVREL_IPC__.resolve({},{},{});", id, ok ? "true" : "false",
                       script_safe(json_text));
}

std::string emit_script(std::string_view event, const nlohmann::ordered_json& payload) {
    // The payload is not passed through dump(), which takes a plain json: the conversion would
    // sort the keys that ordered_json keeps in their given order.
    return fmt::format("window.__TAVREL_IPC__&&window.__TAVREL_IPC__.emit({},{});", script_safe(dump(json(event))),
                       script_safe(payload.dump(-1, ' ', false, json::error_handler_t::replace)));
}

PageBridge::PageBridge(std::shared_ptr<Shell> shell, std::shared_ptr<commands::Dispatcher> dispatcher,
                       std::shared_ptr<state::AppState> state, std::shared_ptr<const PluginRegistry> plugins,
                       std::shared_ptr<platform::UrlOpener> opener, ScriptSink sink)
    : shell_(std::move(shell)),
      dispatcher_(std::move(dispatcher)),
      state_(std::move(state)),
      plugins_(std::move(plugins)),
      opener_(std::move(opener)),
      sink_(std::move(sink)) {}

bool PageBridge::handle(const SenderFacts& facts, const json& message) {
    const SenderVerdict verdict = check_sender(facts, kAppOrigin);
    if (verdict != SenderVerdict::Accept) {
        TLOG_DEBUG(kTarget, fmt::format("Dropped a page message from {} (origin {})", verdict_text(verdict),
                                        facts.frame_origin.empty() ? "unknown" : facts.frame_origin));
        return false;
    }
    // Without a usable id an answer could not be addressed, so these cases end in silence. Once
    // the id is good, a missing command name is answered with a rejection instead.
    if (!message.is_object()) return false;
    auto id_it = message.find("id");
    if (id_it == message.end() || !id_it->is_number_integer()) return false;
    const std::int64_t id = id_it->get<std::int64_t>();
    // An unsigned value beyond the int64 range turns negative in the conversion above, so the
    // first test refuses it.
    if (id < 0 || id > kMaxSafeInteger) return false;

    auto cmd_it = message.find("cmd");
    if (cmd_it == message.end() || !cmd_it->is_string()) {
        sink_(resolve_script(id, false, dump(json("invalid message: no command name"))));
        return true;
    }
    std::string name = cmd_it->get<std::string>();
    json args = json::object();
    // Missing and null arguments both become an empty object; any other value is passed on as it
    // is, object or not.
    if (auto a = message.find("args"); a != message.end() && !a->is_null()) args = *a;

    // The reply function holds its own copies of the sink and the id and not a pointer to this
    // bridge, so it can be called after handle() has returned.
    route(std::move(name), std::move(args),
          [sink = sink_, id](bool ok, std::string text) { sink(resolve_script(id, ok, text)); });
    return true;
}

void PageBridge::route(std::string name, commands::Payload payload, commands::ReplyFn reply) {
    commands::Call call;
    call.name = std::move(name);
    call.state = state_;
    call.reply = std::move(reply);
    PluginCommand plugin;
    // Only the yes or no counts here; answer_shell_command() parses the name again for its parts.
    if (parse_plugin_command(call.name, plugin)) {
        const std::string shell_command = call.name;
        answer_shell_command(shell_command, payload, call);
        return;
    }
    call.payload = std::move(payload);
    // A false result is taken to mean that no handler took the call, so the rejection given here
    // is its one reply.
    if (!dispatcher_->invoke_handler(call)) call.reply(false, dump(json(command_not_found_text(call.name))));
}

// Tries the names built in here first, then the registered plug-ins, then rejects as not found. A
// branch returns as soon as it has answered, because a second reply would break the promise
// route() makes.
void PageBridge::answer_shell_command(std::string_view name, const commands::Payload& payload, commands::Call& call) {
    auto ok = [&](const json& value) { call.reply(true, dump(value)); };
    auto reject = [&](std::string_view text) { call.reply(false, dump(json(text))); };
    auto by_status = [&](const Status<std::string>& s) {
        if (s.ok()) {
            ok(nullptr);
        } else {
            reject(s.error());
        }
    };
    // Only the main window's page gets here, so its window is the one these act on.
    if (name == "plugin:window|close") {
        // The same road as any other close request: the main window hides to the tray.
        (void)on_window_event(*shell_, kMainWindow, WindowEvent::CloseRequested);
        return ok(nullptr);
    }
    if (name == "plugin:window|minimize") return by_status(shell_->minimize_window(kMainWindow));
    if (name == "plugin:window|start_dragging") return by_status(shell_->start_dragging(kMainWindow));
    if (name == "plugin:window|painted") {
        // The colour the first screen is drawn on: the window shows it until the view has drawn.
        std::string background;
        // A background that is missing, not a string or longer than 64 bytes is passed on as empty
        // text; the paint report itself still goes through.
        if (const auto* args = std::get_if<json>(&payload); args != nullptr && args->is_object()) {
            auto it = args->find("background");
            if (it != args->end() && it->is_string() && it->get_ref<const std::string&>().size() <= 64) {
                background = it->get<std::string>();
            }
        }
        return by_status(shell_->page_painted(kMainWindow, background));
    }
    // The answer is a listener id counting up from 1. The counter is atomic, so calls on different
    // threads get different ids.
    if (name == "plugin:event|listen") {
        // Events go to every page anyway; the page keeps its own handler table.
        return ok(next_listener_.fetch_add(1));
    }
    if (name == "plugin:event|unlisten") return ok(nullptr);
    PluginCommand pc;
    // route() has already parsed this same name with success, so the result needs no check.
    parse_plugin_command(name, pc);
    if (name == "plugin:opener|open_url") {
        // Plug-in arguments go through the application commands' own reader and texts.
        auto url = commands::read_argument(dispatcher_->registry(), pc.command, commands::param::text("url"), payload);
        if (!url.ok()) return reject(url.error());
        // The cast throws unless the value holds a std::string, so it depends on the text
        // parameter asked for above.
        const auto& address = std::any_cast<const std::string&>(url.value());
        if (!platform::opener_allows(address)) return reject(fmt::format("Not allowed to open url {}", address));
        return by_status(opener_->open(address));
    }

    if (plugins_) {
        const ShellPlugin* plugin = plugins_->find(pc.group);
        // Permission is asked before the handler runs, and a refusal has its own text, apart from
        // that of an unknown command. A handler that returns false leaves the call to the
        // rejection at the end.
        if (plugin && plugin->permitted && !plugin->permitted(pc.command)) {
            return reject(command_not_permitted_text(pc.group, pc.command));
        }
        if (plugin && plugin->handle) {
            call.payload = payload;
            if (plugin->handle(pc.command, call)) return;
        }
    }
    reject(command_not_found_text(name));
}

}  // namespace tavrel::shell
