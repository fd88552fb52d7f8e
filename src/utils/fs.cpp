#include "utils/fs.hpp"

#include <cerrno>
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

}  // namespace

Status<std::string> write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    if (path.empty() || !path.has_filename()) {
        return fail(std::string("cannot write file: path \"") + path.string() + "\" names no file");
    }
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

Result<std::optional<std::string>, std::string> read_file_if_exists(const fs::path& path) {
    Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(describe("cannot read", path, errno));
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return fail(describe("cannot read", path, errno));
    if (S_ISDIR(st.st_mode)) return fail(describe("cannot read", path, EISDIR));
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(describe("cannot read", path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(out));
}

Result<std::string, std::string> read_file(const fs::path& path) {
    auto r = read_file_if_exists(path);
    if (!r.ok()) return fail(std::move(r).error());
    if (!r.value()) return fail(describe("cannot read", path, ENOENT));
    return std::move(*r.value());
}

}  // namespace tavrel::utils
