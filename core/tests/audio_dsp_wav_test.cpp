// Clean-up filters and gain, WAV packaging and reading.

#include "temp_dir.hpp"
#include "voxtera/audio/dsp.hpp"
#include "voxtera/audio/wav.hpp"
#include "voxtera/sound.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <cstdio>
#include <fstream>
#include <numbers>

namespace {

using namespace voxtera::audio;

// The clean-up computed independently in double precision.
std::vector<double> reference_filtered(const std::vector<std::int16_t>& samples, double rate) {
    // First the mean is removed, then a one-pole high-pass runs over the rest. The mean is divided
    // by the sample count, so the input must not be empty.
    const std::size_t n = samples.size();
    double mean = 0;
    for (auto s : samples) mean += s / 32767.0;
    mean /= static_cast<double>(n);
    // The filter coefficient for a cutoff of 80 Hz; at 16000 Hz it is about 0.969. Values near 1
    // let speech through almost unchanged and take out slow drift.
    const double a = std::exp(-2 * std::numbers::pi * 80 / rate);
    std::vector<double> y(n);
    // Previous input and previous output both start at zero, so the first result is a * c. The
    // tested filter has to start the same way for the first samples to agree.
    double pc = 0, py = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = samples[i] / 32767.0 - mean;
        y[i] = a * (py + c - pc);
        pc = c;
        py = y[i];
    }
    return y;
}

// Amplitude and offset are fractions of full scale, and the rate is fixed at 16 kHz. Nothing is
// clamped here, so the two together must stay within 1.
std::vector<std::int16_t> sine(double freq, double amplitude, std::size_t n, double offset = 0) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::int16_t>(
            std::lround((offset + amplitude * std::sin(2 * std::numbers::pi * freq * i / 16000.0)) * 32767.0));
    }
    return v;
}

TEST(Dsp, GainForPeak) {
    // The aim is a peak of 0.707, so 0.5 gets 1.414. The gain is capped at 2.5, which 0.1 reaches
    // because 0.707 / 0.1 is 7.07. A peak of 0.01 or less is left alone, so near silence isn't
    // raised. So are ratios close to 1: 0.674 would need 1.049 and gets 1, while 0.67 needs 1.055
    // and gets it. Loud input is not turned down.
    const struct {
        float peak;
        float gain;
    } cases[] = {{0.5f, 1.414f}, {0.68f, 1.0f},         {0.1f, 2.5f}, {0.01f, 1.0f},  {0.0f, 1.0f},
                 {0.02f, 2.5f},  {0.3f, 0.707f / 0.3f}, {1.0f, 1.0f}, {0.674f, 1.0f}, {0.67f, 0.707f / 0.67f}};
    for (const auto& c : cases) EXPECT_NEAR(dsp::gain_for_peak(c.peak), c.gain, 1e-5) << c.peak;
    // NaN gives the neutral gain instead of spreading into the samples.
    EXPECT_EQ(dsp::gain_for_peak(std::nanf("")), 1.0f);
}

TEST(Dsp, EmptyAndSilence) {
    EXPECT_TRUE(dsp::enhance_audio({}, 16000).empty());
    const std::vector<std::int16_t> zeros(1000, 0);
    // Silence has a peak of 0, which must not turn into a division by zero on the way to the gain.
    EXPECT_EQ(dsp::enhance_audio(zeros, 16000), zeros);
    // A constant offset is removed entirely.
    const std::vector<std::int16_t> dc(1000, 12000);
    // The mean equals the constant, so the filter sees nothing but zeros.
    for (auto s : dsp::enhance_audio(dc, 16000)) EXPECT_EQ(s, 0);
}

