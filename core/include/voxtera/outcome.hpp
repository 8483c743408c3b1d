#pragma once
// A value or an error: how operations report failure across module boundaries (error texts,
// error kinds) rather than with exceptions.
//
//     voxtera::Outcome<Entry> load() {
//         if (broken) return voxtera::fail("failed to open ...");
//         return entry;
//     }
//
//     voxtera::Status save() {          // success carries no value
//         if (broken) return voxtera::fail("failed to write ...");
//         return {};
//     }

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace voxtera {

// The failure side of an Outcome, made with `fail(error)`.
template <typename E>
struct Failure {
    E error;
};

template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

template <typename T, typename E = std::string>
class Outcome {
public:
    Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <typename G>
    Outcome(Failure<G> failure) : v_(std::in_place_index<1>, E(std::move(failure.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The value; only when ok().
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // The error; only when !ok().
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Success without a value (default-constructed, `return {};`), or an error.
template <typename E>
class Outcome<void, E> {
public:
    Outcome() = default;
    template <typename G>
    Outcome(Failure<G> failure) : error_(E(std::move(failure.error))) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    // The error; only when !ok().
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

private:
    std::optional<E> error_;
};

// Nothing on success, or an error text.
using Status = Outcome<void>;

}  // namespace voxtera
