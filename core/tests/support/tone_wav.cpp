/*
 * Synthesizes a repeatable signal of four tones separated by silence, and packs 16-bit samples
 * into a WAV file held in a string.
 */
#include "tone_wav.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace voxtera::testutil {

namespace {

// Low byte first whatever the host's byte order, as WAV needs: 0x1234 becomes 34 12.
void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

std::vector<std::int16_t> four_tone_samples() {
    const double freqs[] = {1000, 2000, 3500, 6000};
    std::vector<std::int16_t> out(2560, 0);
    for (int f = 0; f < 4; ++f) {
        std::vector<double> s(7680);
        for (int i = 0; i < 7680; ++i) s[i] = 0.5 * std::sin(2 * std::numbers::pi * freqs[f] * i / 16000.0);
        // Fades 80 samples (5 ms) in and out at mirrored ends, since an abrupt edge would click
        // and spread energy beyond the tone's frequency.
        for (int i = 0; i < 80; ++i) {
            const double r = 0.5 - 0.5 * std::cos(std::numbers::pi * i / 80.0);
            s[i] *= r;
            s[7679 - i] *= r;
        }
        for (double v : s) {
            const double q = std::round(v * 32767.0);
            out.push_back(static_cast<std::int16_t>(std::clamp(q, -32768.0, 32767.0)));
        }
        // 240 ms between tones, 160 ms after the last, like the lead-in: 47360 samples in all,
        // 2.96 s.
        out.insert(out.end(), f < 3 ? 3840 : 2560, 0);
    }
    return out;
}

std::string wav_16k_mono(const std::vector<std::int16_t>& samples) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string s = "RIFF";
    // The size leaves out "RIFF" and itself: 4 for "WAVE", 24 for the format chunk and 8 for the
    // data header make 36.
    put32(s, 36 + data_bytes);
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, 1);
    put16(s, 1);
    put32(s, 16000);
    put32(s, 32000);
    put16(s, 2);
    put16(s, 16);
    s += "data";
    put32(s, data_bytes);
    for (std::int16_t v : samples) put16(s, static_cast<std::uint16_t>(v));
    return s;
}

std::filesystem::path synthetic_model_dir(const std::string& name) {
    return std::filesystem::path(VOXTERA_BINARY_DIR) / "speech" / "test-models" / name;
}

}  // namespace voxtera::testutil
