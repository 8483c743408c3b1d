/*
 * Loads ONNX Runtime with dlopen at first use and wraps the parts of its C API needed to open
 * models and run them. The function table, the environment and the CPU memory description are each
 * made once under a lock and then shared by the whole process. Opening a model fetches the table,
 * then the environment, then the options from make_options, and only then creates a session. A
 * session is fed with borrowed Values and hands back owned ones. Runtime failures arrive as
 * OrtStatus pointers, which check() frees and turns into an Error.
 */
#include "quillon/execution.hpp"

#include <dlfcn.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "onnxruntime_api.hpp"
#include "quillon/graph_rewrite.hpp"

#ifndef QUILLON_ONNXRUNTIME_LIBRARY
// dlopen looks up a name without a slash in the system's library paths; a build can define the
// macro to give another name or a full path.
#define QUILLON_ONNXRUNTIME_LIBRARY "libonnxruntime.so.1"
#endif

namespace quillon::ort {

namespace {

using AnyFn = void (*)();
// Mirrors the layout of OrtApiBase in the runtime's C header, so the order of the two pointers
// must stay as it is. The table GetApi returns is read here as an array of plain function
// pointers.
struct ApiBase {
    const AnyFn* (*GetApi)(std::uint32_t version) noexcept;
    const char* (*GetVersionString)() noexcept;
};

// Copies one table entry into a field, cast to the field's own type. A slot number that does not
// belong to the field compiles all the same and would call a different function.
template <class F>
void take(F& field, const AnyFn* table, std::size_t slot) {
    field = reinterpret_cast<F>(table[slot]);
}

// A function-local static is built at first use, so the lock is ready even if api() is called
// while other static objects are being initialised. It guards the function table and
// loaded_version().
std::mutex& load_mutex() {
    static std::mutex m;
    return m;
}

// Written by api() and read by version(), both while holding load_mutex().
std::string& loaded_version() {
    static std::string v;
    return v;
}

}  // namespace

// Fills the table once and hands out its address. The table is static and does not change after
// that, so callers may keep the pointer and use it without the lock. A failure leaves loaded
// false, and the next call goes through the whole search again.
voxtera::expected<const Api*, Error> api() {
    static Api table_api{};
    static bool loaded = false;
    std::lock_guard lock(load_mutex());
    if (loaded) return &table_api;

    const std::string primary = QUILLON_ONNXRUNTIME_LIBRARY;
    std::string used = primary;
    // RTLD_NOW makes unresolved symbols fail here instead of at some later call, and RTLD_LOCAL
    // keeps the library's symbols from being used to resolve those of libraries loaded afterwards.
    void* lib = ::dlopen(primary.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::string first_error;
    if (lib == nullptr) {
        const char* e = ::dlerror();  // reading it clears it
        first_error = e ? e : "unknown error";
    }
    // A second try for builds that configured another name. When both names are the same the retry
    // is skipped, the dlerror() below returns null, and the message holds only the first error.
    if (lib == nullptr && primary != "libonnxruntime.so.1") {
        used = "libonnxruntime.so.1";
        lib = ::dlopen(used.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (lib == nullptr) {
        const char* e = ::dlerror();
        return voxtera::unexpected(Error::OnnxRuntime(
            fmt::format("cannot load the ONNX Runtime library ({}){}{}", first_error, e ? "; " : "", e ? e : "")));
    }
    // The whole API is reached through this one exported function, so a library without it is of
    // no use and is closed again.
    auto get_base = reinterpret_cast<const ApiBase* (*)()>(::dlsym(lib, "OrtGetApiBase"));
    if (get_base == nullptr) {
        ::dlclose(lib);
        return voxtera::unexpected(
            Error::OnnxRuntime(fmt::format("{} is not an ONNX Runtime library: OrtGetApiBase is missing", used)));
    }
    const ApiBase* base = get_base();
    // GetApi returns null when the library does not know the requested API version. A null base
    // ends in the same branch, with the version given as "unknown".
    const AnyFn* table = base ? base->GetApi(kApiVersion) : nullptr;
    if (table == nullptr) {
        const char* version = base && base->GetVersionString ? base->GetVersionString() : "unknown";
        // Copied before dlclose, because the version text lives in the library and goes away with
        // it.
        std::string v = version ? version : "unknown";
        ::dlclose(lib);
        return voxtera::unexpected(
            Error::OnnxRuntime(fmt::format("the ONNX Runtime library {} (version {}) does not provide C API version "
                                           "{}; release 1.28 or newer is needed",
                                           used, v, kApiVersion)));
    }
    {
        // base cannot be null here, or table would have been null above.
        const char* v = base->GetVersionString ? base->GetVersionString() : nullptr;
        loaded_version() = v ? v : "unknown";
    }
    Api& a = table_api;
    // The slots are the zero-based positions of these functions in the OrtApi struct, which newer
    // releases extend only at its end. The numbers must follow that struct; the order of these
    // lines does not matter.
    take(a.GetErrorMessage, table, 2);
    take(a.CreateEnv, table, 3);
    take(a.DisableTelemetryEvents, table, 6);
    take(a.CreateSession, table, 7);
    take(a.CreateSessionFromArray, table, 8);
    take(a.Run, table, 9);
    take(a.CreateSessionOptions, table, 10);
    take(a.SetOptimizedModelFilePath, table, 11);
    take(a.SetSessionGraphOptimizationLevel, table, 23);
    take(a.SetIntraOpNumThreads, table, 24);
    take(a.SetInterOpNumThreads, table, 25);
    take(a.CreateRunOptions, table, 39);
    take(a.CreateTensorWithDataAsOrtValue, table, 49);
    take(a.IsTensor, table, 50);
    take(a.GetTensorMutableData, table, 51);
    take(a.GetTensorElementType, table, 60);
    take(a.GetDimensionsCount, table, 61);
    take(a.GetDimensions, table, 62);
    take(a.GetTensorTypeAndShape, table, 65);
    take(a.CreateCpuMemoryInfo, table, 69);
    take(a.ReleaseStatus, table, 93);
    take(a.ReleaseSession, table, 95);
    take(a.ReleaseRunOptions, table, 97);
    take(a.ReleaseValue, table, 96);
    take(a.ReleaseTensorTypeAndShapeInfo, table, 99);
    take(a.ReleaseSessionOptions, table, 100);
    take(a.AddSessionConfigEntry, table, 130);
    take(a.AddRunConfigEntry, table, 165);
    take(a.SessionOptionsSetEpSelectionPolicy, table, 305);
    loaded = true;  // the library stays loaded for the life of the process
    return &table_api;
}

voxtera::expected<std::string, Error> version() {
    auto a = api();
    if (!a) return voxtera::unexpected(a.error());
    // api() has to return before this lock is taken: it locks the same non-recursive mutex, so
    // calling it from here on would deadlock.
    std::lock_guard lock(load_mutex());
    return loaded_version();
}

// Takes over the status and frees it, so the pointer is dead after the call. The text is copied
// first because it belongs to the status.
std::string take_message(const Api& a, OrtStatus* status) {
    if (status == nullptr) return {};
    const char* m = a.GetErrorMessage(status);
    std::string out = m ? m : "unknown error";
    a.ReleaseStatus(status);
    return out;
}

// In this API a null status means success. Any other status is consumed here, so callers must not
// read or release it again.
voxtera::expected<void, Error> check(const Api& a, OrtStatus* status) {
    if (status == nullptr) return {};
    return voxtera::unexpected(Error::OnnxRuntime(take_message(a, status)));
}

// Sessions need the environment as long as they live, so it is created once and kept until the
// process ends. It has a mutex of its own; api() has already let go of load_mutex() by then, so
// the two locks are not held together.
voxtera::expected<OrtEnv*, Error> environment() {
    auto a = api();
    if (!a) return voxtera::unexpected(a.error());
    static std::mutex m;
    static OrtEnv* env = nullptr;
    std::lock_guard lock(m);
    if (env != nullptr) return env;
    OrtEnv* created = nullptr;
    if (auto r = check(*a.value(), a.value()->CreateEnv(kLogError, "quillon", &created)); !r)
        return voxtera::unexpected(r.error());
    // Telemetry is off in these builds anyway; a failure to say so again is not an error.
    take_message(*a.value(), a.value()->DisableTelemetryEvents(created));
    // Stored only after creation has succeeded, so a later call can try again after a failure.
    env = created;
    return env;
}

// Describes ordinary CPU memory for the tensors that make_tensor lays over caller buffers. One
// description serves all of them and is kept for the life of the process.
voxtera::expected<const OrtMemoryInfo*, Error> cpu_memory() {
    auto a = api();
    if (!a) return voxtera::unexpected(a.error());
    static std::mutex m;
    static OrtMemoryInfo* info = nullptr;
    std::lock_guard lock(m);
    if (info != nullptr) return static_cast<const OrtMemoryInfo*>(info);
    // Device allocator (0), default memory type (0).
    if (auto r = check(*a.value(), a.value()->CreateCpuMemoryInfo(0, 0, &info)); !r)
        return voxtera::unexpected(r.error());
    return static_cast<const OrtMemoryInfo*>(info);
}

}  // namespace quillon::ort

namespace quillon::execution {

// Gives the configured name, even when api() had to fall back to the plain system name.
std::string onnxruntime_library_path() { return QUILLON_ONNXRUNTIME_LIBRARY; }

// The numbers are those of ONNXTensorElementDataType. A type not listed still gets a printable
// name, for example "element type 16" for 16.
std::string element_type_name(std::int32_t type) {
    switch (type) {
        case 1: return "float";
        case 2: return "uint8";
        case 3: return "int8";
        case 4: return "uint16";
        case 5: return "int16";
        case 6: return "int32";
        case 7: return "int64";
        case 8: return "string";
        case 9: return "bool";
        case 10: return "float16";
        case 11: return "double";
        case 12: return "uint32";
        case 13: return "uint64";
        default: return fmt::format("element type {}", type);
    }
}

// ---------------------------------------------------------------------------------------------
// Values

Value::~Value() {
    // A null handle, as left behind by a move, has nothing to release.
    if (handle_ == nullptr) return;
    if (auto a = ort::api()) a.value()->ReleaseValue(handle_);
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // The old handle goes into a temporary whose destructor releases it at the end of this
        // block, when the new handle is already in place.
        Value dead(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

namespace {

// Wraps the caller's memory without copying it, so the buffer must stay in place for as long as
// the Value is used. bytes is the size of the whole buffer; the runtime refuses one that is too
// small for the shape and type.
voxtera::expected<Value, Error> make_tensor(void* data, std::size_t bytes, std::span<const std::int64_t> shape,
                                            std::int32_t type) {
    auto a = ort::api();
    if (!a) return voxtera::unexpected(a.error());
    auto mem = ort::cpu_memory();
    if (!mem) return voxtera::unexpected(mem.error());
    // An empty tensor still needs a non-null address.
    static std::int64_t empty_slot = 0;
    if (data == nullptr) data = &empty_slot;
    OrtValue* v = nullptr;
    if (auto r = ort::check(*a.value(), a.value()->CreateTensorWithDataAsOrtValue(
                                            mem.value(), data, bytes, shape.data(), shape.size(), type, &v));
        !r) {
        return voxtera::unexpected(r.error());
    }
    return Value(v);
}

}  // namespace

// The three overloads differ only in the element code. It has to match the span's element type,
// because the runtime reads the bytes as the code says.
voxtera::expected<Value, Error> Value::tensor(std::span<float> data, std::span<const std::int64_t> shape) {
    return make_tensor(data.data(), data.size_bytes(), shape, ort::kElementFloat);
}
voxtera::expected<Value, Error> Value::tensor(std::span<std::int32_t> data, std::span<const std::int64_t> shape) {
    return make_tensor(data.data(), data.size_bytes(), shape, ort::kElementInt32);
}
voxtera::expected<Value, Error> Value::tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape) {
    return make_tensor(data.data(), data.size_bytes(), shape, ort::kElementInt64);
}

// Collects type, shape, element count and address in one call. The data pointer refers to the
// tensor's own memory, so it must not be used after this Value is gone.
voxtera::expected<Value::TensorInfo, Error> Value::tensor_info() const {
    auto ar = ort::api();
    if (!ar) return voxtera::unexpected(ar.error());
    const ort::Api& a = *ar.value();
    if (handle_ == nullptr) return voxtera::unexpected(Error::OnnxRuntime("the value is missing"));
    int is_tensor = 0;
    if (auto r = ort::check(a, a.IsTensor(handle_, &is_tensor)); !r) return voxtera::unexpected(r.error());
    if (!is_tensor) return voxtera::unexpected(Error::OnnxRuntime("the value is not a tensor"));
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto r = ort::check(a, a.GetTensorTypeAndShape(handle_, &info)); !r) return voxtera::unexpected(r.error());
    // Frees the shape description on every return below, the failing ones included.
    struct Release {
        const ort::Api& a;
        OrtTensorTypeAndShapeInfo* i;
        ~Release() { a.ReleaseTensorTypeAndShapeInfo(i); }
    } release{a, info};
    TensorInfo out;
    if (auto r = ort::check(a, a.GetTensorElementType(info, &out.element_type)); !r)
        return voxtera::unexpected(r.error());
    std::size_t rank = 0;
    if (auto r = ort::check(a, a.GetDimensionsCount(info, &rank)); !r) return voxtera::unexpected(r.error());
    // The vector needs its final size before the call, since GetDimensions fills existing entries
    // in place.
    out.shape.resize(rank);
    if (auto r = ort::check(a, a.GetDimensions(info, out.shape.data(), rank)); !r)
        return voxtera::unexpected(r.error());
    // Starts at 1 so that a scalar, which has rank 0, counts as one element. A shape of {2, 3, 4}
    // gives 24, and a dimension of 0 gives 0.
    std::size_t count = 1;
    for (std::int64_t d : out.shape) {
        // Without this check a size of -1 would become a huge number in the cast below.
        if (d < 0) return voxtera::unexpected(Error::OnnxRuntime("the tensor has a dimension of unknown size"));
        count *= static_cast<std::size_t>(d);
    }
    out.element_count = count;
    void* data = nullptr;
    if (auto r = ort::check(a, a.GetTensorMutableData(handle_, &data)); !r) return voxtera::unexpected(r.error());
    out.data = data;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Sessions

void Session::reset() noexcept {
    // Clearing the handle makes a second reset() do nothing.
    if (handle_ != nullptr) {
        if (auto a = ort::api()) a.value()->ReleaseSession(handle_);
        handle_ = nullptr;
    }
    // Only after the session: it reads its graph and weights from these bytes.
    backing_.reset();
}

Session::~Session() { reset(); }

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        // The old session must be released before its backing bytes are replaced, and reset()
        // keeps that order. Moving the members over directly would lose the old handle and could
        // free bytes it still reads.
        reset();
        handle_ = std::exchange(other.handle_, nullptr);
        backing_ = std::move(other.backing_);
    }
    return *this;
}

RunOptions::~RunOptions() {
    if (handle_ == nullptr) return;
    if (auto a = ort::api()) a.value()->ReleaseRunOptions(handle_);
}

RunOptions& RunOptions::operator=(RunOptions&& other) noexcept {
    if (this != &other) {
        // The same hand-over as in Value: the temporary releases the old options when the block
        // ends.
        RunOptions dead(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

// Creates run options and applies the key and value pairs in the given order. An empty list leaves
// the runtime's defaults.
voxtera::expected<RunOptions, Error> RunOptions::with_entries(
    std::span<const std::pair<const char*, const char*>> entries) {
    auto ar = ort::api();
    if (!ar) return voxtera::unexpected(ar.error());
    const ort::Api& a = *ar.value();
    OrtRunOptions* handle = nullptr;
    if (auto r = ort::check(a, a.CreateRunOptions(&handle)); !r) return voxtera::unexpected(r.error());
    // Owns the handle from here on, so a rejected entry in the loop frees it on return.
    RunOptions options(handle);
    for (const auto& [key, value] : entries) {
        if (auto r = ort::check(a, a.AddRunConfigEntry(handle, key, value)); !r) return voxtera::unexpected(r.error());
    }
    return options;
}

// Names and inputs pair up by position, and the results come back in the order of output_names,
// owned by the caller. Inputs are only borrowed. Each input pointer must be non-null, because it
// is followed without a check.
voxtera::expected<std::vector<Value>, Error> Session::run(std::span<const char* const> input_names,
                                                          std::span<const Value* const> inputs,
                                                          std::span<const char* const> output_names,
                                                          const RunOptions* options) {
    auto ar = ort::api();
    if (!ar) return voxtera::unexpected(ar.error());
    if (handle_ == nullptr) return voxtera::unexpected(Error::OnnxRuntime("the session is not open"));
    if (input_names.size() != inputs.size())
        return voxtera::unexpected(Error::OnnxRuntime("input names and values differ in number"));
    std::vector<const OrtValue*> in(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) in[i] = inputs[i]->handle();
    // A null entry asks the runtime to allocate that output itself, so the caller need not know
    // the output shapes beforehand.
    std::vector<OrtValue*> out(output_names.size(), nullptr);
    const ort::Api& a = *ar.value();
    if (auto r = ort::check(a, a.Run(handle_, options ? options->handle() : nullptr, input_names.data(), in.data(),
                                     in.size(), output_names.data(), out.size(), out.data()));
        !r) {
        // Outputs allocated before the failure have no owner yet and would leak without this.
        for (OrtValue* v : out) a.ReleaseValue(v);
        return voxtera::unexpected(r.error());
    }
    std::vector<Value> values;
    // With the room reserved, wrapping the handles cannot run out of memory half way and leave
    // some without an owner.
    values.reserve(out.size());
    for (OrtValue* v : out) values.emplace_back(v);
    return values;
}

// The range is checked first, both limits included, so a bad number gets a message that names the
// limits and does not reach the runtime as an invalid enum value.
voxtera::expected<void, Error> SessionBuilder::set_device_policy(std::int32_t policy) {
    if (policy < ort::kDevicePolicyMin || policy > ort::kDevicePolicyMax) {
        return voxtera::unexpected(
            Error::OnnxRuntime(fmt::format("device selection policy {} is out of range ({} to {})", policy,
                                           ort::kDevicePolicyMin, ort::kDevicePolicyMax)));
    }
    auto a = ort::api();
    if (!a) return voxtera::unexpected(a.error());
    return ort::check(*a.value(), a.value()->SessionOptionsSetEpSelectionPolicy(options_, policy));
}

voxtera::expected<void, Error> SessionBuilder::set_optimization_level(std::int32_t level) {
    auto a = ort::api();
    if (!a) return voxtera::unexpected(a.error());
    return ort::check(*a.value(), a.value()->SetSessionGraphOptimizationLevel(options_, level));
}

// Counts above 1024 are cut, so 5000 becomes 1024, which also keeps the cast to int in range. 0
// passes through and lets the runtime choose the count.
voxtera::expected<void, Error> SessionBuilder::set_intra_op_threads(std::size_t threads) {
    auto a = ort::api();
    if (!a) return voxtera::unexpected(a.error());
    return ort::check(
        *a.value(), a.value()->SetIntraOpNumThreads(options_, static_cast<int>(std::min<std::size_t>(threads, 1024))));
}

// The same cut at 1024 as for the intra-op count. Those threads share the work inside one
// operator; these run separate operators side by side.
voxtera::expected<void, Error> SessionBuilder::set_inter_op_threads(std::size_t threads) {
    auto a = ort::api();
    if (!a) return voxtera::unexpected(a.error());
    return ort::check(
        *a.value(), a.value()->SetInterOpNumThreads(options_, static_cast<int>(std::min<std::size_t>(threads, 1024))));
}

// Both strings are passed on as C strings, so a null character inside one would end it early.
voxtera::expected<void, Error> SessionBuilder::add_config_entry(const std::string& key, const std::string& value) {
    auto a = ort::api();
    if (!a) return voxtera::unexpected(a.error());
    return ort::check(*a.value(), a.value()->AddSessionConfigEntry(options_, key.c_str(), value.c_str()));
}

namespace {

// Session options being prepared; released when it goes out of scope.
class OwnedOptions {
public:
    // Keeps only a reference to the table, which must therefore outlive this object; the one from
    // api() is static.
    OwnedOptions(const ort::Api& a, OrtSessionOptions* o) : a_(a), o_(o) {}
    ~OwnedOptions() { a_.ReleaseSessionOptions(o_); }
    // A copy would release the same options twice.
    OwnedOptions(const OwnedOptions&) = delete;
    OwnedOptions& operator=(const OwnedOptions&) = delete;
    OrtSessionOptions* get() const { return o_; }

private:
    const ort::Api& a_;
    OrtSessionOptions* o_;
};

// How a session is opened: from the model file, from the file while saving its optimised form,
// or from an optimised form already in memory.
enum class Route { ModelFile, Saving, Optimized };

// Settings shared by the three routes come first, then those of the chosen route, and the caller's
// hook last. save_path is read only for Saving.
voxtera::expected<std::unique_ptr<OwnedOptions>, Error> make_options(const ModelConfig& config,
                                                                     const SessionTuning& tuning, Route route,
                                                                     const std::string& save_path) {
    auto ar = ort::api();
    if (!ar) return voxtera::unexpected(ar.error());
    const ort::Api& a = *ar.value();
    OrtSessionOptions* raw = nullptr;
    if (auto r = ort::check(a, a.CreateSessionOptions(&raw)); !r) return voxtera::unexpected(r.error());
    // Owned at once, so each early return below frees the options.
    auto options = std::make_unique<OwnedOptions>(a, raw);

    SessionBuilder builder(raw);
    if (auto r = builder.set_device_policy(ort::kDevicePolicyMaxEfficiency); !r) return voxtera::unexpected(r.error());
    // The optimised form is already optimised; optimising it again would copy what is mapped.
    if (auto r = builder.set_optimization_level(route == Route::Optimized ? ort::kOptDisabled : ort::kOptLayout); !r) {
        return voxtera::unexpected(r.error());
    }
    if (auto r = builder.set_intra_op_threads(config.intra_op_threads); !r) return voxtera::unexpected(r.error());
    if (auto r = builder.set_inter_op_threads(config.inter_op_threads); !r) return voxtera::unexpected(r.error());
    // Worker threads would otherwise spin after every run and keep cores busy while the
    // engine sits idle between dictations.
    if (auto r = builder.add_config_entry("session.intra_op.allow_spinning", "0"); !r)
        return voxtera::unexpected(r.error());
    if (auto r = builder.add_config_entry("session.inter_op.allow_spinning", "0"); !r)
        return voxtera::unexpected(r.error());
    // What is saved is the optimised graph, laid out before any weight is packed; packing while
    // saving would only cost time and memory.
    const bool prepack = route == Route::ModelFile   ? tuning.prepack_weights
                         : route == Route::Optimized ? tuning.prepack_weights_when_optimized
                                                     : false;
    // The runtime packs weights unless told otherwise, so only the "off" case needs an entry. The
    // Saving route always takes this branch.
    if (!prepack) {
        if (auto r = builder.add_config_entry("session.disable_prepacking", "1"); !r)
            return voxtera::unexpected(r.error());
    }
    if (route == Route::Saving) {
        // This only names the file; it is written when the session is created.
        if (auto r = ort::check(a, a.SetOptimizedModelFilePath(raw, save_path.c_str())); !r)
            return voxtera::unexpected(r.error());
        // Must agree with the format that the Optimized route asks for below, since that route
        // reads what this one saved.
        if (auto r = builder.add_config_entry("session.save_model_format", "ORT"); !r)
            return voxtera::unexpected(r.error());
    }
    if (route == Route::Optimized) {
        // The session reads the graph and the weights in place from the caller's bytes.
        if (auto r = builder.add_config_entry("session.load_model_format", "ORT"); !r)
            return voxtera::unexpected(r.error());
        if (auto r = builder.add_config_entry("session.use_ort_model_bytes_directly", "1"); !r)
            return voxtera::unexpected(r.error());
        // The runtime honours this entry only along with the one before it, so the two belong
        // together.
        if (auto r = builder.add_config_entry("session.use_ort_model_bytes_for_initializers", "1"); !r) {
            return voxtera::unexpected(r.error());
        }
    }
    // Runs last, so the hook finds everything above already set and can still change it. An error
    // from the hook stops the session from being opened.
    if (config.builder_hook && *config.builder_hook) {
        if (auto r = (*config.builder_hook)(builder); !r) return voxtera::unexpected(r.error());
    }
    return options;
}

}  // namespace

// Opens the model straight from its file, which means the graph is optimised anew on each call.
// The options can be freed on return because the session keeps its own copy of them.
voxtera::expected<Session, Error> ModelConfig::build_session(const std::filesystem::path& model_path,
                                                             const SessionTuning& tuning) const {
    auto ar = ort::api();
    if (!ar) return voxtera::unexpected(ar.error());
    const ort::Api& a = *ar.value();
    auto env = ort::environment();
    if (!env) return voxtera::unexpected(env.error());
    auto options = make_options(*this, tuning, Route::ModelFile, {});
    if (!options) return voxtera::unexpected(options.error());
    OrtSession* session = nullptr;
    const std::string path = model_path.string();
    if (auto r = ort::check(a, a.CreateSession(env.value(), path.c_str(), options.value()->get(), &session)); !r) {
        return voxtera::unexpected(r.error());
    }
    return Session(session);
}

// Saving is a side effect of opening a session on the Saving route; the session itself is never
// run.
voxtera::expected<void, Error> ModelConfig::save_optimized(const std::filesystem::path& model_path,
                                                           const SessionTuning& tuning,
                                                           const std::filesystem::path& out_path) const {
    auto ar = ort::api();
    if (!ar) return voxtera::unexpected(ar.error());
    const ort::Api& a = *ar.value();
    auto env = ort::environment();
    if (!env) return voxtera::unexpected(env.error());
    auto options = make_options(*this, tuning, Route::Saving, out_path.string());
    if (!options) return voxtera::unexpected(options.error());
    OrtSession* session = nullptr;
    const std::string path = model_path.string();
    if (auto r = ort::check(a, a.CreateSession(env.value(), path.c_str(), options.value()->get(), &session)); !r) {
        return voxtera::unexpected(r.error());
    }
    // The file is written by the time CreateSession returns, so the session is no longer needed.
    a.ReleaseSession(session);
    return {};
}

// bytes must lie in memory that owner keeps alive, as the runtime goes on reading it after this
// call. The content has to be in the format save_optimized writes.
voxtera::expected<Session, Error> ModelConfig::build_session_from_optimized(std::shared_ptr<const void> owner,
                                                                            std::span<const std::byte> bytes,
                                                                            const SessionTuning& tuning) const {
    auto ar = ort::api();
    if (!ar) return voxtera::unexpected(ar.error());
    const ort::Api& a = *ar.value();
    auto env = ort::environment();
    if (!env) return voxtera::unexpected(env.error());
    auto options = make_options(*this, tuning, Route::Optimized, {});
    if (!options) return voxtera::unexpected(options.error());
    OrtSession* session = nullptr;
    if (auto r = ort::check(
            a, a.CreateSessionFromArray(env.value(), bytes.data(), bytes.size(), options.value()->get(), &session));
        !r) {
        return voxtera::unexpected(r.error());
    }
    Session out(session);
    // From here on the session shares ownership of the bytes. On the failing returns above, owner
    // is simply dropped with the parameter.
    out.backing_ = std::move(owner);
    return out;
}

// The literal spinning=0 repeats the fixed entries in make_options and has to change along with
// them. With 4 and 1 threads the record contains "intra=4 inter=1".
std::string ModelConfig::options_record(const SessionTuning& tuning) const {
    // Prepacking is not recorded: it is off while a copy is saved and happens only when a
    // session is opened, so copies made with and without it are the same.
    std::string record = fmt::format("policy={} level={} intra={} inter={} spinning=0", ort::kDevicePolicyMaxEfficiency,
                                     ort::kOptLayout, intra_op_threads, inter_op_threads);
    // Copies made with and without the rewrite get different records, and raising the version
    // number changes the record when the rewrite itself changes.
    if (tuning.rewrite_graph) record += fmt::format(" rewrite={}", graph_rewrite::kVersion);
    return record;
}

}  // namespace quillon::execution
