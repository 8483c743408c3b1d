#pragma once
// Clean-up of a finished recording before transcription: removes the constant offset, filters
// out rumble below about 80 Hz and raises quiet recordings towards a fixed peak level.

#include <cstdint>
#include <span>
#include <vector>

namespace voxtera::audio::dsp {

// Cut-off of the one-pole high-pass filter, in Hz.
inline constexpr float kHighPassHz = 80.0f;
// Filtered peak a quiet recording is raised to, and the gain limits.
inline constexpr float kTargetPeak = 0.707f;
inline constexpr float kMinPeakForGain = 0.02f;
inline constexpr float kMaxGain = 2.5f;
inline constexpr float kMinAppliedGain = 1.05f;

// The gain the clean-up applies for a filtered peak `peak` (0..1): 0.707 / peak limited to
// 1.0..2.5 when peak >= 0.02 and the result exceeds 1.05; 1.0 otherwise.
float gain_for_peak(float peak);

// The cleaned samples, same length as `samples`; `sample_rate` in Hz (16000 for a recording).
// Never fails.
std::vector<std::int16_t> enhance_audio(std::span<const std::int16_t> samples, std::uint32_t sample_rate);

}  // namespace voxtera::audio::dsp