TEST(Dsp, FiltersAndRaisesQuietSpeechTowardsTheTargetPeak) {
    // The rows reach different gains: 0.1 hits the cap of 2.5, 0.3 is raised by roughly 2.4, 0.9
    // stays as it is, and 0.005 is too quiet to be raised. The offsets check that the mean is
    // removed before the peak is measured.
    const struct {
        double amplitude;
        double offset;
    } cases[] = {{0.1, 0.0}, {0.3, 0.05}, {0.9, -0.02}, {0.005, 0.0}};
    for (const auto& c : cases) {
        const auto in = sine(440, c.amplitude, 4000, c.offset);
        const auto y = reference_filtered(in, 16000);
        double peak = 0;
        for (double v : y) peak = std::max(peak, std::fabs(v));
        // The peak is that of the filtered signal, not of the input. The gain comes from the
        // function tested above, so this test is about the filter and the order of steps.
        const double gain = dsp::gain_for_peak(static_cast<float>(peak));
        const auto out = dsp::enhance_audio(in, 16000);
        ASSERT_EQ(out.size(), in.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double expected = std::clamp(y[i] * gain, -1.0, 1.0) * 32767.0;
            // Two steps of 32767 allow for the difference in floating-point precision and for
            // cutting instead of rounding.
            ASSERT_NEAR(out[i], expected, 2.0) << "amplitude " << c.amplitude << " sample " << i;
        }
    }
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Reads little-endian, as WAV stores its numbers. The top byte is widened to unsigned first,
    // since shifting a value of 128 or more by 24 would overflow a signed int. The caller makes
    // sure that at + 3 is inside the vector.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

TEST(Wav, HeaderBytesAreExact) {
    const std::vector<std::int16_t> samples{1, -2, 32767, -32768};
    // The extreme values must reach the file bit for bit: this writer does no filtering and no
    // gain, unlike wrap_in_wav.
    const auto bytes = wav::write_pcm16_mono(samples, 16000);
    ASSERT_TRUE(bytes.has_value());
    // The size field is 44: 36 header bytes after it plus 8 bytes of samples. 0x3e80 is the rate
    // of 16000, 0x7d00 the 32000 bytes per second, followed by 2 bytes per frame and 16 bits.
    const std::vector<std::uint8_t> expected{'R', 'I', 'F',  'F',  44, 0, 0, 0,    'W',  'A',  'V',  'E',  'f',
                                             'm', 't', ' ',  16,   0,  0, 0, 1,    0,    1,    0,    0x80, 0x3e,
                                             0,   0,   0x00, 0x7d, 0,  0, 2, 0,    16,   0,    'd',  'a',  't',
                                             'a', 8,   0,    0,    0,  1, 0, 0xfe, 0xff, 0xff, 0x7f, 0x00, 0x80};
    EXPECT_EQ(*bytes, expected);
}

TEST(Wav, WrapInWavSizes) {
    const auto empty = wav::wrap_in_wav({});
    ASSERT_TRUE(empty.has_value());
    ASSERT_EQ(empty->size(), 44u);
    // The size at offset 4 leaves out the first 8 bytes, so a bare 44-byte header says 36. An
    // empty recording is still a well-formed file.
    EXPECT_EQ(u32_at(*empty, 4), 36u);
    EXPECT_EQ(u32_at(*empty, 40), 0u);

    const auto in = sine(300, 0.2, 16000);
    const auto bytes = wav::wrap_in_wav(in);
    ASSERT_TRUE(bytes.has_value());
    // 16000 samples of 2 bytes plus the 44-byte header; the size field is 8 less, 32036.
    ASSERT_EQ(bytes->size(), 32044u);
    EXPECT_EQ(u32_at(*bytes, 4), 32036u);
    EXPECT_EQ(u32_at(*bytes, 24), 16000u);
    // Bytes per second: 16000 samples of 2 bytes.
    EXPECT_EQ(u32_at(*bytes, 28), 32000u);
    EXPECT_EQ(u32_at(*bytes, 40), 32000u);
    // The data is the cleaned recording.
    const auto cleaned = dsp::enhance_audio(in, 16000);
    for (std::size_t i = 0; i < cleaned.size(); ++i) {
        const auto s = static_cast<std::int16_t>((*bytes)[44 + 2 * i] | ((*bytes)[45 + 2 * i] << 8));
        ASSERT_EQ(s, cleaned[i]);
    }
}

TEST(Wav, ReaderRoundTripAndErrors) {
    const std::vector<std::int16_t> samples{0, 16384, -16384, 32767};
    const auto bytes = wav::write_pcm16_mono(samples, 44100);
    auto audio = wav::read_wav(*bytes);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    EXPECT_EQ(audio->sample_rate, 44100u);
    EXPECT_EQ(audio->channels, 1);
    ASSERT_EQ(audio->samples.size(), 4u);
    // The reader divides by 32768, so 16384 is exactly 0.5. The capture conversion uses 32767
    // instead.
    EXPECT_FLOAT_EQ(audio->samples[1], 0.5f);
    EXPECT_FLOAT_EQ(audio->samples[2], -0.5f);

    const std::vector<std::uint8_t> junk{'n', 'o', 'p', 'e', 1, 2, 3};
    EXPECT_FALSE(wav::read_wav(junk).has_value());
    EXPECT_FALSE(wav::read_wav({}).has_value());
    auto cut = *bytes;
    // 20 bytes hold the RIFF header and the header of the format chunk, whose 16 bytes are then
    // missing.
    cut.resize(20);
    EXPECT_FALSE(wav::read_wav(cut).has_value());
    // A file that can't be opened comes back as an error value, like broken contents do.
    EXPECT_FALSE(wav::read_wav_file("/nonexistent/file.wav").has_value());
}

// --- The reader's checks on hostile or foreign bytes ---

using Bytes = std::vector<std::uint8_t>;

// Low byte first. The helpers below build whole files from this, so tests can write headers that
// the real writer would not produce.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_text(Bytes& b, std::string_view t) { b.insert(b.end(), t.begin(), t.end()); }

// A chunk with its header; `claimed` overrides the size field; odd bodies get their pad byte.
Bytes chunk(std::string_view id, const Bytes& body, std::optional<std::uint32_t> claimed = std::nullopt) {
    Bytes b;
    put_text(b, id);
    // The size field holds the body without its pad byte: a body of 5 bytes says 5 and takes 8 + 5
    // + 1 bytes in the file.
    put32(b, claimed.value_or(static_cast<std::uint32_t>(body.size())));
    b.insert(b.end(), body.begin(), body.end());
    // With a claimed size no pad is added, so the bytes end right after the body and the claim
    // decides how far a reader tries to go.
    if (body.size() % 2 && !claimed) b.push_back(0);
    return b;
}

Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
               std::optional<std::uint16_t> block_align = std::nullopt) {
    Bytes b;
    // Two channels of 16 bits give 4 bytes per frame. The division cuts, so 12 bits would count as
    // 1 byte and 4 bits as 0; the rows with such widths pass their own frame size.
    const std::uint16_t align = block_align.value_or(static_cast<std::uint16_t>(channels * (bits / 8)));
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * align);
    put16(b, align);
    put16(b, bits);
    return b;
}

