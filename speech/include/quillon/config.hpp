#pragma once
// Feature-extraction settings of the engine.

#include <cstddef>
#include <string>

namespace quillon::config {

// The settings of the log-mel front-end. The defaults are the only values the engine uses;
// nothing reads them from a file. The three texts, `pad_value` and `wants_attention_mask` are
// carried for completeness and read by nothing (the signal is always extended with zeros).
struct PreprocessorConfig {
    std::string extractor_kind = "ParakeetFeatureExtractor";
    std::string pad_side = "right";
    std::string processor_kind = "ParakeetProcessor";
    std::size_t mel_bins = 128;
    std::size_t hop_samples = 160;
    std::size_t fft_size = 512;
    std::size_t sample_rate = 16000;
    std::size_t window_samples = 400;
    float pad_value = 0.0f;
    float preemphasis = 0.97f;
    bool wants_attention_mask = true;
};

}  // namespace quillon::config
