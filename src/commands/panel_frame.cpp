#include "commands/panel_frame.hpp"

#include <algorithm>

#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"

namespace tavrel::commands {

namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsAuth;
// Failure bodies in log lines: enough to see what the panel said, never a whole page.
constexpr std::size_t kLoggedBodyBytes = 300;

bool sendable(const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

}  // namespace

Result<AccountCall, std::string> account_call(const api::PanelState& panel, std::chrono::seconds timeout) {
    auto creds = auth::load_credentials(panel.folders());
    if (!creds.ok()) return fail(creds.error().display());
    if (!creds.value() || !sendable(creds.value()->auth_data)) return fail(std::string("未登录"));
    auto client = panel.client(timeout);
    if (!client.ok()) return fail(std::move(client).error());
    return AccountCall{std::move(*creds.value()), std::move(client).value()};
}

void spawn_detached(std::string_view what, std::function<void()> task) {
    // These tasks wait on the panel: they run where such waits hold no local command's thread.
    utils::spawn_network([what = std::string(what), task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            TLOG_ERROR(kTarget, what + " failed: " + e.what());
        } catch (...) {
            TLOG_ERROR(kTarget, what + " failed: unknown exception");
        }
    });
}

std::string clipped_body(const nlohmann::ordered_json& body) {
    std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (text.size() <= kLoggedBodyBytes) return text;
    std::size_t cut = kLoggedBodyBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
    text.resize(cut);
    return text + "...";
}

}  // namespace tavrel::commands
