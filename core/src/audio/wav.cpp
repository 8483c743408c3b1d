#include "voxtera/audio/wav.hpp"

#include "voxtera/audio/dsp.hpp"
#include "voxtera/fsutil.hpp"

#include <fmt/format.h>
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace voxtera::audio::wav {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

expected<std::vector<std::uint8_t>, std::string> write_pcm16_mono(std::span<const std::int16_t> samples,
                                                                  std::uint32_t sample_rate) {
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t data_size = 2ull * samples.size();
    if (data_size + 36 > kLimit) {
        return unexpected("Failed to finalize WAV: " + std::to_string(samples.size()) +
                          " samples do not fit a WAV file");
    }
    if (sample_rate > kLimit / 2) {
        return unexpected("Failed to create WAV writer: sample rate " + std::to_string(sample_rate) +
                          " Hz is out of range");
    }
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + data_size);
    put_tag(out, "RIFF");
    put_u32(out, static_cast<std::uint32_t>(36 + data_size));
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);  // format chunk size
    put_u16(out, 1);   // integer PCM
    put_u16(out, 1);   // channels
    put_u32(out, sample_rate);
    put_u32(out, sample_rate * 2);  // bytes per second
    put_u16(out, 2);                // bytes per frame
    put_u16(out, 16);               // bits per sample
    put_tag(out, "data");
    put_u32(out, static_cast<std::uint32_t>(data_size));
    for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
    return out;
}

