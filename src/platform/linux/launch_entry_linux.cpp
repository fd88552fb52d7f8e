// Launch at sign-in as an XDG autostart entry.
#include <system_error>

#include "app_info.hpp"
#include "platform/dirs.hpp"
#include "platform/launch_entry.hpp"
#include "utils/fs.hpp"

namespace tavrel::platform {
namespace {

// The Exec key's quoting: inside double quotes, `"`, "`", "$" and "\" take a backslash.
std::string exec_quote(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        // The backslash is itself in the set, so one already in the path is doubled and not taken
        // for the start of an escape.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The string escapes of a desktop entry value, applied after the Exec quoting.
std::string value_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            // A raw line break would end the key's line and turn the rest of the value into a line
            // of its own.
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out;
}

class XdgAutostart final : public LaunchEntry {
public:
    explicit XdgAutostart(std::filesystem::path dir) : dir_(std::move(dir)) {}

    Result<bool, LaunchEntryError> exists() override {
        std::error_code ec;
        // A missing file gives false without setting ec, so ec means the check itself failed, such
        // as a folder that may not be searched.
        const bool found = std::filesystem::exists(file(), ec);
        if (ec) return fail(LaunchEntryError{LaunchEntryError::Kind::CannotStart, ec.message()});
        return found;
    }

    Status<LaunchEntryError> add(const std::filesystem::path& executable, std::string_view args) override {
        // The autostart folder may not exist yet, and the file cannot be written without it.
        if (auto made = utils::ensure_dir(dir_); !made.ok()) {
            return fail(LaunchEntryError{LaunchEntryError::Kind::Refused, made.error()});
        }
        if (auto written = utils::write_file_atomic(file(), autostart_desktop_file(executable, args)); !written.ok()) {
            return fail(LaunchEntryError{LaunchEntryError::Kind::Refused, written.error()});
        }
        return Unit{};
    }

    Status<LaunchEntryError> remove() override {
        std::error_code ec;
        // Removing a file that is not there leaves ec clear, which is how a missing entry counts
        // as success.
        std::filesystem::remove(file(), ec);
        if (ec) return fail(LaunchEntryError{LaunchEntryError::Kind::Refused, ec.message()});
        return Unit{};
    }

private:
    // The one place that forms the name, so checking, writing and removing all act on the same
    // file.
    std::filesystem::path file() const { return dir_ / (std::string(kProductName) + ".desktop"); }
    std::filesystem::path dir_;
};

}  // namespace

std::string autostart_desktop_file(const std::filesystem::path& executable, std::string_view args) {
    std::string exec = exec_quote(executable.string());
    // The arguments are appended as given so that several options stay separate words; quoting
    // inside them is up to the caller.
    if (!args.empty()) exec += " " + std::string(args);
    std::string out = "[Desktop Entry]\nType=Application\n";
    out += "Name=" + std::string(kProductName) + "\n";
    // The order matters, as a reader undoes the value escapes first and the Exec quoting second.
    // The path /opt/a$b is first quoted as "/opt/a\$b" and then written as "/opt/a\\$b".
    out += "Exec=" + value_escape(exec) + "\n";
    out += "X-GNOME-Autostart-enabled=true\n";
    return out;
}

std::shared_ptr<LaunchEntry> xdg_autostart_entry(std::filesystem::path autostart_dir) {
    return std::make_shared<XdgAutostart>(std::move(autostart_dir));
}

std::shared_ptr<LaunchEntry> system_launch_entry() {
    // Resolved at each use, so the entry follows XDG_CONFIG_HOME (tests and the harness move it).
    class Resolving final : public LaunchEntry {
    public:
        Result<bool, LaunchEntryError> exists() override {
            // Each operation resolves first and passes a failure on unchanged, so without a
            // configuration home nothing on disk is touched.
            auto e = resolve();
            if (!e.ok()) return fail(std::move(e).error());
            return e.value()->exists();
        }
        Status<LaunchEntryError> add(const std::filesystem::path& exe, std::string_view args) override {
            auto e = resolve();
            if (!e.ok()) return fail(std::move(e).error());
            return e.value()->add(exe, args);
        }
        Status<LaunchEntryError> remove() override {
            auto e = resolve();
            if (!e.ok()) return fail(std::move(e).error());
            return e.value()->remove();
        }

    private:
        static Result<std::shared_ptr<LaunchEntry>, LaunchEntryError> resolve() {
            auto home = user_config_home();
            if (!home) {
                return fail(LaunchEntryError{LaunchEntryError::Kind::CannotStart, "no configuration home directory"});
            }
            // The entry is built for this one call and holds just the folder path, so making it
            // anew is cheap.
            return xdg_autostart_entry(*home / "autostart");
        }
    };
    // Only the wrapper is kept for the life of the process. It has no fields, so sharing it cannot
    // pin an old folder.
    static std::shared_ptr<LaunchEntry> entry = std::make_shared<Resolving>();
    return entry;
}

}  // namespace tavrel::platform
