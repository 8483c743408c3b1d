#pragma once
// The transcription interface and its WAV-file entry point.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "quillon/decoder.hpp"
#include "quillon/error.hpp"
#include "quillon/timestamps.hpp"

namespace quillon::transcriber {

class Transcriber {
public:
    virtual ~Transcriber() = default;

    // Samples (interleaved when channels > 1, nominal range -1 to 1) to text and timings.
    virtual voxtera::expected<decoder::TranscriptionResult, Error> transcribe_samples(
        std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels,
        std::optional<timestamps::TimestampGrouping> grouping) = 0;

    // Gives back memory that runs left for later ones (an engine keeps what its longest run
    // needed), at the cost of growing it again on the next such run. Results do not change.
    // Engines that keep nothing do nothing.
    virtual voxtera::expected<void, Error> release_run_memory() { return {}; }

    // Reads a WAV file with the engine's reader (16-bit samples become value / 32768, float
    // samples are kept) and transcribes it. Reader failures are Error::Audio.
    voxtera::expected<decoder::TranscriptionResult, Error> transcribe_file(
        const std::filesystem::path& wav_path, std::optional<timestamps::TimestampGrouping> grouping = std::nullopt);
};

}  // namespace quillon::transcriber
