#include "voxtera/audio/wav.hpp"

#include "voxtera/audio/dsp.hpp"
#include "voxtera/fsutil.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace voxtera::audio::wav {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
    out.insert(out.end(), tag, tag + 4);
}

}  // namespace

Outcome<std::vector<std::uint8_t>> write_pcm16_mono(std::span<const std::int16_t> samples,
                                                    std::uint32_t sample_rate) {
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t data_size = 2ull * samples.size();
    if (data_size + 36 > kLimit) {
        return fail("Failed to finalize WAV: " + std::to_string(samples.size()) +
                    " samples do not fit a WAV file");
    }
    if (sample_rate > kLimit / 2) {
        return fail("Failed to create WAV writer: sample rate " + std::to_string(sample_rate) +
                    " Hz is out of range");
    }
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + data_size);
    put_tag(out, "RIFF");
    put_u32(out, static_cast<std::uint32_t>(36 + data_size));
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);               // format chunk size
    put_u16(out, 1);                // integer PCM
    put_u16(out, 1);                // channels
    put_u32(out, sample_rate);
    put_u32(out, sample_rate * 2);  // bytes per second
    put_u16(out, 2);                // bytes per frame
    put_u16(out, 16);               // bits per sample
    put_tag(out, "data");
    put_u32(out, static_cast<std::uint32_t>(data_size));
    for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
    return out;
}

Outcome<std::vector<std::uint8_t>> wrap_in_wav(std::span<const std::int16_t> samples) {
    const auto cleaned = dsp::enhance_audio(samples, kRecordingRate);
    return write_pcm16_mono(cleaned, kRecordingRate);
}

std::vector<float> WavAudio::mono() const {
    if (channels <= 1) return samples;
    std::vector<float> out(frames());
    for (std::size_t f = 0; f < out.size(); ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
        out[f] = sum / static_cast<float>(channels);
    }
    return out;
}

namespace {

// libsndfile's virtual I/O over a byte sequence in memory.
struct MemoryFile {
    std::span<const std::uint8_t> bytes;
    sf_count_t position = 0;
};

sf_count_t mem_length(void* user) {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}

sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    const auto size = static_cast<sf_count_t>(file->bytes.size());
    sf_count_t target = offset;
    if (whence == SEEK_CUR) target = file->position + offset;
    if (whence == SEEK_END) target = size + offset;
    file->position = std::clamp<sf_count_t>(target, 0, size);
    return file->position;
}

sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    const auto size = static_cast<sf_count_t>(file->bytes.size());
    const sf_count_t n = std::clamp<sf_count_t>(size - file->position, 0, std::max<sf_count_t>(count, 0));
    if (n > 0) std::memcpy(ptr, file->bytes.data() + file->position, static_cast<std::size_t>(n));
    file->position += n;
    return n;
}

sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t mem_tell(void* user) { return static_cast<MemoryFile*>(user)->position; }

}  // namespace

Outcome<WavAudio> read_wav(std::span<const std::uint8_t> bytes) {
    MemoryFile file{bytes, 0};
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info{};
    SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (!sf) return fail(sf_strerror(nullptr));
    const int major = info.format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) {
        sf_close(sf);
        return fail("Not a WAV file");
    }
    if (info.channels <= 0 || info.channels > 65535 || info.samplerate <= 0) {
        sf_close(sf);
        return fail("Invalid WAV format");
    }
    WavAudio audio;
    audio.sample_rate = static_cast<std::uint32_t>(info.samplerate);
    audio.channels = static_cast<std::uint16_t>(info.channels);
    // Scale integer samples to -1..1 by their full range (int16 32767 reads as 32767/32768).
    sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    std::vector<float> block(4096 * static_cast<std::size_t>(info.channels));
    while (true) {
        const sf_count_t got = sf_readf_float(sf, block.data(), 4096);
        if (got <= 0) break;
        audio.samples.insert(audio.samples.end(), block.begin(),
                             block.begin() + got * info.channels);
    }
    const int error = sf_error(sf);
    std::string error_text = error ? sf_strerror(sf) : "";
    sf_close(sf);
    if (error) return fail(error_text);
    return audio;
}

Outcome<WavAudio> read_wav_file(const std::filesystem::path& path) {
    std::string bytes;
    std::string error;
    if (!fsutil::read_file(path, bytes, error)) {
        return fail("Failed to read " + path.string() + ": " + error);
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return read_wav(std::span<const std::uint8_t>(data, bytes.size()));
}

}  // namespace voxtera::audio::wav
