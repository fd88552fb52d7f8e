#pragma once
// The command edge: where an AppError, carried up as a value from core/, config/ and the rest,
// becomes what the page receives. Nothing below the edge turns an error into text for the page.
//
// A handler registered with CommandRegistry::add_checked returns `Answer`: its result, or a
// `Rejection` that holds the AppError and, only where one failure of a command differs from the
// others, the form that failure takes. Otherwise the command's declared ErrorForm decides.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "error.hpp"
#include "utils/result.hpp"

namespace tavrel::commands {

// A command may also refuse with a wording of its own (an argument it cannot use, a step that is
// not an AppError anywhere): that text goes to the page as it is, in either form.
struct Rejection {
    std::optional<AppError> error;
    std::string text;               // used when `error` is unset
    std::optional<ErrorForm> form;  // unset: the command's declared form

    Rejection(AppError e) : error(std::move(e)) {}  // NOLINT: an AppError is a rejection as it is
    Rejection(AppError e, ErrorForm f) : error(std::move(e)), form(f) {}
    // What the page reads in the plain form.
    std::string display() const { return error ? error->display() : text; }
    static Rejection own_text(std::string t) {
        Rejection r(AppError::runtime({}));
        r.error.reset();
        r.text = std::move(t);
        return r;
    }
};

using Answer = Result<nlohmann::ordered_json, Rejection>;
// What a command body returns: its value, or the rejection the edge will send.
template <class T>
using Checked = Result<T, Rejection>;

// A failure that takes the given form whatever the command declares.
inline Rejection plain(AppError e) { return Rejection(std::move(e), ErrorForm::Display); }
inline Rejection structured(AppError e) { return Rejection(std::move(e), ErrorForm::Structured); }

// The rejection value the page receives: a JSON string holding the display text or the
// CommandError JSON text.
nlohmann::ordered_json rejection_value(ErrorForm form, const AppError& error);
nlohmann::ordered_json rejection_value(ErrorForm declared, const Rejection& rejection);

// What the page reads in the plain form for a failed panel request: a refusal (E4004) in the
// panel's own words, a failed transport (E4003) in the words the request gave it ("无法连接到服务器",
// "服务器错误: ..."), a time limit as "请求超时"; never behind a native prefix such as "API error: ".
// Any other error: its display text.
std::string panel_display(const AppError& error);

// Helpers for the common result shapes of checked handlers.
template <class T, class E, class F>
Answer checked_result(Result<T, E> r, F&& to_json) {
    if (!r.ok()) return fail(Rejection(std::move(r).error()));
    return nlohmann::ordered_json(to_json(r.value()));
}
template <class E>
Answer checked_null(Status<E> r) {
    if (!r.ok()) return fail(Rejection(std::move(r).error()));
    return nlohmann::ordered_json(nullptr);
}

}  // namespace tavrel::commands
