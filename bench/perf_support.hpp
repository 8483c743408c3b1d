#pragma once
// Shared pieces of the speech programs in bench/ that print their own figures: the model
// folder, the test recording, the process's resident size and median/range summaries.

#include "voxtera/stt/parakeet_engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace voxtera::bench {

// The model folder named by VOXTERA_PARAKEET_MODEL_DIR (the full-size synthetic model, for
// real proportions); when the variable is not set, the speech engine's tone test models of this
// build tree. A variable naming an incomplete folder ends the program.
inline std::filesystem::path model_dir() {
    if (const char* env = std::getenv(stt::parakeet::kModelDirEnv); env != nullptr && *env != '\0') {
        if (!stt::parakeet::ParakeetStt::dir_has_complete_model(env)) {
            std::fprintf(stderr, "%s=%s does not hold a complete model\n", stt::parakeet::kModelDirEnv, env);
            std::exit(2);
        }
        return env;
    }
    // bench/<this program> -> speech/test-models/tone in the same build tree.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "speech" / "test-models" /
           "tone";
}

// Four tones (1000, 2000, 3500, 6000 Hz, half scale) with pauses, repeated to `seconds`.
inline std::vector<std::int16_t> tone_recording(std::size_t seconds) {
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

// Speech-like noise: "syllables" of noise 200 to 400 ms long under a Hann envelope, 50 to 150 ms
// apart, from a fixed seed. The full-size synthetic model turns it into text at every length
// (it was calibrated on noise-like features); on long runs of the steady tones it can emit
// nothing at all.
inline std::vector<std::int16_t> noise_syllables(std::size_t seconds) {
    std::mt19937 rng(11);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_int_distribution<std::size_t> length(3200, 6400), gap(800, 2400);
    std::vector<std::int16_t> out(seconds * 16000, 0);
    for (std::size_t i = 0; i < out.size();) {
        const std::size_t n = length(rng);
        for (std::size_t k = 0; k < n && i + k < out.size(); ++k) {
            const double envelope = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(k) / (n - 1));
            out[i + k] = static_cast<std::int16_t>(
                std::clamp(std::lround(0.15 * 32767.0 * envelope * gauss(rng)), -32768L, 32767L));
        }
        i += n + gap(rng);
    }
    return out;
}

// The recording the benchmarks dictate to `model`: the tones for the tone test models (which
// recognise nothing else), speech-like noise for any other model.
inline std::vector<std::int16_t> recording(const std::filesystem::path& model, std::size_t seconds) {
    const bool tone_models = model.parent_path().filename() == "test-models";
    return tone_models ? tone_recording(seconds) : noise_syllables(seconds);
}

inline std::vector<float> as_float(const std::vector<std::int16_t>& samples) {
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
    return out;
}

// Resident size of this process in MB.
inline double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The part of it that is not backed by a file (heap, arenas, packed weights): pages of a mapped
// model file count in the resident size once touched, but the system can drop them at any time.
inline double anonymous_mb() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0, resident = 0, file_backed = 0;
    statm >> pages >> resident >> file_backed;
    return (resident - file_backed) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Summary {
    double median = 0;
    double min = 0;
    double max = 0;
    std::size_t n = 0;
};

inline Summary summarize(std::vector<double> values) {
    Summary s;
    s.n = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    s.median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    s.min = values.front();
    s.max = values.back();
    return s;
}

// "1234 (1200-1300, n=5)" with `decimals` digits after the point.
inline std::string describe(const Summary& s, int decimals = 0) {
    return fmt::format("{:.{}f} ({:.{}f}-{:.{}f}, n={})", s.median, decimals, s.min, decimals, s.max, decimals, s.n);
}

}  // namespace voxtera::bench
