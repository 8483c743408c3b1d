// features_dump IN.wav OUT.f32
// Reads a 16 kHz WAV with the engine's own reader, writes the normalised log-mel features as
// raw little-endian float32 in band-major order ([128][T], the encoder's input layout) and
// prints T on standard output.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "quillon/audio.hpp"
#include "quillon/config.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: features_dump IN.wav OUT.f32\n";
        return 2;
    }
    auto wav = quillon::audio::read_wav_samples(argv[1]);
    if (!wav) {
        std::cerr << wav.error().display() << '\n';
        return 1;
    }
    const quillon::config::PreprocessorConfig config;
    const auto cache = quillon::audio::FeatureCache::from_config(config);
    auto features = quillon::audio::extract_features_with_cache(std::move(wav->samples), wav->sample_rate,
                                                                wav->channels, config, cache);
    if (!features) {
        std::cerr << features.error().display() << '\n';
        return 1;
    }
    const auto& f = features.value();
    std::vector<float> band_major(f.data.size());
    for (std::size_t t = 0; t < f.rows; ++t) {
        for (std::size_t b = 0; b < f.cols; ++b) band_major[b * f.rows + t] = f.data[t * f.cols + b];
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(band_major.data()),
              static_cast<std::streamsize>(band_major.size() * sizeof(float)));
    out.close();
    if (!out) {
        std::cerr << "cannot write " << argv[2] << '\n';
        return 1;
    }
    std::cout << f.rows << '\n';
    return 0;
}
