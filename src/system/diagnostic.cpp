/*
 * Collects logs, settings and machine records into a ZIP held in memory, then writes the finished
 * bytes to a private folder. Options come from a JSON argument; build_diagnostic_archive feeds the
 * chosen parts to MemoryZip, takes the bytes from finish(), protects them if a password is given
 * and hands them to write_in_dir. The output folder must already exist, as private_diagnostic_dir
 * leaves it, because the build only opens and checks it. A source that cannot be read is left out
 * of the archive, while a failure of the archive, the folder or the write ends the export with an
 * error text.
 */
#include "system/diagnostic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "app_info.hpp"
#include "config/settings_json.hpp"
#include "config/settings_yaml.hpp"
#include "system/logs.hpp"
#include "system/protected_archive.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

namespace tavrel::system {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// A null counts as an absent key, so the default in DiagnosticExportOptions stays. Unknown keys
// are ignored and the first bad value ends the reading. An empty password passes here and is
// refused by build_diagnostic_archive.
Result<DiagnosticExportOptions, std::string> read_export_options(const json& value) {
    if (!value.is_object()) return fail(std::string("expected an object"));
    DiagnosticExportOptions o;
    // Returns the error text, or nothing when the key was read or is absent; in the absent case
    // `out` keeps its default.
    auto flag = [&](const char* key, bool& out) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) return std::nullopt;
        if (!it->is_boolean()) return fmt::format("`{}`: expected a boolean", key);
        out = it->get<bool>();
        return std::nullopt;
    };
    const std::pair<const char*, bool*> flags[] = {{"includeLogs", &o.include_logs},
                                                   {"includeConfig", &o.include_config},
                                                   {"includeSystemInfo", &o.include_system_info}};
    for (const auto& [key, out] : flags) {
        if (auto bad = flag(key, *out)) return fail(*bad);
    }
    if (auto it = value.find("logDays"); it != value.end() && !it->is_null()) {
        // The type test turns away -1 and 1.5. The limit guards the cast below, which would wrap
        // 4294967296 to 0 days.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFull) {
            return fail(std::string("`logDays`: expected an unsigned 32-bit number"));
        }
        o.log_days = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    if (auto it = value.find("password"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return fail(std::string("`password`: expected a string"));
        o.password = it->get<std::string>();
    }
    return o;
}

ordered_json export_result_json(const DiagnosticExportResult& r) {
    ordered_json j;
    j["filePath"] = r.file_path.string();
    j["fileSize"] = r.file_size;
    j["encrypted"] = r.encrypted;
    j["fileCount"] = r.file_count;
    j["timestamp"] = r.timestamp;
    return j;
}

// Works in place: the secret keys go first, then the subscription addresses, then the walk
// descends into what is left. For example {"subscriptions":[{"url":"u","token":"t"}]} has its url
// replaced at this level and its token erased two levels down, giving
// {"subscriptions":[{"url":"[REDACTED]"}]}.
void redact_secrets(ordered_json& value) {
    static const char* kSecretKeys[] = {"token", "auth_data", "password", "api_key", "secret"};
    if (value.is_object()) {
        for (const char* key : kSecretKeys) value.erase(key);
        if (auto subs = value.find("subscriptions"); subs != value.end() && subs->is_array()) {
            for (auto& element : *subs) {
                // The contains test matters because operator[] would add a "url" to elements that
                // have none.
                if (element.is_object() && element.contains("url")) element["url"] = "[REDACTED]";
            }
        }
        for (auto& [key, member] : value.items()) redact_secrets(member);
    } else if (value.is_array()) {
        for (auto& element : value) redact_secrets(element);
    }
}

