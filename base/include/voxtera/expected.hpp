/*
 * Carries either a result or an error through a return value, with the state readable before
 * either is touched. The general template keeps both in one variant, told apart by slot number,
 * while the void specialization keeps just an optional error whose absence means success. A
 * failing function returns the small wrapper type, and the converting constructors unwrap its
 * error into the failure state. Callers test the state first, since `value()` and `error()` end
 * the process when asked for the side that is not there.
 */
#pragma once
// A value or an error: how operations report failure across module boundaries instead of
// exceptions. Shaped after std::expected (C++23), so moving to it is a rename.
//
//     voxtera::expected<Entry, std::string> load() {
//         if (broken) return voxtera::unexpected(std::string("failed to open ..."));
//         return entry;
//     }
//
//     voxtera::expected<void, Error> save() {   // success carries no value: `return {};`
//         if (broken) return voxtera::unexpected(Error::Io("..."));
//         return {};
//     }
//
//     if (auto entry = load(); !entry) log(entry.error());   // true on success
//
// A failure is built only with `unexpected(e)`; the error type alone never converts. Reading
// the value of a failure (or the error of a success) is a programming fault and aborts.

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace voxtera {

// The failure side of an expected.
template <class E>
class unexpected {
public:
    // The first condition keeps this forwarding constructor from capturing another `unexpected` of
    // the same type, so copies and moves still reach the implicit constructors.
    template <class G = E>
    requires(!std::is_same_v<std::remove_cvref_t<G>, unexpected> &&
             std::is_constructible_v<E, G>) constexpr explicit unexpected(G&& error)
        : error_(std::forward<G>(error)) {}

    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

    template <class G>
    friend constexpr bool operator==(const unexpected& x, const unexpected<G>& y) {
        return x.error() == y.error();
    }

private:
    E error_;
};

// The constructor's G does not let the compiler work out E, so this guide does. It takes its
// argument by value, so a string literal gives `unexpected<const char*>`, which still converts
// into an `expected<T, std::string>`.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class [[nodiscard]] expected {
public:
    using value_type = T;
    using error_type = E;

    constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    // Lets `return entry;` convert straight to success. Building by slot number rather than by
    // type keeps this unambiguous when T and E are the same, as in `expected<std::string,
    // std::string>`.
    template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
             std::is_constructible_v<T, U>) constexpr expected(U&& value)
        : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    requires std::is_constructible_v<E, const G&>
    constexpr expected(const unexpected<G>& failure) : v_(std::in_place_index<1>, failure.error()) {}
    // Moves the error out of a temporary wrapper, so a move-only E can be returned too.
    template <class G>
    requires std::is_constructible_v<E, G>
    constexpr expected(unexpected<G>&& failure) : v_(std::in_place_index<1>, std::move(failure).error()) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr T& value() & { return *get_if_or_abort<0>(); }
    constexpr const T& value() const& { return *get_if_or_abort<0>(); }
    // The result refers into this object: from a temporary, store it by value, because a reference
    // would outlive what it points to.
    constexpr T&& value() && { return std::move(*get_if_or_abort<0>()); }
    constexpr T& operator*() & { return value(); }
    constexpr const T& operator*() const& { return value(); }
    constexpr T&& operator*() && { return std::move(*this).value(); }
    constexpr T* operator->() { return &value(); }
    constexpr const T* operator->() const { return &value(); }

    constexpr E& error() & { return *get_if_or_abort<1>(); }
    constexpr const E& error() const& { return *get_if_or_abort<1>(); }
    constexpr E&& error() && { return std::move(*get_if_or_abort<1>()); }

    // Copies the held value, so T must be copyable here; the overload below moves it out instead.
    // The fallback argument is evaluated by the caller even when it goes unused.
    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    constexpr T value_or(U&& fallback) && {
        return has_value() ? std::move(*this).value() : static_cast<T>(std::forward<U>(fallback));
    }

    template <class T2, class E2>
    requires(!std::is_void_v<T2>) friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
        // Differing states are settled first, so the next line reads only the side that both
        // operands hold and cannot abort.
        if (x.has_value() != y.has_value()) return false;
        return x.has_value() ? *x == *y : x.error() == y.error();
    }
    template <class T2>
    friend constexpr bool operator==(const expected& x, const T2& value) {
        return x.has_value() && *x == value;
    }
    template <class E2>
    friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
        return !x.has_value() && x.error() == e.error();
    }

private:
    template <std::size_t I>
    constexpr auto* get_if_or_abort() {
        // `std::get_if` gives null for the wrong slot where `std::get` would throw, which lets the
        // mismatch end in an abort.
        auto* p = std::get_if<I>(&v_);
        if (!p) std::abort();
        return p;
    }
    template <std::size_t I>
    constexpr const auto* get_if_or_abort() const {
        const auto* p = std::get_if<I>(&v_);
        if (!p) std::abort();
        return p;
    }

    // The order matters: slot 0 is success and slot 1 failure, and the constructors, `has_value`
    // and the accessors all use those numbers.
    std::variant<T, E> v_;
};

// Success without a value (`return {};`), or an error.
template <class E>
class [[nodiscard]] expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr expected() noexcept = default;
    template <class G>
    requires std::is_constructible_v<E, const G&>
    constexpr expected(const unexpected<G>& failure) : error_(std::in_place, failure.error()) {}
    template <class G>
    requires std::is_constructible_v<E, G>
    constexpr expected(unexpected<G>&& failure) : error_(std::in_place, std::move(failure).error()) {}

    constexpr bool has_value() const noexcept { return !error_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr void value() const {
        if (!has_value()) std::abort();
    }
    constexpr void operator*() const noexcept {}

    constexpr E& error() & { return *checked_error(); }
    constexpr const E& error() const& { return *checked_error(); }
    constexpr E&& error() && { return std::move(*checked_error()); }

    friend constexpr bool operator==(const expected& x, const expected& y) {
        if (x.error_.has_value() != y.error_.has_value()) return false;
        // Both sides are in the same state by now: two successes are equal, and otherwise both
        // errors exist and can be dereferenced.
        return !x.error_ || *x.error_ == *y.error_;
    }
    template <class E2>
    friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
        return x.error_ && *x.error_ == e.error();
    }

private:
    // Checks before the callers apply `*`, which is undefined on an empty optional.
    constexpr std::optional<E>& checked_error() {
        if (!error_) std::abort();
        return error_;
    }
    constexpr const std::optional<E>& checked_error() const {
        if (!error_) std::abort();
        return error_;
    }

    std::optional<E> error_;
};

}  // namespace voxtera
