// transcribe_wav MODEL_DIR IN.wav
// Loads the engine from a model directory, transcribes the WAV file and prints the text on the
// first line, then one line per stage with its time: load, features, encoder, decoding, total.
// Then makes the model's optimised copies when they are wanted.

#include <chrono>
#include <cstdio>
#include <iostream>

#include "quillon/audio.hpp"
#include "quillon/parakeet_tdt.hpp"
#include "quillon/timestamps.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: transcribe_wav MODEL_DIR IN.wav\n";
        return 2;
    }
    const auto total_start = Clock::now();
    auto start = Clock::now();
    auto engine = quillon::parakeet_tdt::ParakeetTDT::from_pretrained(argv[1]);
    if (!engine) {
        std::cerr << engine.error().display() << '\n';
        return 1;
    }
    const double load_ms = ms_since(start);

    auto wav = quillon::audio::read_wav_samples(argv[2]);
    if (!wav) {
        std::cerr << wav.error().display() << '\n';
        return 1;
    }
    start = Clock::now();
    auto features =
        quillon::audio::extract_features_with_cache(std::move(wav->samples), wav->sample_rate, wav->channels,
                                                    engine->preprocessor_config(), engine->feature_cache());
    if (!features) {
        std::cerr << features.error().display() << '\n';
        return 1;
    }
    const double features_ms = ms_since(start);

    start = Clock::now();
    auto encoded = engine->model().run_encoder(features.value());
    if (!encoded) {
        std::cerr << encoded.error().display() << '\n';
        return 1;
    }
    const double encoder_ms = ms_since(start);

    start = Clock::now();
    auto decoded = engine->model().decode(encoded.value());
    if (!decoded) {
        std::cerr << decoded.error().display() << '\n';
        return 1;
    }
    const auto& cfg = engine->preprocessor_config();
    auto result = engine->decoder().decode_with_timestamps(decoded->tokens, decoded->frames, decoded->durations,
                                                           cfg.hop_samples, cfg.sample_rate);
    const auto tokens = quillon::timestamps::process_timestamps(result.tokens, std::nullopt);
    const std::string text = quillon::timestamps::rebuild_text(tokens, std::nullopt);
    const double decoding_ms = ms_since(start);

    std::printf("%s\n", text.c_str());
    std::printf("load: %.1f ms\n", load_ms);
    std::printf("features: %.1f ms\n", features_ms);
    std::printf("encoder: %.1f ms\n", encoder_ms);
    std::printf("decoding: %.1f ms\n", decoding_ms);
    std::printf("total: %.1f ms\n", ms_since(total_start));
    std::fflush(stdout);
    // Like the engine after a dictation: the optimised copies for the next load, if wanted.
    engine->finish_optimized_copies();
    return 0;
}