// The cutoff itself still counts as recent. With now at 1000000 s and 7 days the cutoff is 1000000
// - 604800 = 395200, so a file changed at 395200 is kept and one at 395199 is not.
bool modified_since(fs::file_time_type modified, std::chrono::system_clock::time_point now, std::uint32_t days) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // The file clock may count from another epoch than the system clock, so the two can be
    // compared only after this conversion.
    const auto modified_sys = std::chrono::file_clock::to_sys(modified);
    const std::int64_t modified_s = duration_cast<seconds>(modified_sys.time_since_epoch()).count();
    const std::int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
    // At most 2^32 * 86400 seconds: well inside 64 bits, where nanoseconds would not be.
    const std::int64_t cutoff = now_s - static_cast<std::int64_t>(days) * 86400;
    return modified_s >= cutoff;
}

namespace {

// Owns one descriptor and closes it on destruction; a negative value means there is nothing to
// close. Copying is off because two owners would close the same number twice, the second time
// perhaps hitting a descriptor opened since.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Writes `bytes` as `name` in the folder open at `dir`: a new temporary file (never a link, never
// someone else's), then renamed over the name.
Status<std::string> write_in_dir(int dir, const std::string& name, std::string_view bytes) {
    // The process id keeps two running processes from sharing a temporary name. A leftover under
    // the same name is removed first, since O_EXCL below would fail on it.
    const std::string tmp = "." + name + ".tmp" + std::to_string(::getpid());
    ::unlinkat(dir, tmp.c_str(), 0);
    // The name is resolved against the open folder, not a path, so the file lands in the folder
    // that was checked even if its path is changed meanwhile. Mode 0600 keeps it to this user.
    Fd out(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return fail(std::string(std::strerror(errno)));
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from `done`; an interrupted
    // call is simply repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Copied before the clean-up, because unlinkat may overwrite errno.
            const std::string why = std::strerror(errno);
            ::unlinkat(dir, tmp.c_str(), 0);
            return fail(why);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so the final name does not appear ahead of its
    // contents. The rename replaces an existing file of that name in one step.
    if (::fsync(out.fd) != 0 || ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlinkat(dir, tmp.c_str(), 0);
        return fail(why);
    }
    return Unit{};
}

// Opens first and then checks the open descriptor, so the folder that was checked is the one used
// later. The returned pointer belongs to `holder` and is valid only while that lives.
Result<Fd*, std::string> open_private_dir(const fs::path& dir, std::unique_ptr<Fd>& holder) {
    holder = std::make_unique<Fd>(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (holder->fd < 0) return fail(std::string(std::strerror(errno)));
    struct stat st {};
    if (::fstat(holder->fd, &st) != 0) return fail(std::string(std::strerror(errno)));
    // Any group or other permission bit refuses the folder: 0700 & 077 is 0, but 0750 & 077 is
    // 050.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return fail(fmt::format("{} is not a private folder of this user", dir.string()));
    }
    return holder.get();
}

// The archive being built in memory; entry data lives until the archive is closed.
class MemoryZip {
public:
    // A failed construction leaves archive_ null and the reason in error_, so ok() must be checked
    // before add() or finish().
    MemoryZip() {
        zip_error_t error;
        zip_error_init(&error);
        source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
        if (source_ != nullptr) {
            // The archive takes over one reference to the source and gives it up when closed or
            // discarded. This extra one keeps the buffer alive, so finish() can read the bytes
            // back.
            zip_source_keep(source_);
            archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
        }
        // The text belongs to `error`, so it is copied before zip_error_fini releases it.
        if (archive_ == nullptr) error_ = zip_error_strerror(&error);
        zip_error_fini(&error);
    }
    ~MemoryZip() {
        if (archive_ != nullptr) zip_discard(archive_);
        if (source_ != nullptr) zip_source_free(source_);
    }
    MemoryZip(const MemoryZip&) = delete;
    MemoryZip& operator=(const MemoryZip&) = delete;

    bool ok() const { return archive_ != nullptr; }
    const std::string& error() const { return error_; }

    // Deflate level 6, the earliest time a ZIP can hold, no permissions, no encryption.
    bool add(const std::string& name, std::string data) {
        // libzip neither copies nor frees this data and reads it only in zip_close, so it must
        // stay at its address until then. A deque does not move its elements on push_back; a
        // growing vector would, and short strings keep their bytes inside the object.
        data_.push_back(std::move(data));
        zip_source_t* s = zip_source_buffer(archive_, data_.back().data(), data_.back().size(), 0);
        if (s == nullptr) return false;
        const zip_int64_t index = zip_file_add(archive_, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // The archive owns the source only after a successful zip_file_add; on failure it is
            // still ours to free.
            zip_source_free(s);
            return false;
        }
        const auto i = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 6);
        // The date packs the year since 1980 from bit 9, the month from bit 5 and the day below:
        // 0, 1 and 1 give 1 January 1980, with time 0 for midnight.
        zip_file_set_dostime(archive_, i, 0, (0 << 9) | (1 << 5) | 1, 0);
        return true;
    }

    // Ends the archive and returns its bytes. On success archive_ is null afterwards, so neither
    // add() nor a second finish() may follow.
    Result<std::string, std::string> finish() {
        if (zip_get_num_entries(archive_, 0) == 0) {
            // libzip writes no file at all for an empty archive; an empty ZIP is its end record alone.
            zip_discard(archive_);
            archive_ = nullptr;
            // The four signature bytes and 18 zero bytes make the 22-byte end record, with zero
            // entries and no comment.
            return std::string("PK\x05\x06", 4) + std::string(18, '\0');
        }
        // Entries are read and compressed here, so trouble with their data can surface only now.
        // After a failure archive_ stays set and the destructor discards it.
        if (zip_close(archive_) != 0) {
            std::string why = zip_strerror(archive_);
            return fail(why);
        }
        // zip_close has freed the archive; clearing the pointer keeps the destructor from
        // discarding it again.
        archive_ = nullptr;
        if (zip_source_open(source_) < 0) return fail(std::string(zip_error_strerror(zip_source_error(source_))));
        zip_source_seek(source_, 0, SEEK_END);
        const zip_int64_t size = zip_source_tell(source_);
        zip_source_seek(source_, 0, SEEK_SET);
        std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
        const zip_int64_t read = bytes.empty() ? 0 : zip_source_read(source_, bytes.data(), bytes.size());
        zip_source_close(source_);
        if (read < 0 || static_cast<std::size_t>(read) != bytes.size())
            return fail(std::string("cannot read the archive back"));
        return bytes;
    }

private:
    zip_source_t* source_ = nullptr;
    zip_t* archive_ = nullptr;
    std::deque<std::string> data_;
    std::string error_;
};

// Gives nothing when the settings are missing, unreadable or do not parse, and the archive is then
// built without them. The secrets are removed from the JSON before it becomes text.
std::optional<std::string> settings_document(const fs::path& config_dir) {
    auto text = utils::read_file_if_exists(config_dir / "settings.yaml");
    if (!text.ok() || !text.value()) return std::nullopt;
    auto settings = config::settings_from_yaml(**text);
    if (!settings.ok()) return std::nullopt;
    ordered_json j = config::settings_to_json(settings.value());
    redact_secrets(j);
    return j.dump(2);
}

}  // namespace

