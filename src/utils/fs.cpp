#include "utils/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tavrel::utils {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string describe(const std::string& what, const fs::path& p, int err) {
    return what + " " + p.string() + ": " + errno_text(err);
}

// Closes a descriptor on scope exit unless released.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

bool write_all(int fd, std::string_view bytes, int& err) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

fs::path key_of(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    return abs.lexically_normal();
}

// Where a write of `path` lands: the file a symbolic link points to (followed to its end, relative
// targets taken from the link's folder), else `path` itself.
fs::path write_target(const fs::path& path) {
    fs::path target = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(target, ec)) || ec) return target;
        fs::path next = fs::read_symlink(target, ec);
        if (ec) return target;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target;
}

}  // namespace

Status<std::string> write_file_atomic(const fs::path& link_or_path, std::string_view bytes, unsigned mode) {
    if (link_or_path.empty() || !link_or_path.has_filename()) {
        return fail(std::string("cannot write file: path \"") + link_or_path.string() + "\" names no file");
    }
    // Renaming over a link would replace the link with a plain file: the user chose where it points.
    const fs::path path = write_target(link_or_path);
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Hidden, next to the target (rename is atomic only within one file system), unique.
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');

    Fd fd{::mkostemp(name.data(), O_CLOEXEC)};
    if (fd.fd < 0) {
        return fail(describe("cannot create a temporary file in", dir, errno));
    }
    const std::string tmp(name.data());
    auto abandon = [&](std::string message) -> Status<std::string> {
        if (fd.fd >= 0) ::close(fd.release());
        ::unlink(tmp.c_str());
        return fail(std::move(message));
    };

    int err = 0;
    if (::fchmod(fd.fd, static_cast<mode_t>(mode & 07777)) != 0) {
        return abandon(describe("cannot set the mode of", tmp, errno));
    }
    if (!write_all(fd.fd, bytes, err)) {
        return abandon(describe("cannot write", path, err));
    }
    if (::fsync(fd.fd) != 0) {
        return abandon(describe("cannot flush", path, errno));
    }
    if (::close(fd.release()) != 0) {
        return abandon(describe("cannot write", path, errno));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return abandon(describe("cannot replace", path, errno));
    }
    // Make the rename itself durable. The new content is in place already, so a failure here is
    // not reported as a failed write.
    Fd dfd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dfd.fd >= 0) ::fsync(dfd.fd);
    return Unit{};
}

std::shared_mutex& path_mutex(const fs::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::shared_mutex>> registry;
    const std::string key = key_of(path).string();
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[key];
    if (!slot) slot = std::make_unique<std::shared_mutex>();
    return *slot;
}

Status<std::string> ensure_dir(const fs::path& path) {
    if (path.empty()) return fail(std::string("cannot create folder: empty path"));
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        // create_directories reports an existing non-folder as "File exists": say what it is.
        std::error_code sec;
        if (fs::exists(path, sec) && !fs::is_directory(path, sec)) {
            return fail("cannot create folder " + path.string() + ": a file of that name exists");
        }
        return fail("cannot create folder " + path.string() + ": " + ec.message());
    }
    if (!fs::is_directory(path, ec)) {
        return fail("cannot create folder " + path.string() + ": a file of that name exists");
    }
    return Unit{};
}

Result<std::optional<std::string>, std::string> read_file_if_exists(const fs::path& path, std::size_t max_bytes) {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer forever.
    Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (fd.fd < 0) {
        // ENOTDIR: a folder on the way is a file, so this file does not exist either.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
        return fail(describe("cannot read", path, errno));
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return fail(describe("cannot read", path, errno));
    if (S_ISDIR(st.st_mode)) return fail(describe("cannot read", path, EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("cannot read " + path.string() + ": not a regular file");
    const auto too_large = [&] {
        return fail("cannot read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
    };
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        // A file still growing is read to the cap and one byte more, never further.
        const std::size_t want = std::min(sizeof buf, max_bytes - out.size() + 1);
        ssize_t n = ::read(fd.fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(describe("cannot read", path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) return too_large();
    }
    return std::optional<std::string>(std::move(out));
}

Result<std::string, std::string> read_file(const fs::path& path, std::size_t max_bytes) {
    auto r = read_file_if_exists(path, max_bytes);
    if (!r.ok()) return fail(std::move(r).error());
    if (!r.value()) return fail(describe("cannot read", path, ENOENT));
    return std::move(*r.value());
}

bool is_atomic_temp_name(std::string_view name) {
    static constexpr std::string_view kMark = ".tmp-";
    constexpr std::size_t kSuffix = 6;  // mkostemp's XXXXXX
    if (name.size() < 1 + 1 + kMark.size() + kSuffix || name.front() != '.') return false;
    const std::size_t mark = name.size() - kSuffix - kMark.size();
    if (name.substr(mark, kMark.size()) != kMark) return false;
    for (char c : name.substr(name.size() - kSuffix)) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return mark > 1;
}

std::vector<fs::path> remove_stale_temp_files(const fs::path& dir) {
    std::vector<fs::path> removed;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code sec;
        if (!is_atomic_temp_name(p.filename().string()) || !it->is_regular_file(sec) || sec) continue;
        if (fs::remove(p, sec) && !sec) removed.push_back(p);
    }
    return removed;
}

}  // namespace tavrel::utils
