#pragma once
// The engine's own declaration of the part of the ONNX Runtime C API it calls. The library has
// no headers here: it is loaded at run time with dlopen, its one exported entry point
// OrtGetApiBase gives the table of functions, and each function is taken from its fixed slot.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quillon/error.hpp"

struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;

namespace quillon::ort {

// The API version the engine is written against (release 1.28).
inline constexpr std::uint32_t kApiVersion = 28;

// ONNXTensorElementDataType values.
inline constexpr std::int32_t kElementFloat = 1;
inline constexpr std::int32_t kElementInt32 = 6;
inline constexpr std::int32_t kElementInt64 = 7;

// OrtLoggingLevel values.
inline constexpr std::int32_t kLogError = 3;

// OrtExecutionProviderDevicePolicy: valid values are 0 (default) to 6 (minimum overall power).
inline constexpr std::int32_t kDevicePolicyMin = 0;
inline constexpr std::int32_t kDevicePolicyMax = 6;
inline constexpr std::int32_t kDevicePolicyMaxEfficiency = 5;

// GraphOptimizationLevel values the library accepts.
inline constexpr std::int32_t kOptDisabled = 0;
inline constexpr std::int32_t kOptLayout = 3;

struct Api {
    const char* (*GetErrorMessage)(const OrtStatus*) noexcept;
    OrtStatus* (*CreateEnv)(std::int32_t, const char*, OrtEnv**) noexcept;
    OrtStatus* (*DisableTelemetryEvents)(const OrtEnv*) noexcept;
    OrtStatus* (*CreateSession)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**) noexcept;
    OrtStatus* (*CreateSessionFromArray)(const OrtEnv*, const void*, std::size_t, const OrtSessionOptions*,
                                         OrtSession**) noexcept;
    OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*, std::size_t,
                      const char* const*, std::size_t, OrtValue**) noexcept;
    OrtStatus* (*CreateSessionOptions)(OrtSessionOptions**) noexcept;
    OrtStatus* (*SetOptimizedModelFilePath)(OrtSessionOptions*, const char*) noexcept;
    OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, std::int32_t) noexcept;
    OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int) noexcept;
    OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions*, int) noexcept;
    OrtStatus* (*CreateRunOptions)(OrtRunOptions**) noexcept;
    OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*,
                                                 std::size_t, std::int32_t, OrtValue**) noexcept;
    OrtStatus* (*IsTensor)(const OrtValue*, int*) noexcept;
    OrtStatus* (*GetTensorMutableData)(OrtValue*, void**) noexcept;
    OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, std::int32_t*) noexcept;
    OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, std::size_t*) noexcept;
    OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t) noexcept;
    OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo**) noexcept;
    OrtStatus* (*CreateCpuMemoryInfo)(std::int32_t, std::int32_t, OrtMemoryInfo**) noexcept;
    void (*ReleaseStatus)(OrtStatus*);
    void (*ReleaseSession)(OrtSession*);
    void (*ReleaseRunOptions)(OrtRunOptions*);
    void (*ReleaseValue)(OrtValue*);
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
    void (*ReleaseSessionOptions)(OrtSessionOptions*);
    OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions*, const char*, const char*) noexcept;
    OrtStatus* (*AddRunConfigEntry)(OrtRunOptions*, const char*, const char*) noexcept;
    OrtStatus* (*SessionOptionsSetEpSelectionPolicy)(OrtSessionOptions*, std::int32_t) noexcept;
};

// Loads the library (once; a failure is retried on the next call) and gives its function
// table, or Error::OnnxRuntime naming what is missing.
voxtera::expected<const Api*, Error> api();

// The library's own version text, e.g. "1.30.0" (loads the library like api()).
voxtera::expected<std::string, Error> version();

// The process-wide environment, created on first use and kept for the life of the process.
voxtera::expected<OrtEnv*, Error> environment();

// The CPU memory description used for tensors over caller-owned buffers.
voxtera::expected<const OrtMemoryInfo*, Error> cpu_memory();

// The status's message; the status is released. Null means success and gives "".
std::string take_message(const Api& api, OrtStatus* status);

// Turns a status into a Result: null is success, anything else Error::OnnxRuntime.
voxtera::expected<void, Error> check(const Api& api, OrtStatus* status);

}  // namespace quillon::ort
