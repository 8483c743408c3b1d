#pragma once
// A value or one error text: how operations report failure across module boundaries.

#include <optional>
#include <string>
#include <utility>

namespace voxtera {

template <typename T>
class Result {
public:
    static Result ok(T value) { return Result(std::move(value), {}); }
    static Result fail(std::string error) { return Result(std::nullopt, std::move(error)); }

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return has_value(); }

    // Only valid when has_value().
    const T& value() const& { return *value_; }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }
    const T& operator*() const& { return *value_; }
    const T* operator->() const { return &*value_; }

    // The error text; empty when has_value().
    const std::string& error() const { return error_; }

private:
    Result(std::optional<T> value, std::string error) : value_(std::move(value)), error_(std::move(error)) {}
    std::optional<T> value_;
    std::string error_;
};

// Success without a value, or one error text.
template <>
class Result<void> {
public:
    static Result ok() { return Result({}); }
    static Result fail(std::string error) { return Result(std::move(error), true); }

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    const std::string& error() const { return error_; }

private:
    explicit Result(std::string error, bool failed = false) : error_(std::move(error)), failed_(failed) {}
    std::string error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace voxtera
