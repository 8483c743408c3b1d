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
#include <utility>
#include <vector>

#include "quillon/error.hpp"

struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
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

    static voxtera::expected<Value, Error> tensor(std::span<float> data, std::span<const std::int64_t> shape);
    static voxtera::expected<Value, Error> tensor(std::span<std::int32_t> data, std::span<const std::int64_t> shape);
    static voxtera::expected<Value, Error> tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape);

    struct TensorInfo {
        std::int32_t element_type = 0;  // ONNX element type number (1 float, 6 int32, 7 int64, ...)
        std::vector<std::int64_t> shape;
        std::size_t element_count = 0;
        const void* data = nullptr;
    };
    // Type, shape and data of a tensor value (Error::OnnxRuntime when it is not a tensor).
    voxtera::expected<TensorInfo, Error> tensor_info() const;

    OrtValue* handle() const { return handle_; }

private:
    OrtValue* handle_ = nullptr;
};

// Human name of an ONNX element type number ("float", "int64", ...).
std::string element_type_name(std::int32_t type);

// Settings of individual runs, made once and passed to every run they apply to.
class RunOptions {
public:
    RunOptions() = default;
    ~RunOptions();
    RunOptions(RunOptions&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    RunOptions& operator=(RunOptions&& other) noexcept;
    RunOptions(const RunOptions&) = delete;
    RunOptions& operator=(const RunOptions&) = delete;

    // Run options holding one configuration entry each, e.g.
    // "memory.enable_memory_arena_shrinkage" = "cpu:0". Error::OnnxRuntime on failure.
    static voxtera::expected<RunOptions, Error> with_entries(
        std::span<const std::pair<const char*, const char*>> entries);

    const OrtRunOptions* handle() const { return handle_; }

private:
    explicit RunOptions(OrtRunOptions* handle) : handle_(handle) {}
    OrtRunOptions* handle_ = nullptr;
};

// An inference session over one model file.
class Session {
public:
    Session() = default;
    explicit Session(OrtSession* handle) : handle_(handle) {}
    ~Session();
    Session(Session&& other) noexcept : handle_(other.handle_), backing_(std::move(other.backing_)) {
        other.handle_ = nullptr;
    }
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A synchronous run with named inputs; the outputs are returned in the order of
    // `output_names`. A missing output name is an Error::OnnxRuntime. `options` may be null.
    voxtera::expected<std::vector<Value>, Error> run(std::span<const char* const> input_names,
                                                     std::span<const Value* const> inputs,
                                                     std::span<const char* const> output_names,
                                                     const RunOptions* options = nullptr);

    bool valid() const { return handle_ != nullptr; }
    // True when the session runs from an optimised form held in memory (see ModelConfig).
    bool from_optimized() const { return backing_ != nullptr; }

private:
    friend struct ModelConfig;
    void reset() noexcept;

    OrtSession* handle_ = nullptr;
    // What the session reads its graph and weights from in place, released after it.
    std::shared_ptr<const void> backing_;
};

// The session options while a session is being built.
class SessionBuilder {
public:
    explicit SessionBuilder(OrtSessionOptions* options) : options_(options) {}

    // Execution-provider device selection policy (0 to 6; other values are refused here,
    // because the library accepts them and then crashes when the session is created).
    voxtera::expected<void, Error> set_device_policy(std::int32_t policy);
    voxtera::expected<void, Error> set_optimization_level(std::int32_t level);
    voxtera::expected<void, Error> set_intra_op_threads(std::size_t threads);
    voxtera::expected<void, Error> set_inter_op_threads(std::size_t threads);
    // A session configuration entry, e.g. "session.intra_op.allow_spinning" = "0".
    voxtera::expected<void, Error> add_config_entry(const std::string& key, const std::string& value);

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
    // Keep an optimised form of the model (see optimized_model.hpp) and open later sessions
    // from it, with or without prepacking.
    bool optimized_copy = true;
    bool prepack_weights_when_optimized = false;
    // Make the optimised copy from the model with its pointwise integer convolutions written
    // as integer matrix products (see graph_rewrite.hpp): the same results, faster kernels.
    bool rewrite_graph = true;
};

// The ONNX Runtime settings of one engine.
struct ModelConfig {
    std::size_t intra_op_threads = 4;
    std::size_t inter_op_threads = 1;
    // Called with the builder after the thread settings, before the session is created.
    std::shared_ptr<std::function<voxtera::expected<void, Error>(SessionBuilder&)>> builder_hook;
    // The decoder-joint prepacks its weights: it runs once per decoding step and is several
    // times slower without it. The encoder does not: prepacking would more than double its
    // load (the first dictation waits for it) for about a tenth on short runs. From its
    // optimised copy the packed weights are heap beside the mapped originals, and runs still
    // read about 330 MB of those: with the full-size model the engine held 980 MB after one
    // dictation against 730 MB unpacked, and loaded at three times the time. The
    // decoder-joint is small enough to prepack from its copy too: unpacked, its decoding loop
    // was 1.6-3.3 times slower.
    SessionTuning encoder{.prepack_weights = false, .optimized_copy = true, .prepack_weights_when_optimized = false};
    SessionTuning decoder_joint{
        .prepack_weights = true, .optimized_copy = true, .prepack_weights_when_optimized = true};
    // Make the optimised copies in a short-lived process of their own (see optimized_model.hpp),
    // so that the memory their making takes is never the engine's.
    bool make_copies_apart = true;
    // Hand the heap freed while the sessions were built back to the system once both exist
    // (the unpacked originals of prepacked weights stay with the C library otherwise).
    bool trim_after_load = true;
    // The encoder's memory arena keeps the peak of its largest run (a 120 s utterance leaves
    // about a gigabyte behind). After a run over at least this many feature frames (10 ms
    // each), `ParakeetTDTModel::release_run_memory` gives the unused part back; its owner calls
    // it once the engine has been idle for a while. Not at the end of the run itself: the next
    // long run would grow the arena again, about a fifth of its time, and a user dictating in
    // a row would pay that every time. Short dictations keep their arena: 30 s and longer are
    // given back. 0: after any run; SIZE_MAX: never.
    std::size_t shrink_arena_after_frames = 3000;
    // After the arena gave its memory back, hand it to the system (the C library keeps freed
    // heap otherwise).
    bool trim_after_shrink = true;

    // Builds a session for the model file: device policy 5, optimisation level 3, the thread
    // counts, idle thread pools that sleep instead of spinning, the tuning, then the hook.
    voxtera::expected<Session, Error> build_session(const std::filesystem::path& model_path,
                                                    const SessionTuning& tuning = {}) const;

    // Opens the model file with the settings above plus the saving of its optimised form, in
    // ONNX Runtime's own format, to `out_path`; the session is closed again.
    voxtera::expected<void, Error> save_optimized(const std::filesystem::path& model_path, const SessionTuning& tuning,
                                                  const std::filesystem::path& out_path) const;
    // A session over an optimised form in memory: `bytes` are read in place for the session's
    // whole life, and `owner` (which keeps them valid) is released after the session.
    voxtera::expected<Session, Error> build_session_from_optimized(std::shared_ptr<const void> owner,
                                                                   std::span<const std::byte> bytes,
                                                                   const SessionTuning& tuning) const;
    // The settings that shape an optimised form, as one line of text.
    std::string options_record(const SessionTuning& tuning) const;
};

// The path the ONNX Runtime library is loaded from first.
std::string onnxruntime_library_path();

}  // namespace quillon::execution
