/*
 * Turns the harness's argument list into a HarnessOptions by way of one table, in which each row
 * pairs an option's name and help with a function that checks the text and stores it.
 * parse_options walks the arguments once, finds the row, gets hold of the value and lets the row's
 * function write into the options being built. The first error ends the parsing, and what was
 * filled in so far is dropped. The required token is checked after the loop, because it may stand
 * anywhere on the line. usage_text prints the same rows, so a new row shows up in parser and help
 * alike.
 */
#include "options.hpp"

#include <charconv>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "api/oss.hpp"

namespace tavrel::harness {
namespace {

// Applies a value to the options; returns an error text or nothing.
using Apply = std::function<std::optional<std::string>(HarnessOptions&, const std::string&)>;

// The three views do not own their text. The rows fill them from string literals, which live as
// long as the program; a view of a temporary string would dangle.
struct OptionSpec {
    std::string_view name;
    std::string_view value_name;
    std::string_view help;
    Apply apply;
};

// Built on the first call and then kept, so the row pointer that parse_options holds stays valid.
const std::vector<OptionSpec>& option_table() {
    static const std::vector<OptionSpec> table = {
        {"--port", "PORT", "TCP port on 127.0.0.1 (0: chosen by the OS)",
         [](HarnessOptions& o, const std::string& v) -> std::optional<std::string> {
             int port = -1;
             auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
             // from_chars stops at the first character it cannot use, so "80x" parses as 80 and
             // only the end check refuses it. "-1" and "70000" are readable ints and fall to the
             // range check; an empty text sets ec.
             if (ec != std::errc() || end != v.data() + v.size() || port < 0 || port > 65535) {
                 return fmt::format("invalid port: {}", v);
             }
             o.port = port;
             return std::nullopt;
         }},
        {"--token", "TOKEN", "bearer token every bridge request must carry",
         [](HarnessOptions& o, const std::string& v) -> std::optional<std::string> {
             if (v.empty()) return std::string("the token must not be empty");
             o.token = v;
             return std::nullopt;
         }},
        {"--web-root", "DIR", "directory whose files are served at /",
         [](HarnessOptions& o, const std::string& v) -> std::optional<std::string> {
             std::error_code ec;
             // With the error_code overload a path that cannot be examined counts as no directory
             // instead of throwing.
             if (!std::filesystem::is_directory(v, ec)) return fmt::format("not a directory: {}", v);
             o.web_root = std::filesystem::path(v);
             return std::nullopt;
         }},
        {"--core-dir", "DIR", "look for the proxy core in DIR instead of beside this executable",
         [](HarnessOptions& o, const std::string& v) -> std::optional<std::string> {
             std::error_code ec;
             if (!std::filesystem::is_directory(v, ec)) return fmt::format("not a directory: {}", v);
             // Resolved against the working directory of this moment, so a relative DIR keeps its
             // meaning if the directory changes later.
             o.core_dir = std::filesystem::absolute(v, ec);
             return std::nullopt;
         }},
        {"--elevation", "ANSWER", "no administrator rights; the consent prompt answers granted or declined",
         [](HarnessOptions& o, const std::string& v) -> std::optional<std::string> {
             if (v != "granted" && v != "declined") return fmt::format("expected granted or declined: {}", v);
             o.elevation = v;
             return std::nullopt;
         }},
        {"--pkexec", "PROGRAM", "the real consent road (core capabilities), with PROGRAM run in pkexec's place",
         [](HarnessOptions& o, const std::string& v) -> std::optional<std::string> {
             std::error_code ec;
             if (!std::filesystem::is_regular_file(v, ec)) return fmt::format("not a file: {}", v);
             o.pkexec = std::filesystem::absolute(v, ec);
             return std::nullopt;
         }},
        {"--ip-service", "URL", "a public-address service (repeat, in asking order)",
         [](HarnessOptions& o, const std::string& v) -> std::optional<std::string> {
             // Each use adds to the list. The options stored by plain assignment keep the last
             // value given.
             o.ip_services.push_back(v);
             return std::nullopt;
         }},
        {"--connectivity-url", "URL", "the proxy delay test's default target",
         [](HarnessOptions& o, const std::string& v) -> std::optional<std::string> {
             o.connectivity_url = v;
             return std::nullopt;
         }},
        {"--task-threads", "N", "threads of the task pool local commands run on (default: one per core)",
         [](HarnessOptions& o, const std::string& v) -> std::optional<std::string> {
             int n = 0;
             auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
             // 0 is refused here although it is the field's default: one thread per core is had by
             // leaving the option out.
             if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 256) {
                 return fmt::format("invalid thread count: {}", v);
             }
             o.task_threads = n;
             return std::nullopt;
         }},
        {"--links", "URL[,URL...]", "remote-configuration links in place of the built-in list",
         [](HarnessOptions& o, const std::string& v) -> std::optional<std::string> {
             o.links = api::split_links(v, ',');
             if (o.links.empty()) return std::string("no link given");
             return std::nullopt;
         }},
    };
    return table;
}

}  // namespace

Result<HarnessOptions, std::string> parse_options(const std::vector<std::string>& args) {
    HarnessOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> value;
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        const OptionSpec* option = nullptr;
        for (const auto& s : option_table()) {
            if (s.name == arg) option = &s;
        }
        if (option == nullptr) return fail(fmt::format("unknown option: {}", arg));
        if (!value) {
            if (i + 1 >= args.size()) return fail(fmt::format("{} needs a value", arg));
            // Moving i on keeps the loop from reading the value as an option of its own.
            value = args[++i];
        }
        if (auto error = option->apply(options, *value)) return fail(fmt::format("{}: {}", arg, *error));
    }
    // An empty --token was already refused by its row, so this catches the option left out
    // altogether.
    if (options.token.empty()) return fail(std::string("--token is required"));
    return options;
}

std::string usage_text() {
    std::string text = "usage: tavrel-harness --token TOKEN [options]\n";
    for (const auto& s : option_table()) text += fmt::format("  {} {:<8} {}\n", s.name, s.value_name, s.help);
    return text;
}

}  // namespace tavrel::harness