// WAVE_FORMAT_EXTENSIBLE with a sub-format tag (1 PCM, 3 float).
Bytes extensible_body(std::uint16_t sub_format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes b = fmt_body(0xFFFE, channels, rate, bits);
    // 22 bytes follow: 2 for the valid bits, 4 for the channel mask and 16 for the sub-format
    // GUID. The whole body is 40 bytes.
    put16(b, 22);    // extension size
    put16(b, bits);  // valid bits
    // Speaker mask: 3 is front left plus front right, 4 is front centre.
    put32(b, channels == 2 ? 3 : 4);
    // The tag forms the first two bytes of the GUID, and the fixed bytes below complete it.
    // Changing one of those makes the sub-format unknown to the reader.
    put16(b, sub_format);
    for (std::uint8_t x : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) {
        b.push_back(x);
    }
    return b;
}

Bytes riff(std::string_view magic, std::string_view form, const std::vector<Bytes>& chunks) {
    Bytes inner;
    for (const auto& c : chunks) inner.insert(inner.end(), c.begin(), c.end());
    Bytes b;
    put_text(b, magic);
    // The size covers the form tag and the chunks, but not the magic and the size field itself.
    // Without chunks it is 4.
    put32(b, static_cast<std::uint32_t>(4 + inner.size()));
    put_text(b, form);
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
}

