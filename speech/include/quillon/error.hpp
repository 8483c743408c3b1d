#pragma once
// The speech engine's error type and the result type every engine operation returns.

#include <string>
#include <utility>
#include <variant>

namespace quillon {

// One failure of the engine: a kind and the carried text. `display()` gives the text shown to
// callers ("Config error: ..."); callers classify failures by the words of that text.
class Error {
public:
    enum class Kind { Io, OnnxRuntime, Audio, Model, Tokenizer, Config };

    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static Error Io(std::string m) { return {Kind::Io, std::move(m)}; }
    static Error OnnxRuntime(std::string m) { return {Kind::OnnxRuntime, std::move(m)}; }
    static Error Audio(std::string m) { return {Kind::Audio, std::move(m)}; }
    static Error Model(std::string m) { return {Kind::Model, std::move(m)}; }
    static Error Tokenizer(std::string m) { return {Kind::Tokenizer, std::move(m)}; }
    static Error Config(std::string m) { return {Kind::Config, std::move(m)}; }

    Kind kind() const { return kind_; }
    // The carried text, without the kind's prefix.
    const std::string& message() const { return message_; }
    // "IO error: {}", "ONNX Runtime error: {}", "Audio processing error: {}",
    // "Model error: {}", "Tokenizer error: {}" or "Config error: {}".
    std::string display() const;

private:
    Kind kind_;
    std::string message_;
};

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<std::monostate, Error> v_;
};

}  // namespace quillon
