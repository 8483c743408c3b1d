/*
 * Cleans a recording in two passes: the first removes the mean and filters out low frequencies
 * while tracking the peak, the second applies one gain derived from that peak.
 */
#include "voxtera/audio/dsp.hpp"

#include <algorithm>
#include <cmath>

namespace voxtera::audio::dsp {

float gain_for_peak(float peak) {
    // Written as a negation so that a NaN peak also gives a gain of 1.
    if (!(peak >= kMinPeakForGain)) return 1.0f;
    const float gain = std::clamp(kTargetPeak / peak, 1.0f, kMaxGain);
    return gain > kMinAppliedGain ? gain : 1.0f;
}

std::vector<std::int16_t> enhance_audio(std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
    const std::size_t n = samples.size();
    if (n == 0) return {};

    std::vector<float> x(n);
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(samples[i]) / 32767.0f;
        sum += x[i];
    }
    const float mean = sum / static_cast<float>(n);

    // One-pole high-pass: y_i = a * (y_(i-1) + c_i - c_(i-1)), a = exp(-2*pi*80/rate).
    const float a = std::exp(-502.65485f / static_cast<float>(sample_rate));
    float previous_c = 0.0f;
    float previous_y = 0.0f;
    float peak = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float c = x[i] - mean;
        const float y = a * (previous_y + c - previous_c);
        previous_c = c;
        previous_y = y;
        x[i] = y;
        peak = std::max(peak, std::fabs(y));
    }

    const float gain = gain_for_peak(peak);
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Filtering can push a sample past full scale even at gain 1, and the integer conversion
        // needs the limit.
        const float v = std::clamp(x[i] * gain, -1.0f, 1.0f);
        out[i] = static_cast<std::int16_t>(v * 32767.0f);
    }
    return out;
}

}  // namespace voxtera::audio::dsp
