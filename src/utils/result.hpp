/*
 * Functions return a plain value or fail(error), and either one converts to Result, which keeps it
 * in slot 0 or 1 of a variant; ok() reads that slot and has to be asked before an accessor is
 * used.
 */
#pragma once
// A value or an error, in the manner of std::expected (C++23), for a C++20 code base.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tavrel {

template <class E>
struct Unexpected {
    E error;
};

// Decay gives a type that can be stored: fail("x") holds a const char*, which Result then converts
// to its E.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    // Choosing the slot by index keeps the two sides apart even when T and E are the same type.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class U>
    Result(Unexpected<U> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        // With NDEBUG the assert is gone, and std::get throws std::bad_variant_access instead.
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & {
        assert(!ok());
        return std::get<1>(v_);
    }
    const E& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

    T value_or(T other) const& { return ok() ? std::get<0>(v_) : std::move(other); }

private:
    std::variant<T, E> v_;
};

// Success with no value.
struct Unit {
    bool operator==(const Unit&) const = default;
};

template <class E>
using Status = Result<Unit, E>;

}  // namespace tavrel
