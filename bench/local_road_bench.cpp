// The work around the speech engine on the local dictation road, for a recording of 3, 15 or
// 60 s: clean-up and WAV packaging, the speech front's temporary WAV file written and read back
// by the engine's reader, and the paste (when DISPLAY names an X server with XTEST). The whole
// road from key release to paste, with the engine's own stage times next to it, is measured by
// local_road_perf.

#include "perf_support.hpp"

#include "voxtera/audio/wav.hpp"
#include "voxtera/dictation/pipeline.hpp"
#include "voxtera/paste.hpp"
#include "voxtera/stt/parakeet.hpp"

#include <quillon/audio.hpp>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace voxtera;
using bench::tone_recording;

void set_audio_rate(benchmark::State& state) {
    state.counters["audio_seconds"] =
        benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}

// Clean-up and WAV packaging.
void BM_WavPackaging(benchmark::State& state) {
    const auto samples = tone_recording(static_cast<std::size_t>(state.range(0)));
    const auto steps = dictation::pipeline::default_steps();
    for (auto _ : state) benchmark::DoNotOptimize(steps.wrap_in_wav(samples));
    set_audio_rate(state);
}

// The speech front's hand-over: the private temporary WAV file written and read back by the
// engine's reader, then removed.
void BM_TempWavHandOver(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("voxtera-road-bench-" + std::to_string(::getpid()));
    auto wav = audio::wav::wrap_in_wav(tone_recording(static_cast<std::size_t>(state.range(0))));
    auto folder = stt::parakeet::private_temp_folder(dir);
    if (!wav || !folder) return state.SkipWithError("cannot package the recording or make the folder");
    for (auto _ : state) {
        auto file = stt::parakeet::write_temp_wav(folder.value(), wav.value());
        auto read = quillon::audio::read_wav_samples(file.value());
        benchmark::DoNotOptimize(read);
        fs::remove(file.value());
    }
    set_audio_rate(state);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The paste into the focused application (clipboard, Ctrl+V, restore scheduled).
void BM_Paste(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) return state.SkipWithError("needs DISPLAY (an X server with XTEST)");
    for (auto _ : state) {
        auto pasted = paste::paste_text("Olá mundo capítulo 3");
        if (!pasted) return state.SkipWithError(pasted.error().c_str());
    }
}

}  // namespace

BENCHMARK(BM_WavPackaging)->Arg(3)->Arg(15)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TempWavHandOver)->Arg(3)->Arg(15)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paste)->Unit(benchmark::kMillisecond);
