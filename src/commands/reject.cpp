/*
 * Maps each failure to what the page is sent: the structured or display form of an AppError, or a
 * rejection's own text. panel_display rewords panel request failures separately.
 */
#include "commands/reject.hpp"

namespace tavrel::commands {

nlohmann::ordered_json rejection_value(ErrorForm form, const AppError& error) {
    if (form == ErrorForm::Structured) return nlohmann::ordered_json(serialize_command_error(error));
    return nlohmann::ordered_json(error.display());
}

nlohmann::ordered_json rejection_value(ErrorForm declared, const Rejection& rejection) {
    if (!rejection.error) return nlohmann::ordered_json(rejection.text);
    // A form set on the rejection overrides the declared one.
    return rejection_value(rejection.form.value_or(declared), *rejection.error);
}

std::string panel_display(const AppError& error) {
    switch (error.kind()) {
        // An empty text would leave the page with a blank message.
        case AppError::Kind::Api: return error.text().empty() ? std::string("请求失败") : error.text();
        case AppError::Kind::Http: return error.text().empty() ? std::string("无法连接到服务器") : error.text();
        case AppError::Kind::Timeout: return "请求超时";
        default: return error.display();
    }
}

}  // namespace tavrel::commands
