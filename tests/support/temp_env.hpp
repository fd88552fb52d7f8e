/*
 * Both fixtures tie a change to the process's surroundings to an object's lifetime: the
 * constructor makes the change and the destructor undoes it, so neither can be copied.
 */
#pragma once
// Test fixtures every layer needs: a temp folder removed afterwards, and an environment variable
// set (or unset) for one scope.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavrel::testing {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tavrel-test") {
        // mkdtemp replaces the six X's in this buffer, so afterwards it holds the real path.
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied, because the pointer from getenv may not survive the setenv below.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Just the pointer is kept, so the name must outlive this object, as a literal does.
    const char* name_;
    // Empty means the variable was not set, which is restored differently from a variable set to
    // "".
    std::optional<std::string> old_;
};

}  // namespace tavrel::testing
