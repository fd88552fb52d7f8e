// open_external_url: a web address handed to the system's default browser.
#include "commands/external_url.hpp"

#include <algorithm>

#include "commands/declare.hpp"
#include "commands/registry.hpp"
#include "state/app_state.hpp"
#include "system/ip_lookup.hpp"
#include "system/services.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::commands {

namespace {
constexpr std::string_view kTarget = utils::log_target::kCommandsBrowser;
}  // namespace

HandlerResult open_external_url(platform::UrlOpener& opener, std::string_view url) {
    // Queries and fragments carry tokens (payment links, sign-in links): never in the log.
    TLOG_INFO(kTarget, "Opening URL in system browser: " + utils::redact_url(url));
    if (!system::has_web_scheme(url)) return reject("Invalid URL: must start with http:// or https://");
    // The opener hands the text on as it is: a line break or a space would split it into something
    // else than the address the page showed.
    const bool plain = std::none_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
    if (!plain) return reject("Invalid URL: contains a space or control character");
    auto opened = opener.open_numbered(url);
    if (!opened.ok()) return reject("Failed to open URL: ShellExecute error code " + std::to_string(opened.error()));
    return nlohmann::ordered_json(nullptr);
}

std::vector<CommandSpec> external_url_rows() {
    using namespace param;
    constexpr Mode T = Mode::Task;
    return {
        {"open_external_url", T, {text("url")}},
    };
}

void register_external_url_commands(CommandRegistry& registry) {
    registry.add("open_external_url", [](const Args& args) {
        return open_external_url(*args.state().services().url_opener(), args.get<std::string>("url"));
    });
}

}  // namespace tavrel::commands
