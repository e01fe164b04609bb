// A value-or-error type shaped like std::expected. libstdc++ 12 hides
// std::expected from clang (which builds the fuzz targets), so the core uses
// this one everywhere instead. The error is the core's Error (error.hpp)
// unless another is named.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane {

class Error;

// Tags a value as the error, so Result takes the error side even when T and E are the same type.
template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // Implicit, so a function returning Result can return a plain T or an unexpected(...)
    // directly.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Builds E from the wrapped error, so any error E can be constructed from is accepted.
    template <class G>
    Result(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Value access goes through std::get and throws std::bad_variant_access when the result holds
    // an error, so check has_value first.
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }

    // Likewise throws when a value is held.
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // Default construction means success: the optional stays empty.
    Result() = default;
    template <class G>
    Result(Unexpected<G> u) : e_(E(std::move(u.error))) {}

    bool has_value() const noexcept { return !e_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }

    // Only valid when has_value() is false, since nothing checks the optional here.
    E& error() & { return *e_; }
    const E& error() const& { return *e_; }
    E&& error() && { return std::move(*e_); }

private:
    std::optional<E> e_;
};

}  // namespace quorvane
