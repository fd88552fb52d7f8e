#pragma once
// A value behind a reader-writer lock. Access goes through short callbacks or copies, so a lock
// can never be kept across a request, a wait or a child process by accident.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tavrel::utils {

template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // A copy taken under the shared lock.
    T get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }
    template <class F>
    auto read(F&& f) const -> decltype(f(std::declval<const T&>())) {
        std::shared_lock lock(mutex_);
        return f(static_cast<const T&>(value_));
    }
    template <class F>
    auto write(F&& f) -> decltype(f(std::declval<T&>())) {
        std::unique_lock lock(mutex_);
        return f(value_);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

}  // namespace tavrel::utils