Result<fs::path, std::string> private_diagnostic_dir(const fs::path& temp_root) {
    const fs::path dir = temp_root / fmt::format("brimvale-diagnostic-{}", ::geteuid());
    // An existing folder is accepted at this point, as later exports find the one made earlier.
    // Its owner and mode are then checked below, since mkdir changes nothing about a folder that
    // is already there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(fmt::format("Failed to create temp directory: {}", std::strerror(errno)));
    }
    std::unique_ptr<Fd> holder;
    if (auto opened = open_private_dir(dir, holder); !opened.ok()) {
        return fail("Failed to create temp directory: " + opened.error());
    }
    return dir;
}

Result<DiagnosticExportResult, std::string> build_diagnostic_archive(const DiagnosticExportOptions& options,
                                                                     const DiagnosticSources& sources) {
    if (options.password && options.password->empty()) return fail(std::string("Password must not be empty"));
    const std::string stamp = utils::format_utc(sources.now, "%Y%m%d_%H%M%S");
    const std::string zip_name = "brimvale-diagnostic-" + stamp + ".zip";

    MemoryZip zip;
    if (!zip.ok()) return fail("Failed to create zip file: " + zip.error());
    std::uint32_t count = 0;

    if (options.include_logs) {
        std::error_code ec;
        // With an error code instead of exceptions, a missing or unreadable log folder just yields
        // no log entries.
        fs::directory_iterator it(sources.log_dir, ec);
        std::vector<fs::path> files;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& p = it->path();
            // Only the last extension counts: "app.log" is taken, "app.log.1" is not.
            if (p.extension() != ".log" || p.stem().empty()) continue;
            std::error_code tec;
            const auto time = fs::last_write_time(p, tec);
            // A file is left out only when its time is known and too old; one whose time cannot be
            // read is kept.
            if (!tec && !modified_since(time, sources.now, options.log_days)) continue;
            files.push_back(p);
        }
        // Directory order is unspecified; sorting gives the entries a stable order.
        std::sort(files.begin(), files.end());
        for (const fs::path& p : files) {
            // The decoded text is preferred, the raw bytes are the fallback, and a file that
            // yields neither is passed over without failing the export.
            auto text = read_decoded_log(p);
            std::string content;
            if (text.ok()) {
                content = std::move(text).value();
            } else if (auto raw = utils::read_file(p); raw.ok()) {
                content = std::move(raw).value();
            } else {
                continue;
            }
            // add() marks entry names as UTF-8, while a file name on disk can hold any bytes,
            // hence the lossy conversion.
            if (zip.add("logs/" + lossy_utf8(p.filename().string()), std::move(content))) ++count;
        }
    }
    if (options.include_config) {
        if (auto doc = settings_document(sources.config_dir)) {
            if (zip.add("config/settings.json", *doc)) ++count;
        }
    }
    if (options.include_system_info) {
        // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler
        // would throw.
        if (zip.add("diagnostic.json", sources.machine_record.dump(2, ' ', false, json::error_handler_t::replace)))
            ++count;
        nlohmann::json meta;  // std::map underneath: keys in sorted order
        meta["appVersion"] = std::string(kAppVersion);
        meta["encrypted"] = options.password.has_value();
        meta["exportTime"] = [&] {
            std::string t = utils::format_rfc3339_auto(sources.now);
            // Writes UTC as a numeric offset: a time ending in "10:00:00Z" ends in
            // "10:00:00+00:00".
            if (t.ends_with('Z')) t.replace(t.size() - 1, 1, "+00:00");
            return t;
        }();
        meta["logDays"] = options.log_days;
        if (zip.add("metadata.json", meta.dump())) ++count;
    }
    auto bytes = zip.finish();
    if (!bytes.ok()) return fail("Failed to finish zip: " + bytes.error());

    // Opened only once the archive is complete, so a failure while building leaves nothing on
    // disk.
    std::unique_ptr<Fd> dir;
    if (auto opened = open_private_dir(sources.output_dir, dir); !opened.ok()) {
        return fail("Failed to create temp directory: " + opened.error());
    }
    std::string file_name = zip_name;
    std::string content;
    if (options.password) {
        file_name += ".enc";
        content = protect_archive(bytes.value(), *options.password);
    } else {
        content = std::move(bytes).value();
    }
    if (auto written = write_in_dir(dir->fd, file_name, content); !written.ok()) {
        return fail("Failed to create zip file: " + written.error());
    }
    DiagnosticExportResult r;
    r.file_path = sources.output_dir / file_name;
    // The size of what was written, so with a password it is that of the protected form, not of
    // the ZIP inside.
    r.file_size = content.size();
    r.encrypted = options.password.has_value();
    // Counts entries, records included: two logs, the settings, diagnostic.json and metadata.json
    // make 5.
    r.file_count = count;
    r.timestamp = std::chrono::duration_cast<std::chrono::seconds>(sources.now.time_since_epoch()).count();
    return r;
}

}  // namespace tavrel::system