Bytes pcm16(std::initializer_list<std::int16_t> samples) {
    Bytes b;
    // The cast keeps the bit pattern, so -2 is written as fe ff.
    for (auto s : samples) put16(b, static_cast<std::uint16_t>(s));
    return b;
}

Bytes floats(std::initializer_list<float> samples) {
    Bytes b;
    for (float f : samples) {
        std::uint32_t bits;
        // memcpy takes the bit pattern of the float as it is; a cast would convert 0.25 to 0.
        std::memcpy(&bits, &f, 4);
        put32(b, bits);
    }
    return b;
}

TEST(Wav, ReaderAcceptsTheLayoutsWritersProduce) {
    const Bytes mono = fmt_body(1, 1, 16000, 16);
    const Bytes samples = pcm16({16384, -16384, 8192});
    // The data chunk claims 1000 bytes and has 6. For this chunk the reader takes what is there,
    // while other chunks that run past the end are refused in the next test.
    Bytes cut_short = riff("RIFF", "WAVE", {chunk("fmt ", mono), chunk("data", samples, 1000)});
    cut_short.push_back(0x11);  // half a frame after the three samples: dropped
    const Bytes odd_fmt = [&] {
        Bytes b = mono;
        put16(b, 0);     // an 18-byte format chunk with an empty extension
        b.push_back(7);  // and one stray byte: 19 bytes, padded
        return b;
    }();
    Bytes i24_body;
    // Full scale for 24 bits is 0x800000, so 0x400000 is 0.5. 0xC00000 has the sign bit set and is
    // -0x400000, which shows whether the reader extends the sign.
    for (std::uint32_t v : {0x400000u, 0xC00000u}) {  // +0.5, -0.5
        for (int s = 0; s < 24; s += 8) i24_body.push_back(static_cast<std::uint8_t>(v >> s));
    }
    // The LIST chunk has a body of 5 bytes and a pad byte. A reader that skips 5 instead of 6
    // looks for the data chunk one byte early and does not find it.
    const struct {
        const char* name;
        Bytes bytes;
        std::uint32_t rate;
        std::uint16_t channels;
        std::vector<float> samples;
    } cases[] = {
        {"extra chunks, one of odd size, before the data",
         riff("RIFF", "WAVE", {chunk("fmt ", mono), chunk("LIST", {'I', 'N', 'F', 'O', 'x'}), chunk("data", samples)}),
         16000,
         1,
         {0.5f, -0.5f, 0.25f}},
        {"data chunk claiming more than the file holds (writer never finalised it)",
         cut_short,
         16000,
         1,
         {0.5f, -0.5f, 0.25f}},
        {"format chunk of odd size",
         riff("RIFF", "WAVE", {chunk("fmt ", odd_fmt), chunk("data", samples)}),
         16000,
         1,
         {0.5f, -0.5f, 0.25f}},
        {"extensible float stereo",
         riff("RIFF", "WAVE", {chunk("fmt ", extensible_body(3, 2, 48000, 32)), chunk("data", floats({0.25f, -1.0f}))}),
         48000,
         2,
         {0.25f, -1.0f}},
        {"24-bit integer",
         riff("RIFF", "WAVE", {chunk("fmt ", fmt_body(1, 1, 8000, 24)), chunk("data", i24_body)}),
         8000,
         1,
         {0.5f, -0.5f}},
    };
    for (const auto& c : cases) {
        auto audio = wav::read_wav(c.bytes);
        ASSERT_TRUE(audio.has_value()) << c.name << ": " << audio.error();
        EXPECT_EQ(audio->sample_rate, c.rate) << c.name;
        EXPECT_EQ(audio->channels, c.channels) << c.name;
        // Exact comparison works because the expected values are sums of powers of two, which
        // float holds without rounding.
        EXPECT_EQ(audio->samples, c.samples) << c.name;
    }
}