expected<std::vector<std::uint8_t>, std::string> wrap_in_wav(std::span<const std::int16_t> samples) {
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

sf_count_t mem_length(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }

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

namespace {

std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool tag_is(std::span<const std::uint8_t> b, std::size_t at, std::string_view tag) {
    return std::memcmp(b.data() + at, tag.data(), 4) == 0;
}

// A chunk id for error texts: printable ASCII as it is, anything else as "?".
std::string printable_tag(std::span<const std::uint8_t> b, std::size_t at) {
    std::string tag;
    for (std::size_t i = at; i < at + 4; ++i) {
        tag.push_back(b[i] >= 0x20 && b[i] < 0x7f ? static_cast<char>(b[i]) : '?');
    }
    return tag;
}

constexpr std::uint16_t kFormatPcm = 0x0001;
constexpr std::uint16_t kFormatFloat = 0x0003;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The tail shared by the sub-format GUIDs of WAVE_FORMAT_EXTENSIBLE (after the 16-bit tag).
constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Checks the "fmt " chunk: integer PCM of 8, 16, 24 or 32 bits, or float of 32 or 64 bits,
// plainly or in the extensible layout. Other encodings (compressed ones in particular) are
// refused before any decoder sees them.
expected<void, std::string> check_format(std::span<const std::uint8_t> chunk) {
    if (chunk.size() < 16) return unexpected(fmt::format("Invalid WAV format: fmt chunk of {} bytes", chunk.size()));
    std::uint16_t tag = get_u16(chunk, 0);
    const std::uint16_t channels = get_u16(chunk, 2);
    const std::uint32_t rate = get_u32(chunk, 4);
    const std::uint16_t block_align = get_u16(chunk, 12);
    const std::uint16_t bits = get_u16(chunk, 14);
    if (tag == kFormatExtensible) {
        if (chunk.size() < 40 || std::memcmp(chunk.data() + 26, kGuidTail, sizeof kGuidTail) != 0) {
            return unexpected("Invalid WAV format: unreadable extensible format");
        }
        tag = get_u16(chunk, 24);  // the sub-format
    }
    const bool pcm = tag == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool floating = tag == kFormatFloat && (bits == 32 || bits == 64);
    if (!pcm && !floating) {
        return unexpected(fmt::format("Unsupported WAV encoding: format 0x{:04X} with {} bits", tag, bits));
    }
    if (channels == 0 || rate == 0 || block_align != channels * (bits / 8)) {
        return unexpected("Invalid WAV format");
    }
    return {};
}

// Walks the RIFF chunks of a WAV file and gives a copy holding only its "fmt " chunk and its
// data (cut to the bytes present, in whole frames), with consistent sizes: the only bytes the
// decoder is ever given. A chunk that claims more bytes than the file holds is refused, except
// the data chunk, which writers that never finalised the file leave too long.
expected<std::vector<std::uint8_t>, std::string> canonical_wav(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || !tag_is(bytes, 0, "RIFF") || !tag_is(bytes, 8, "WAVE")) {
        return unexpected("Not a WAV file");
    }
    std::span<const std::uint8_t> format;
    std::span<const std::uint8_t> data;
    bool have_fmt = false;
    bool have_data = false;
    std::size_t at = 12;
    while (bytes.size() - at >= 8) {
        const std::uint64_t size = get_u32(bytes, at + 4);
        const std::size_t body = at + 8;
        const std::size_t left = bytes.size() - body;
        if (tag_is(bytes, at, "data")) {
            if (!have_fmt) return unexpected("Invalid WAV file: data chunk before the fmt chunk");
            data = bytes.subspan(body, static_cast<std::size_t>(std::min<std::uint64_t>(size, left)));
            have_data = true;
        } else {
            if (size > left) {
                return unexpected(fmt::format("Invalid WAV file: chunk '{}' of {} bytes runs past the end",
                                              printable_tag(bytes, at), size));
            }
            if (tag_is(bytes, at, "fmt ") && !have_fmt) {
                format = bytes.subspan(body, static_cast<std::size_t>(size));
                if (auto ok = check_format(format); !ok) return unexpected(ok.error());
                have_fmt = true;
            }
        }
        if (have_data) break;
        at = body + static_cast<std::size_t>(size) + (size & 1);  // chunks are padded to even sizes
        if (at > bytes.size()) break;
    }
    if (!have_fmt) return unexpected("Invalid WAV file: no fmt chunk");
    if (!have_data) return unexpected("Invalid WAV file: no data chunk");

    const std::size_t block_align = get_u16(format, 12);
    data = data.first(data.size() - data.size() % block_align);
    const std::size_t fmt_size = format.size() + (format.size() & 1);
    std::vector<std::uint8_t> out;
    out.reserve(12 + 8 + fmt_size + 8 + data.size());
    put_tag(out, "RIFF");
    put_u32(out, static_cast<std::uint32_t>(4 + 8 + fmt_size + 8 + data.size()));
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, static_cast<std::uint32_t>(format.size()));
    out.insert(out.end(), format.begin(), format.end());
    if (format.size() & 1) out.push_back(0);
    put_tag(out, "data");
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace

expected<WavAudio, std::string> read_wav(std::span<const std::uint8_t> bytes) {
    // libsndfile guesses the container from the bytes (it would also run its MP3, FLAC and Ogg
    // decoders on them) and some of its chunk parsers misbehave on hostile sizes: it only ever
    // sees a checked, rebuilt WAV file.
    auto canonical = canonical_wav(bytes);
    if (!canonical) return unexpected(canonical.error());
    MemoryFile file{*canonical, 0};
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info{};
    SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (!sf) return unexpected(sf_strerror(nullptr));
    const int major = info.format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) {
        sf_close(sf);
        return unexpected("Not a WAV file");
    }
    if (info.channels <= 0 || info.channels > 65535 || info.samplerate <= 0) {
        sf_close(sf);
        return unexpected("Invalid WAV format");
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
        audio.samples.insert(audio.samples.end(), block.begin(), block.begin() + got * info.channels);
    }
    const int error = sf_error(sf);
    std::string error_text = error ? sf_strerror(sf) : "";
    sf_close(sf);
    if (error) return unexpected(error_text);
    return audio;
}

expected<WavAudio, std::string> read_wav_file(const std::filesystem::path& path) {
    std::string bytes;
    std::string error;
    if (!fsutil::read_file(path, bytes, error)) {
        return unexpected("Failed to read " + path.string() + ": " + error);
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return read_wav(std::span<const std::uint8_t>(data, bytes.size()));
}

}  // namespace voxtera::audio::wav
