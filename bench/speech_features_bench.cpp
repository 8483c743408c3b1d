// Feature front-end speed: log-mel features of 1 s to 120 s of 16 kHz audio, on one thread. The
// "audio_seconds" counter is seconds of audio processed per second (the real-time factor).
//
//   BM_EngineFeatures   what a loaded engine does: one set of buffers kept from call to call
//   BM_ExtractFeatures  the stand-alone entry point, which brings fresh buffers to every call
//
// bench/speech_features_numpy.py runs BM_EngineFeatures next to a vectorised numpy version of
// the same pipeline and prints the ratio.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "quillon/audio.hpp"
#include "quillon/config.hpp"

namespace {

const quillon::config::PreprocessorConfig kConfig;

std::vector<float> noise(std::size_t seconds) {
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss(0.0f, 0.1f);
    std::vector<float> samples(seconds * 16000);
    for (float& s : samples) s = gauss(rng);
    return samples;
}

void set_rate(benchmark::State& state, std::size_t seconds) {
    state.counters["audio_seconds"] =
        benchmark::Counter(static_cast<double>(seconds), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_EngineFeatures(benchmark::State& state) {
    const auto seconds = static_cast<std::size_t>(state.range(0));
    const auto cache = quillon::audio::FeatureCache::from_config(kConfig);
    const std::vector<float> samples = noise(seconds);
    quillon::audio::FeatureScratch scratch;
    for (auto _ : state) {
        auto frames = quillon::audio::compute_features(samples, 16000, 1, kConfig, cache, scratch);
        if (!frames) return state.SkipWithError(frames.error().display().c_str());
        benchmark::DoNotOptimize(scratch.band_major().data());
    }
    set_rate(state, seconds);
}
BENCHMARK(BM_EngineFeatures)->Arg(1)->Arg(5)->Arg(10)->Arg(30)->Arg(60)->Arg(120)->Unit(benchmark::kMillisecond);

void BM_ExtractFeatures(benchmark::State& state) {
    const auto seconds = static_cast<std::size_t>(state.range(0));
    const auto cache = quillon::audio::FeatureCache::from_config(kConfig);
    const std::vector<float> samples = noise(seconds);
    for (auto _ : state) {
        auto features = quillon::audio::extract_features_with_cache(samples, 16000, 1, kConfig, cache);
        if (!features) return state.SkipWithError(features.error().display().c_str());
        benchmark::DoNotOptimize(features);
    }
    set_rate(state, seconds);
}
BENCHMARK(BM_ExtractFeatures)->Arg(1)->Arg(5)->Arg(10)->Arg(30)->Arg(60)->Arg(120)->Unit(benchmark::kMillisecond);

void BM_FeatureCache(benchmark::State& state) {
    for (auto _ : state) {
        auto cache = quillon::audio::FeatureCache::from_config(kConfig);
        benchmark::DoNotOptimize(cache);
    }
}
BENCHMARK(BM_FeatureCache)->Unit(benchmark::kMicrosecond);

}  // namespace
