#pragma once
// ONNX Runtime sessions: session settings, inference sessions and tensors.
//
// The ONNX Runtime library is loaded at run time (dlopen). Its location is compiled in from the
// CMake cache variable QUILLON_ONNXRUNTIME_LIBRARY (by default
// <source>/third_party/onnxruntime/libonnxruntime.so.1, placed by
// scripts/setup.d/onnxruntime.sh); when no file is there, the dynamic loader's own search for
// "libonnxruntime.so.1" is tried. A missing library, or one older than C API version 28, is
// reported as Error::OnnxRuntime when the first session is built.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quillon/error.hpp"

struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;

namespace quillon::execution {

// Tensor element types the engine reads and writes.
enum class ElementType : std::int32_t { Float = 1, Int32 = 6, Int64 = 7 };

// One ONNX Runtime value. Owns its handle; a tensor made over a caller's buffer does not own
// the buffer, which must outlive the value and every run using it.
class Value {
public:
    Value() = default;
    explicit Value(OrtValue* handle) : handle_(handle) {}
    ~Value();
    Value(Value&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Value& operator=(Value&& other) noexcept;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;

    static Result<Value> tensor(std::span<float> data, std::span<const std::int64_t> shape);
    static Result<Value> tensor(std::span<std::int32_t> data, std::span<const std::int64_t> shape);
    static Result<Value> tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape);

    struct TensorInfo {
        std::int32_t element_type = 0;  // ONNX element type number (1 float, 6 int32, 7 int64, ...)
        std::vector<std::int64_t> shape;
        std::size_t element_count = 0;
        const void* data = nullptr;
    };
    // Type, shape and data of a tensor value (Error::OnnxRuntime when it is not a tensor).
    Result<TensorInfo> tensor_info() const;

    OrtValue* handle() const { return handle_; }

private:
    OrtValue* handle_ = nullptr;
};

// Human name of an ONNX element type number ("float", "int64", ...).
std::string element_type_name(std::int32_t type);

// An inference session over one model file.
class Session {
public:
    Session() = default;
    explicit Session(OrtSession* handle) : handle_(handle) {}
    ~Session();
    Session(Session&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A synchronous run with named inputs; the outputs are returned in the order of
    // `output_names`. A missing output name is an Error::OnnxRuntime.
    Result<std::vector<Value>> run(std::span<const char* const> input_names,
                                   std::span<const Value* const> inputs,
                                   std::span<const char* const> output_names);

    bool valid() const { return handle_ != nullptr; }

private:
    OrtSession* handle_ = nullptr;
};

// The session options while a session is being built.
class SessionBuilder {
public:
    explicit SessionBuilder(OrtSessionOptions* options) : options_(options) {}

    // Execution-provider device selection policy (0 to 6; other values are refused here,
    // because the library accepts them and then crashes when the session is created).
    Result<void> set_device_policy(std::int32_t policy);
    Result<void> set_optimization_level(std::int32_t level);
    Result<void> set_intra_op_threads(std::size_t threads);
    Result<void> set_inter_op_threads(std::size_t threads);
    // A session configuration entry, e.g. "session.intra_op.allow_spinning" = "0".
    Result<void> add_config_entry(const std::string& key, const std::string& value);

    OrtSessionOptions* handle() const { return options_; }

private:
    OrtSessionOptions* options_;
};

// What one session of an engine does differently from the others.
struct SessionTuning {
    // Weight prepacking: constant weights are repacked at load time into the layout of the
    // matrix kernels. It keeps both copies in memory and takes most of the load time; only
    // models whose runs are many and small (the decoder-joint) gain speed from it.
    bool prepack_weights = true;
};

// The ONNX Runtime settings of one engine.
struct ModelConfig {
    std::size_t intra_op_threads = 4;
    std::size_t inter_op_threads = 1;
    // Called with the builder after the thread settings, before the session is created.
    std::shared_ptr<std::function<Result<void>(SessionBuilder&)>> builder_hook;
    // The encoder runs once per utterance on large matrices, at the same speed with or without
    // prepacked weights, which would double its memory; the decoder-joint runs once per
    // decoding step, on one frame, and is several times slower without them.
    SessionTuning encoder{.prepack_weights = false};
    SessionTuning decoder_joint{.prepack_weights = true};

    // Builds a session for the model file: device policy 5, optimisation level 3, the thread
    // counts, idle thread pools that sleep instead of spinning, the tuning, then the hook.
    Result<Session> build_session(const std::filesystem::path& model_path, const SessionTuning& tuning = {}) const;
};

// The path the ONNX Runtime library is loaded from first.
std::string onnxruntime_library_path();

}  // namespace quillon::execution
