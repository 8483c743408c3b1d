// The local dictation road after the key is released, for a recording of 3, 15 or 60 s: the
// whole job (gate, clean-up and WAV packaging, the speech front with its temporary WAV file,
// features, encoder, decoding, dictionary, history; the paste stubbed) and its parts measured
// one by one, so the work around ONNX Runtime can be set against the model runs themselves.
//
// The model is VOXTERA_PARAKEET_MODEL_DIR when that names a complete model directory (the real
// export, to see real proportions); otherwise the speech engine's synthetic tone models of this
// build tree, whose model runs are tiny, which leaves mostly the surrounding work. The paste
// itself is measured alone when DISPLAY names an X server with XTEST.

#include "voxtera/audio/wav.hpp"
#include "voxtera/dictation/pipeline.hpp"
#include "voxtera/paste.hpp"
#include "voxtera/stt/parakeet.hpp"

#include <quillon/parakeet_tdt.hpp>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace voxtera;

fs::path model_dir() {
    if (const char* env = std::getenv(stt::parakeet::kModelDirEnv);
        env != nullptr && stt::parakeet::ParakeetStt::dir_has_complete_model(env)) {
        return env;
    }
    // bench/<this program> -> speech/test-models/tone in the same build tree.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "speech" / "test-models" / "tone";
}

// Four tones (1000, 2000, 3500, 6000 Hz, half scale) with pauses, repeated to `seconds`.
std::vector<std::int16_t> recording(std::size_t seconds) {
    std::vector<std::int16_t> out;
    out.reserve(seconds * 16000);
    const double freqs[] = {1000, 2000, 3500, 6000};
    std::size_t f = 0;
    while (out.size() < seconds * 16000) {
        for (int i = 0; i < 7680; ++i) {
            out.push_back(static_cast<std::int16_t>(
                std::lround(0.5 * 32767.0 * std::sin(2 * std::numbers::pi * freqs[f % 4] * i / 16000.0))));
        }
        out.insert(out.end(), 3840, 0);
        ++f;
    }
    out.resize(seconds * 16000);
    return out;
}

// One speech front, one engine and a private data folder for the whole program.
struct Fixture {
    fs::path dir = fs::temp_directory_path() / ("voxtera-road-bench-" + std::to_string(::getpid()));
    std::shared_ptr<stt::parakeet::ParakeetStt> front;
    std::optional<quillon::parakeet_tdt::ParakeetTDT> engine;
    std::string error;

    Fixture() {
        fs::create_directories(dir / "data");
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv(stt::parakeet::kModelDirEnv, model_dir().c_str(), 1);
        stt::parakeet::Options options;
        options.temp_dir = dir / "tmp";
        options.hub_url = "http://127.0.0.1:9";
        front = stt::parakeet::ParakeetStt::create(options);
        auto loaded = quillon::parakeet_tdt::ParakeetTDT::from_pretrained(model_dir());
        if (loaded) engine.emplace(std::move(loaded).value());
        else error = loaded.error().display();
    }
    ~Fixture() {
        front.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::vector<float> as_float(const std::vector<std::int16_t>& samples) {
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
    return out;
}

void set_audio_rate(benchmark::State& state) {
    state.counters["audio_seconds"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                         benchmark::Counter::kIsIterationInvariantRate);
}

// Key release to paste: the whole job with the paste replaced by a stub.
void BM_ReleaseToPaste(benchmark::State& state) {
    auto& f = fixture();
    if (!f.engine) return state.SkipWithError(f.error.c_str());
    const auto samples = recording(static_cast<std::size_t>(state.range(0)));
    auto steps = dictation::pipeline::default_steps();
    steps.paste = [](const std::string& text) -> Status {
        benchmark::DoNotOptimize(text.data());
        return {};
    };
    steps.record_usage = [](const config::Config&, dictation::pipeline::UsageEvent) {};
    const config::Config config = config::default_config();
    auto [progress, progress_rx] = dictation::channel<std::string>();
    for (auto _ : state) {
        auto report = dictation::pipeline::run_pipeline(samples, false, config, *f.front, progress, 1.0, steps);
        benchmark::DoNotOptimize(report);
    }
    set_audio_rate(state);
}

// Clean-up and WAV packaging.
void BM_WavPackaging(benchmark::State& state) {
    const auto samples = recording(static_cast<std::size_t>(state.range(0)));
    const auto steps = dictation::pipeline::default_steps();
    for (auto _ : state) benchmark::DoNotOptimize(steps.wrap_in_wav(samples));
    set_audio_rate(state);
}

// The speech front's hand-over: the private temporary WAV file written and read back by the
// engine's reader, then removed.
void BM_TempWavHandOver(benchmark::State& state) {
    auto& f = fixture();
    auto wav = audio::wav::wrap_in_wav(recording(static_cast<std::size_t>(state.range(0))));
    auto folder = stt::parakeet::private_temp_folder(f.dir / "tmp");
    if (!wav || !folder) return state.SkipWithError("cannot package the recording or make the folder");
    for (auto _ : state) {
        auto file = stt::parakeet::write_temp_wav(folder.value(), wav.value());
        auto read = quillon::audio::read_wav_samples(file.value());
        benchmark::DoNotOptimize(read);
        fs::remove(file.value());
    }
    set_audio_rate(state);
}

// Log-mel features.
void BM_Features(benchmark::State& state) {
    auto& f = fixture();
    if (!f.engine) return state.SkipWithError(f.error.c_str());
    const auto samples = as_float(recording(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto features = quillon::audio::extract_features_with_cache(samples, 16000, 1, f.engine->preprocessor_config(),
                                                                    f.engine->feature_cache());
        benchmark::DoNotOptimize(features);
    }
    set_audio_rate(state);
}

// The encoder run (ONNX Runtime), tensors in and out included.
void BM_Encoder(benchmark::State& state) {
    auto& f = fixture();
    if (!f.engine) return state.SkipWithError(f.error.c_str());
    auto features = quillon::audio::extract_features_with_cache(
        as_float(recording(static_cast<std::size_t>(state.range(0)))), 16000, 1, f.engine->preprocessor_config(),
        f.engine->feature_cache());
    if (!features) return state.SkipWithError("features failed");
    for (auto _ : state) {
        auto encoded = f.engine->model().run_encoder(features.value());
        benchmark::DoNotOptimize(encoded);
    }
    set_audio_rate(state);
}

// Greedy decoding with the decoder-joint model (ONNX Runtime per step).
void BM_Decoding(benchmark::State& state) {
    auto& f = fixture();
    if (!f.engine) return state.SkipWithError(f.error.c_str());
    auto features = quillon::audio::extract_features_with_cache(
        as_float(recording(static_cast<std::size_t>(state.range(0)))), 16000, 1, f.engine->preprocessor_config(),
        f.engine->feature_cache());
    if (!features) return state.SkipWithError("features failed");
    auto encoded = f.engine->model().run_encoder(features.value());
    if (!encoded) return state.SkipWithError(encoded.error().display().c_str());
    for (auto _ : state) {
        auto decoded = f.engine->model().decode(encoded.value());
        benchmark::DoNotOptimize(decoded);
    }
    set_audio_rate(state);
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

BENCHMARK(BM_ReleaseToPaste)->Arg(3)->Arg(15)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WavPackaging)->Arg(3)->Arg(15)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TempWavHandOver)->Arg(3)->Arg(15)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Features)->Arg(3)->Arg(15)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encoder)->Arg(3)->Arg(15)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decoding)->Arg(3)->Arg(15)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paste)->Unit(benchmark::kMillisecond);
