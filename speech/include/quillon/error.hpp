#pragma once
// The speech engine's error type. Every engine operation returns a voxtera::expected<T, Error>.

#include <string>
#include <utility>

#include "voxtera/expected.hpp"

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

}  // namespace quillon
