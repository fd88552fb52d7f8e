#include "commands/auth.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "api/panel_state.hpp"
#include "api/session.hpp"
#include "api/v2board.hpp"
#include "auth/credentials.hpp"
#include "commands/declare.hpp"
#include "commands/panel_frame.hpp"
#include "commands/registry.hpp"
#include "state/app_state.hpp"
#include "utils/http.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"

namespace tavrel::commands {

namespace {

using nlohmann::ordered_json;
constexpr std::string_view kTarget = api::kAuthCommandsTarget;
constexpr std::string_view kPanelTarget = api::kV2boardTarget;
std::string status_line(long status) { return std::to_string(status); }

bool data_is_true(const ordered_json& body) {
    if (!body.is_object()) return false;
    auto it = body.find("data");
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

// token and auth_data of a sign-in reply, with the command's missing texts.
AppResult<auth::AuthCredentials> credentials_from(const ordered_json& data, bool registering) {
    auto token = registering ? api::register_token_or_error(data) : api::login_token_or_error(data);
    if (!token.ok() || !usable_header_text(token.value()))
        return fail(AppError::api(registering ? "注册响应缺少 token" : "登录响应缺少 token"));
    auto auth_data = registering ? api::register_auth_data_or_error(data) : api::login_auth_data_or_error(data);
    if (!auth_data.ok() || !usable_header_text(auth_data.value()))
        return fail(AppError::api(registering ? "注册响应缺少 auth_data" : "登录响应缺少 auth_data"));
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return auth::AuthCredentials{std::move(token).value(), std::move(auth_data).value(), now};
}

// Save the new sign-in, forget every answer the previous account was given, fetch the account.
Result<api::User, std::string> sign_in_with(api::PanelState& panel, const api::PanelClient& client,
                                            const auth::AuthCredentials& creds) {
    if (auto saved = auth::save_credentials(panel.folders(), creds); !saved.ok()) return fail(saved.error().display());
    panel.cache().clear();
    auto user = api::fetch_subscribe(client, creds.auth_data);
    if (!user.ok()) return fail(panel_display(user.error()));
    return std::move(user).value();
}

}  // namespace

bool usable_header_text(const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

Result<api::User, std::string> login(api::PanelState& panel, const std::string& email, const std::string& password) {
    TLOG_INFO(kTarget, "Login attempt for: " + email);
    auto client = panel.client();
    if (!client.ok()) return fail(std::move(client).error());
    api::PanelRequest req =
        api::PanelRequest::post("/passport/auth/login", ordered_json{{"email", email}, {"password", password}})
            .with_mapping(api::StatusMapping::Own);
    req.sign_in_language = true;
    const std::string url = client->url(req.path);
    TLOG_INFO(kPanelTarget, "Login request to: " + utils::redact_url(url));
    auto sent = client->transfer(req);
    if (!sent.ok()) {
        const utils::HttpError& e = sent.error().error;
        if (sent.error().step == api::ExchangeFailure::Step::Send) {
            TLOG_ERROR(kPanelTarget, "Login request failed: " + e.display());
            return fail(panel_display(api::classify_request_error(e)));
        }
        TLOG_ERROR(kPanelTarget, "Failed to parse response JSON: " + e.text);
        return fail(AppError::config_parse("Invalid JSON response: " + e.text).display());
    }
    TLOG_INFO(kPanelTarget, "Login response status: " + status_line(sent->status));
    auto data = api::read_panel_reply(sent->status, std::move(sent->body), "登录失败");
    if (!data.ok()) {
        TLOG_WARN(kPanelTarget, "Login failed: " + data.error().text());
        return fail(panel_display(data.error()));
    }
    auto creds = credentials_from(data.value(), false);
    if (!creds.ok()) return fail(panel_display(creds.error()));
    auto user = sign_in_with(panel, client.value(), creds.value());
    if (user.ok()) TLOG_INFO(kTarget, "Login successful for: " + email);
    return user;
}

Result<api::User, std::string> register_account(api::PanelState& panel, const SignUp& form) {
    TLOG_INFO(kTarget, "Register attempt for: " + form.email);
    auto client = panel.client();
    if (!client.ok()) return fail(std::move(client).error());
    ordered_json body{{"email", form.email}, {"email_code", form.email_code}};
    if (form.invite_code) body["invite_code"] = *form.invite_code;
    body["password"] = form.password;
    auto reply = client->exchange(
        api::PanelRequest::post("/passport/auth/register", std::move(body)).with_mapping(api::StatusMapping::Own),
        true);  // a failed connection or a time limit in the words sign-in gives them
    if (!reply.ok()) return fail(panel_display(reply.error()));
    const long status = reply->status;
    const std::string logged_body = clipped_body(reply->body);
    auto data = api::read_panel_reply(status, std::move(reply->body), "注册失败");
    if (!data.ok()) {
        TLOG_WARN(kPanelTarget, fmt::format("[Register] Failed: status={}, error={}, body={}", status,
                                            data.error().text(), logged_body));
        return fail(panel_display(data.error()));
    }
    auto creds = credentials_from(data.value(), true);
    if (!creds.ok()) return fail(panel_display(creds.error()));
    auto user = sign_in_with(panel, client.value(), creds.value());
    if (user.ok()) TLOG_INFO(kTarget, "Register successful for: " + form.email);
    return user;
}

Result<Unit, std::string> send_email_verify(const api::PanelState& panel, const std::string& email) {
    TLOG_INFO(kTarget, "Sending email verification to: " + email);
    auto client = panel.client();
    if (!client.ok()) return fail(std::move(client).error());
    auto reply =
        client->exchange(api::PanelRequest::post("/passport/comm/sendEmailVerify", ordered_json{{"email", email}})
                             .with_mapping(api::StatusMapping::Own),
                         false);
    if (!reply.ok()) return fail(serialize_command_error(std::move(reply).error()));
    if (!(reply->success() && data_is_true(reply->body))) {
        std::string message = api::refusal_message(reply->status, reply->body, "发送验证码失败");
        TLOG_WARN(kPanelTarget, fmt::format("[SendEmailVerify] Failed: status={}, error={}, body={}", reply->status,
                                            message, clipped_body(reply->body)));
        return fail(serialize_command_error(AppError::api(std::move(message))));
    }
    TLOG_INFO(kTarget, "Email verification sent to: " + email);
    return Unit{};
}

Result<Unit, std::string> reset_password(const api::PanelState& panel, const std::string& email,
                                         const std::string& password, const std::string& email_code) {
    TLOG_INFO(kTarget, "Password reset attempt for: " + email);
    auto client = panel.client();
    if (!client.ok()) return fail(std::move(client).error());
    auto reply = client->exchange(
        api::PanelRequest::post("/passport/auth/forget",
                                ordered_json{{"email", email}, {"email_code", email_code}, {"password", password}})
            .with_mapping(api::StatusMapping::Own),
        true);
    if (!reply.ok()) return fail(panel_display(reply.error()));
    if (!(reply->success() && data_is_true(reply->body)))
        return fail(panel_display(AppError::api(api::refusal_message(reply->status, reply->body, "重置密码失败"))));
    TLOG_INFO(kTarget, "Password reset successful for: " + email);
    return Unit{};
}

Result<api::User, std::string> fetch_user_info_cached(api::PanelState& panel) {
    if (auto hit = panel.cache().get<api::User>(api::CacheKey::UserInfo)) return std::move(*hit);
    auto creds = auth::load_credentials(panel.folders());
    if (!creds.ok()) return fail(creds.error().display());
    if (!creds.value()) return fail(std::string("未登录"));
    auto client = panel.client();
    if (!client.ok()) return fail(std::move(client).error());
    // A sign-out or an expired session while the request runs starts a new generation: the old
    // account's record must not land in the emptied cache.
    const std::uint64_t generation = panel.cache().generation();
    auto user = api::handle_token_expired(panel, api::fetch_subscribe(client.value(), creds.value()->auth_data));
    if (!user.ok()) return user;
    panel.cache().set_text(api::CacheKey::UserInfo, utils::json::write_text(user.value()), generation);
    return user;
}

bool check_session(const api::PanelState& panel) {
    auto creds = auth::load_credentials(panel.folders());
    if (!creds.ok()) {
        TLOG_WARN(kTarget, "Failed to load credentials: " + creds.error().display());
        return false;
    }
    if (!creds.value()) return false;
    auto client = panel.client(std::chrono::seconds(10));
    if (!client.ok()) return false;
    const bool ok = api::fetch_user_info(client.value(), creds.value()->auth_data).ok();
    TLOG_DEBUG(kTarget, fmt::format("Session check: {}", ok));
    return ok;
}

Result<Unit, std::string> logout(api::PanelState& panel) {
    TLOG_INFO(kTarget, "Logging out");
    panel.user_refresh().stop();
    panel.cache().clear();
    if (auto deleted = auth::delete_credentials(panel.folders()); !deleted.ok()) return fail(deleted.error().display());
    TLOG_INFO(kTarget, "Logout successful");
    return Unit{};
}

std::vector<CommandSpec> auth_rows() {
    using namespace param;
    constexpr Mode T = Mode::Task;
    // The account record's and the code request's panel failures reach the page as CommandError JSON.
    constexpr ErrorForm S = ErrorForm::Structured;
    return {
        returns<api::User>({"refresh_user_info", T, {}, S}),
        returns<std::optional<std::string>>({"get_current_api_url", T, {}}),
        returns<bool>({"check_session", T, {}}),
        returns<void>({"logout", T, {}}),
        returns<api::User>({"get_user_info", T, {}, S}),
        returns<void>({"reset_password", T, {text("email"), text("password"), text("emailCode")}}),
        returns<void>({"send_email_verify", T, {text("email")}, S}),
        returns<api::User>(
            {"register", T, {text("email"), text("password"), text("emailCode"), opt_text("inviteCode")}}),
        returns<api::User>({"login", T, {text("email"), text("password")}}),
    };
}

void register_auth_commands(CommandRegistry& registry) {
    registry.add_checked("login", [](const Args& a) {
        return answer_record(guarded_call(
            [&] { return login(a.state().panel(), a.get<std::string>("email"), a.get<std::string>("password")); }));
    });
    registry.add_checked("register", [](const Args& a) {
        return answer_record(guarded_call([&] {
            return register_account(a.state().panel(),
                                    SignUp{a.get<std::string>("email"), a.get<std::string>("password"),
                                           a.get<std::string>("emailCode"), a.get_optional<std::string>("inviteCode")});
        }));
    });
    registry.add_checked("send_email_verify", [](const Args& a) {
        return answer_unit(
            guarded_call([&] { return send_email_verify(a.state().panel(), a.get<std::string>("email")); }));
    });
    registry.add_checked("reset_password", [](const Args& a) {
        return answer_unit(guarded_call([&] {
            return reset_password(a.state().panel(), a.get<std::string>("email"), a.get<std::string>("password"),
                                  a.get<std::string>("emailCode"));
        }));
    });
    registry.add_checked("get_user_info", [](const Args& a) {
        return answer_record(guarded_call([&] { return fetch_user_info_cached(a.state().panel()); }));
    });
    registry.add_checked("refresh_user_info", [](const Args& a) {
        return answer_record(guarded_call([&] {
            api::PanelState& panel = a.state().panel();
            panel.cache().invalidate(api::CacheKey::UserInfo);
            return fetch_user_info_cached(panel);
        }));
    });
    registry.add_checked("check_session", [](const Args& a) -> Answer {
        // A session that cannot be checked is not a session: never a failure.
        try {
            return ordered_json(check_session(a.state().panel()));
        } catch (const std::exception&) {
            return ordered_json(false);
        }
    });
    registry.add_checked(
        "logout", [](const Args& a) { return answer_unit(guarded_call([&] { return logout(a.state().panel()); })); });
    registry.add_checked("get_current_api_url", [](const Args& a) -> Answer {
        auto address = a.state().panel().current_api_url();
        return address ? ordered_json(address->best_api) : ordered_json(nullptr);
    });
}

}  // namespace tavrel::commands
