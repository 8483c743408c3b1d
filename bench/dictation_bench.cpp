// Dictation job hot paths: measuring a full 120 s recording for the speech gate (reported as
// seconds of audio per second, x_realtime), and draining the progress channel the way the engine
// thread does on every poll.

#include "voxtera/dictation/channel.hpp"
#include "voxtera/dictation/pipeline.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace voxtera::dictation;

void BM_RecordingStats120s(benchmark::State& state) {
    std::vector<std::int16_t> samples(1'920'000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(3000 * std::sin(0.07 * static_cast<double>(i)));
    }
    for (auto _ : state) {
        auto stats = pipeline::compute_recording_stats(samples);
        benchmark::DoNotOptimize(pipeline::speech_gate(stats));
    }
    state.counters["x_realtime"] = benchmark::Counter(120.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RecordingStats120s)->Unit(benchmark::kMillisecond);

void BM_PollEmptyChannel(benchmark::State& state) {
    auto [tx, rx] = channel<std::string>();
    std::optional<std::string> out;
    for (auto _ : state) benchmark::DoNotOptimize(rx.try_recv(out));
}
BENCHMARK(BM_PollEmptyChannel);

void BM_WordCount(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "ação rápida\u00a0com palavras ";
    for (auto _ : state) benchmark::DoNotOptimize(pipeline::count_words(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WordCount);

}  // namespace
