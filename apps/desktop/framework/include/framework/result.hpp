// Results carrying either a value or a plain error text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace voxtera::framework {

struct Error {
    std::string text;
};

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error e) : v_(std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const { return std::get<1>(v_).text; }

private:
    std::variant<T, Error> v_;
};

// Nothing on success, an error text otherwise.
using Status = std::optional<std::string>;
inline const Status ok_status{};

}  // namespace voxtera::framework
