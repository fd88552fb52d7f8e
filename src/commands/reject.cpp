#include "commands/reject.hpp"

namespace tavrel::commands {

nlohmann::ordered_json rejection_value(ErrorForm form, const AppError& error) {
    if (form == ErrorForm::Structured) return nlohmann::ordered_json(serialize_command_error(error));
    return nlohmann::ordered_json(error.display());
}

nlohmann::ordered_json rejection_value(ErrorForm declared, const Rejection& rejection) {
    if (!rejection.error) return nlohmann::ordered_json(rejection.text);
    return rejection_value(rejection.form.value_or(declared), *rejection.error);
}

}  // namespace tavrel::commands