TEST(Wav, ReaderRefusesWhatIsNotAPlainWavBeforeDecoding) {
    const Bytes mono = fmt_body(1, 1, 16000, 16);
    const Bytes samples = pcm16({1, 2});
    // 52 bytes: a LIST chunk that claims nearly 4 GiB (a decoder spun for ever on it).
    const Bytes huge_list =
        riff("RIFF", "WAVE", {chunk("fmt ", mono), chunk("LIST", {0, 0, 0, 0, 0, 0, 0, 0}, 0xFFFFFFF0)});
    // 12 bytes of RIFF header, 24 for the format chunk and 16 for the LIST chunk. This confirms
    // that the file really is tiny next to the size it claims.
    ASSERT_EQ(huge_list.size(), 52u);
    // These three are 16 bytes long, more than a RIFF header needs, so they are refused for their
    // first bytes and not for being short.
    const Bytes ogg = {'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes flac = {'f', 'L', 'a', 'C', 0, 0, 0, 34, 16, 0, 16, 0, 0, 0, 0, 0};
    const Bytes mp3 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x64, 0, 0};
    // The error is a part of the message, not all of it. In the frame size row two channels of 16
    // bits need 4 bytes, but the header says 2. The unprintable id has its "a" in a literal of its
    // own, since it would otherwise be read as another digit of the hex escape; the message shows
    // the other three bytes as question marks.
    const struct {
        const char* name;
        Bytes bytes;
        const char* error;
    } cases[] = {
        {"LIST chunk running past the end", huge_list,
         "Invalid WAV file: chunk 'LIST' of 4294967280 bytes runs past the end"},
        {"format chunk running past the end", riff("RIFF", "WAVE", {chunk("fmt ", mono, 4000)}),
         "chunk 'fmt ' of 4000 bytes runs past the end"},
        {"unprintable chunk id",
         riff("RIFF", "WAVE",
              {chunk(std::string_view("\x01\xff\x7f"
                                      "a",
                                      4),
                     {}, 99)}),
         "chunk '???a'"},
        {"Ogg", ogg, "Not a WAV file"},
        {"FLAC", flac, "Not a WAV file"},
        {"MP3", mp3, "Not a WAV file"},
        {"big-endian RIFX", riff("RIFX", "WAVE", {chunk("fmt ", mono), chunk("data", samples)}), "Not a WAV file"},
        {"RIFF of another form", riff("RIFF", "AVI ", {chunk("fmt ", mono), chunk("data", samples)}), "Not a WAV file"},
        {"MPEG audio inside a WAV",
         riff("RIFF", "WAVE", {chunk("fmt ", fmt_body(0x55, 1, 44100, 0, 1)), chunk("data", samples)}),
         "Unsupported WAV encoding: format 0x0055 with 0 bits"},
        {"ADPCM", riff("RIFF", "WAVE", {chunk("fmt ", fmt_body(0x11, 1, 8000, 4, 256)), chunk("data", samples)}),
         "Unsupported WAV encoding: format 0x0011"},
        {"extensible with an unknown sub-format GUID",
         riff("RIFF", "WAVE",
              {chunk("fmt ",
                     [] {
                         auto b = extensible_body(1, 1, 8000, 16);
                         // Flipping one bit in the last byte leaves the tag saying PCM, so the
                         // refusal shows that the whole GUID is compared.
                         b.back() ^= 1;
                         return b;
                     }()),
               chunk("data", samples)}),
         "unreadable extensible format"},
        {"12-bit integer", riff("RIFF", "WAVE", {chunk("fmt ", fmt_body(1, 1, 8000, 12, 2)), chunk("data", samples)}),
         "Unsupported WAV encoding: format 0x0001 with 12 bits"},
        {"frame size that does not match",
         riff("RIFF", "WAVE", {chunk("fmt ", fmt_body(1, 2, 8000, 16, 2)), chunk("data", samples)}),
         "Invalid WAV format"},
        {"no channels", riff("RIFF", "WAVE", {chunk("fmt ", fmt_body(1, 0, 8000, 16, 0)), chunk("data", samples)}),
         "Invalid WAV format"},
        {"format chunk too short", riff("RIFF", "WAVE", {chunk("fmt ", {1, 0, 1, 0}), chunk("data", samples)}),
         "Invalid WAV format: fmt chunk of 4 bytes"},
        {"no format chunk", riff("RIFF", "WAVE", {chunk("data", samples)}), "data chunk before the fmt chunk"},
        {"no data chunk", riff("RIFF", "WAVE", {chunk("fmt ", mono), chunk("LIST", {1, 2})}),
         "Invalid WAV file: no data chunk"},
        {"header only", riff("RIFF", "WAVE", {}), "Invalid WAV file: no fmt chunk"},
    };
    for (const auto& c : cases) {
        auto audio = wav::read_wav(c.bytes);
        // A wrongly accepted file stops the test here, before error() is called on a result that
        // holds audio.
        ASSERT_FALSE(audio.has_value()) << c.name;
        EXPECT_NE(audio.error().find(c.error), std::string::npos) << c.name << ": " << audio.error();
    }
}

