#pragma once
// WAV files: the 16 kHz mono 16-bit recording handed to speech recognition, the tones' 44.1 kHz
// WAV bytes, and a reader for WAV files (integer PCM or float, any channel count).

#include "voxtera/expected.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace voxtera::audio::wav {

// Size of the header written here: RIFF, a 16-byte "fmt " chunk (integer PCM), "data".
inline constexpr std::size_t kHeaderSize = 44;
// Rate of a recording.
inline constexpr std::uint32_t kRecordingRate = 16000;

// The bytes of a mono 16-bit integer PCM WAV file: the 44-byte header, then the samples (all
// little-endian). Error "Failed to finalize WAV: {}" when the data does not fit a WAV file's
// 32-bit sizes.
expected<std::vector<std::uint8_t>, std::string> write_pcm16_mono(std::span<const std::int16_t> samples,
                                                                  std::uint32_t sample_rate);

// Cleans the recording (dsp::enhance_audio at 16000 Hz) and packages it as a 16 kHz mono 16-bit
// WAV file: 44 + 2n bytes.
expected<std::vector<std::uint8_t>, std::string> wrap_in_wav(std::span<const std::int16_t> samples);

// A decoded WAV file: interleaved samples scaled to -1..1.
struct WavAudio {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;

    std::size_t frames() const { return channels ? samples.size() / channels : 0; }
    // The channels averaged into one.
    std::vector<float> mono() const;
};

// Decodes WAV bytes (integer PCM of 8 to 32 bits or 32/64-bit float, extensible headers,
// extra chunks). The RIFF/WAVE header and the chunk sizes are checked first: anything else
// ("Not a WAV file"), another encoding, or a chunk that runs past the end is refused before the
// decoder sees the bytes. A data chunk longer than the bytes present is read as far as it goes.
// Other errors are the decoder's text.
expected<WavAudio, std::string> read_wav(std::span<const std::uint8_t> bytes);
// Reads and decodes a WAV file.
expected<WavAudio, std::string> read_wav_file(const std::filesystem::path& path);

}  // namespace voxtera::audio::wav
