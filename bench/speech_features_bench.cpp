// Feature front-end speed: log-mel features of 1 s to 120 s of 16 kHz audio. The
// "audio_seconds" counter is seconds of audio processed per second (the real-time factor).

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "quillon/audio.hpp"
#include "quillon/config.hpp"

namespace {

void BM_ExtractFeatures(benchmark::State& state) {
    const auto seconds = static_cast<std::size_t>(state.range(0));
    const quillon::config::PreprocessorConfig config;
    const auto cache = quillon::audio::FeatureCache::from_config(config);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> samples(seconds * 16000);
    for (float& s : samples) s = noise(rng);

    for (auto _ : state) {
        auto features = quillon::audio::extract_features_with_cache(samples, 16000, 1, config, cache);
        benchmark::DoNotOptimize(features);
    }
    state.counters["audio_seconds"] =
        benchmark::Counter(static_cast<double>(seconds), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ExtractFeatures)->Arg(1)->Arg(5)->Arg(30)->Arg(120)->Unit(benchmark::kMillisecond);

void BM_FeatureCache(benchmark::State& state) {
    const quillon::config::PreprocessorConfig config;
    for (auto _ : state) {
        auto cache = quillon::audio::FeatureCache::from_config(config);
        benchmark::DoNotOptimize(cache);
    }
}
BENCHMARK(BM_FeatureCache)->Unit(benchmark::kMicrosecond);

}  // namespace
