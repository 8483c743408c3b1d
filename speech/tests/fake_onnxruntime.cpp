// A stand-in for an ONNX Runtime library too old for the engine: it offers no API table for
// the version asked for and reports version 1.10.0.

#include <cstdint>

namespace {

const void* get_api(std::uint32_t) noexcept { return nullptr; }
const char* version() noexcept { return "1.10.0"; }

struct ApiBase {
    const void* (*GetApi)(std::uint32_t) noexcept;
    const char* (*GetVersionString)() noexcept;
};
const ApiBase kBase{get_api, version};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ApiBase* OrtGetApiBase() { return &kBase; }
