/*
 * Transcribes a WAV file by reading its samples into memory and handing them on with their rate
 * and channel count; a read error is returned unchanged.
 */
#include "quillon/transcriber.hpp"

#include "quillon/audio.hpp"

namespace quillon::transcriber {

voxtera::expected<decoder::TranscriptionResult, Error> Transcriber::transcribe_file(
    const std::filesystem::path& wav_path, std::optional<timestamps::TimestampGrouping> grouping) {
    auto wav = audio::read_wav_samples(wav_path);
    if (!wav) return voxtera::unexpected(wav.error());
    return transcribe_samples(std::move(wav->samples), wav->sample_rate, wav->channels, grouping);
}

}  // namespace quillon::transcriber
