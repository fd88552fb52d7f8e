#pragma once
// The account commands: sign-in and registration, the session check, sign-out, the account
// record (cached under UserInfo) and the panel address in use.
//
// Failures reach the page as plain texts before a request is sent ("未登录", "E_API_NOT_INIT", a
// display text) and, for the account-record fetch and send_email_verify, as the CommandError JSON
// once the panel has answered; login, register and reset_password always answer plain texts.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/v2board_records.hpp"
#include "commands/table.hpp"
#include "shell/shell.hpp"
#include "utils/result.hpp"

namespace tavrel::commands {

class CommandRegistry;

struct SignUp {
    std::string email;
    std::string password;
    std::string email_code;
    std::optional<std::string> invite_code;
};

// The sign-in family (plain-text failures, except send_email_verify's request failures).
Result<api::User, std::string> login(const std::string& email, const std::string& password);
Result<api::User, std::string> register_account(const SignUp& form);
Result<Unit, std::string> send_email_verify(const std::string& email);
Result<Unit, std::string> reset_password(const std::string& email, const std::string& password,
                                         const std::string& email_code);

// The account record: a fresh UserInfo entry, else both account requests and a store (through the
// cache generation, so a sign-out during the fetch keeps the cache empty). An expired session's
// event goes through `app`, the context's handle cell.
Result<api::User, std::string> fetch_user_info_cached(const shell::SharedAppHandle& app);
bool check_session();
Result<Unit, std::string> logout();

// A token or auth_data with a control character cannot be sent as a header: treated as missing.
bool usable_header_text(const std::string& text);

std::vector<CommandSpec> auth_rows();
void register_auth_commands(CommandRegistry& registry);

}  // namespace tavrel::commands
