// Audio hot paths, measured as "seconds of audio handled per second" (x_realtime): the chunk
// conversion that runs on the sound server's thread, and the clean-up and packaging of a full
// 120 s recording that runs before each transcription.

#include "voxtera/audio/capture.hpp"
#include "voxtera/audio/dsp.hpp"
#include "voxtera/audio/wav.hpp"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

using namespace voxtera::audio;

void BM_ConvertChunk48kStereoFloat(benchmark::State& state) {
    std::vector<float> chunk(2 * 960);  // 20 ms
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = std::sin(0.01f * static_cast<float>(i));
    capture::ConversionState conversion{2, 48000, 0};
    std::vector<std::int16_t> out;
    out.reserve(1'920'000);
    for (auto _ : state) {
        if (out.size() > 1'900'000) out.clear();
        benchmark::DoNotOptimize(capture::chunk_level(std::span<const float>(chunk)));
        capture::convert_chunk_into(std::span<const float>(chunk), conversion, out, 1'920'000);
    }
    state.counters["x_realtime"] = benchmark::Counter(0.020, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConvertChunk48kStereoFloat);

std::vector<std::int16_t> recording(std::size_t n) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::int16_t>(3000 * std::sin(0.07 * static_cast<double>(i)) + 200);
    }
    return v;
}

void BM_WrapInWav120s(benchmark::State& state) {
    const auto samples = recording(1'920'000);
    for (auto _ : state) benchmark::DoNotOptimize(wav::wrap_in_wav(samples));
    state.counters["x_realtime"] = benchmark::Counter(120.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WrapInWav120s)->Unit(benchmark::kMillisecond);

}  // namespace
