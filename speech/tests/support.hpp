/*
 * Gives the tests their files: a folder that removes itself, plain reading and writing of bytes,
 * and WAV data built in memory. Test audio goes from tone_samples through pcm16 and wav_bytes to
 * write_file, and nothing before write_file touches the disk. The free functions are inline so
 * that several test sources can include this header.
 */
#pragma once
// Helpers shared by the speech engine's tests: temporary folders, raw fixtures, WAV writing and
// the four-tone test signal.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace quillon::testing {

inline const std::filesystem::path kModels = QUILLON_TEST_MODELS_DIR;
inline const std::filesystem::path kFixtures = QUILLON_TEST_FIXTURES_DIR;

// Owns one unique folder for the length of a scope. Copying is deleted because two owners would
// both remove the same folder.
class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "quillon-test-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, not a
        // literal.
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        // With an error_code a failed removal is ignored instead of being thrown from the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::vector<float> read_f32(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Whole values only: a 10-byte file gives 2 floats and its last 2 bytes are left out.
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Low byte first, as WAV requires: 0x1234 becomes 34 12.
inline void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

// A canonical WAV file: format 1 (PCM) or 3 (float), the given raw sample bytes.
inline std::string wav_bytes(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                             const std::string& data) {
    std::string s = "RIFF";
    // Counts what follows this field: 4 bytes for WAVE, 8 + 16 for the fmt chunk, 8 for the data
    // chunk's header, then the samples.
    put32(s, static_cast<std::uint32_t>(36 + data.size()));
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, format);
    put16(s, channels);
    put32(s, rate);
    // Bytes per second: 44100 Hz, 2 channels and 16 bits give 176400. The next field is the size
    // of one sample for all channels, 4 in that case.
    put32(s, rate * channels * bits / 8);
    put16(s, static_cast<std::uint16_t>(channels * bits / 8));
    put16(s, bits);
    s += "data";
    put32(s, static_cast<std::uint32_t>(data.size()));
    return s + data;
}

inline std::string pcm16(const std::vector<std::int16_t>& samples) {
    std::string s;
    // The cast keeps the bit pattern of negative samples: -2 becomes 0xFFFE, stored as FE FF.
    for (std::int16_t v : samples) put16(s, static_cast<std::uint16_t>(v));
    return s;
}

// 2560 zeros, four 7680-sample tones at 1000/2000/3500/6000 Hz (half scale, 80-sample
// raised-cosine fades) separated by 3840 zeros, 2560 zeros at the end: 47,360 samples.
inline std::vector<std::int16_t> tone_samples() {
    const double freqs[] = {1000, 2000, 3500, 6000};
    std::vector<std::int16_t> out(2560, 0);
    for (int f = 0; f < 4; ++f) {
        std::vector<double> s(7680);
        for (int i = 0; i < 7680; ++i) s[i] = 0.5 * std::sin(2 * M_PI * freqs[f] * i / 16000.0);
        for (int i = 0; i < 80; ++i) {
            // Rises from 0 at i = 0 through 0.5 at i = 40. Applied from both ends, it lets each
            // tone meet the silence without a jump.
            const double r = 0.5 - 0.5 * std::cos(M_PI * i / 80.0);
            s[i] *= r;
            s[7679 - i] *= r;
        }
        for (double v : s) {
            const double q = std::round(v * 32767.0);
            out.push_back(static_cast<std::int16_t>(std::max(-32768.0, std::min(32767.0, q))));
        }
        out.insert(out.end(), f < 3 ? 3840 : 2560, 0);
    }
    return out;
}

}  // namespace quillon::testing