// Independent reader: sox.
TEST(Wav, SoxReadsTheRecording) {
    // Without the tool the test is skipped, unless the environment variable demands it; then a
    // missing tool is a failure and can't go unnoticed.
    if (std::system("command -v soxi >/dev/null 2>&1") != 0) {
        if (std::getenv("VOXTERA_REQUIRE_SERVICES")) FAIL() << "soxi is required";
        GTEST_SKIP() << "soxi (Debian package sox) is not installed";
    }
    voxtera::testutil::TempDir dir;
    const auto path = dir.path() / "rec.wav";
    const auto bytes = wav::wrap_in_wav(sine(500, 0.2, 8000));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // sox opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    // Returns what the command prints. If the pipe can't be opened the result is empty, so the
    // comparisons below fail instead of passing by accident.
    auto run = [](const std::string& cmd) {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[256];
        while (p && fgets(buf, sizeof buf, p)) out += buf;
        if (p) pclose(p);
        return out;
    };
    // Quoted for the shell, so blanks in the temporary path do not split the argument.
    const std::string q = "'" + path.string() + "'";
    EXPECT_EQ(run("soxi -r " + q), "16000\n");
    EXPECT_EQ(run("soxi -c " + q), "1\n");
    EXPECT_EQ(run("soxi -b " + q), "16\n");
    EXPECT_EQ(run("soxi -s " + q), "8000\n");
    EXPECT_EQ(run("soxi -e " + q), "Signed Integer PCM\n");
    // Peak raised to 0.707 (gain 2.5 caps it at 0.5 here).
    const std::string stat = run("sox " + q + " -n stat 2>&1 | grep 'Maximum amplitude'");
    // Takes the number after the colon; stod skips the blanks in front of it.
    const double max = std::stod(stat.substr(stat.find(':') + 1));
    // 0.2 * 2.5 is 0.5, and the high-pass takes about 3 percent off a 500 Hz tone, which leaves
    // roughly 0.485. The tolerance covers that.
    EXPECT_NEAR(max, 0.5, 0.02);

    const auto tone_path = dir.path() / "tone.wav";
    const auto tone = voxtera::sound::generate_tone_wav(523, 0.25f);
    std::ofstream(tone_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size()));
    const std::string t = "'" + tone_path.string() + "'";
    EXPECT_EQ(run("soxi -r " + t), "44100\n");
    // A quarter of a second at 44100 Hz is 11025 samples.
    EXPECT_EQ(run("soxi -s " + t), "11025\n");
    EXPECT_EQ(run("soxi -c " + t), "1\n");
}

}  // namespace
