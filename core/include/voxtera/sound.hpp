#pragma once
// Notification tones: a short start tone and a short stop tone, generated once as in-memory WAV
// files and played through the default audio output without waiting for playback.

#include "voxtera/audio/host.hpp"
#include "voxtera/expected.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace voxtera::sound {

inline constexpr std::uint32_t kToneRate = 44100;
inline constexpr float kStartToneHz = 880.0f;
inline constexpr float kStartToneSeconds = 0.2f;
inline constexpr float kStopToneHz = 523.0f;
inline constexpr float kStopToneSeconds = 0.25f;
// Envelope: a linear rise over the first 661 samples (about 15 ms), an exponential decay, and a
// linear fall to silence over the last 1323 samples (30 ms).
inline constexpr std::uint32_t kRiseSamples = 661;
inline constexpr std::uint32_t kFallSamples = 1323;
inline constexpr float kToneAmplitude = 0.3f;

// The WAV bytes (44.1 kHz mono 16-bit) of a tone of `frequency` Hz lasting `seconds`.
std::vector<std::uint8_t> generate_tone_wav(float frequency, float seconds);

// The output's mixer: the sounds being played, summed into the output on the output's thread.
// Shared by reference counting between the player, the output stream and callers of play_wav.
class Mixer {
public:
    // At most this many sounds are kept queued or playing at once.
    static constexpr std::size_t kMaxQueuedSounds = 8;

    Mixer(std::uint32_t sample_rate, std::uint16_t channels);

    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint16_t channels() const { return channels_; }

    // Queues interleaved samples already in the mixer's rate and channel count (dropping the
    // oldest sound when kMaxQueuedSounds are already there), marks that a new sound is waiting
    // and wakes the output; returns at once.
    void add(std::vector<float> interleaved);
    // Mixes the playing sounds into `out` (interleaved), dropping those that have ended. Returns
    // false when nothing was playing (`out` is then silence).
    bool render(std::span<float> out);
    // True while a sound is queued or playing.
    bool busy() const;
    // Drops every queued and playing sound.
    void clear();
    // Called (outside the mixer's lock) whenever a new sound is waiting.
    void set_waker(std::function<void()> waker);

private:
    struct Sound {
        std::vector<float> samples;
        std::size_t position = 0;
    };
    const std::uint32_t sample_rate_;
    const std::uint16_t channels_;
    mutable std::mutex mutex_;
    std::vector<Sound> sounds_;
    std::atomic<bool> new_sound_{false};
    std::mutex waker_mutex_;
    std::function<void()> waker_;
};

// Decodes a copy of `bytes` as a WAV sound, converts it to the mixer's channel count and rate
// and queues it; never waits for playback (only for the output to be reopened after the sound
// server went away). A sound that cannot be decoded is logged ("[sound] Decode error: {}") and
// skipped; one that cannot be played because the output cannot be reopened is logged too and
// dropped.
void play_wav(const std::shared_ptr<Mixer>& mixer, std::span<const std::uint8_t> bytes);

// The default audio output with the two tones. Move-only; destroying it closes the output. The
// output plays only while a tone does (so it can go idle in between) and is opened again when
// the sound server has restarted.
class SoundPlayer {
public:
    // Opens the default output ("Failed to open audio output: {}" when it cannot) and
    // generates the tones. Without a host: the PulseAudio one (defined in the bindings library,
    // core/bindings).
    static expected<SoundPlayer, std::string> create();
    static expected<SoundPlayer, std::string> create(std::shared_ptr<audio::host::AudioHost> host);

    SoundPlayer(SoundPlayer&&) noexcept;
    SoundPlayer& operator=(SoundPlayer&&) noexcept;
    ~SoundPlayer();

    const std::shared_ptr<Mixer>& mixer() const { return mixer_; }
    // 880 Hz, 0.2 s.
    const std::vector<std::uint8_t>& start_wav() const { return start_wav_; }
    // 523 Hz, 0.25 s.
    const std::vector<std::uint8_t>& stop_wav() const { return stop_wav_; }

private:
    SoundPlayer() = default;
    void release();

    std::unique_ptr<audio::host::OutputStream> stream_;
    std::shared_ptr<Mixer> mixer_;
    std::vector<std::uint8_t> start_wav_;
    std::vector<std::uint8_t> stop_wav_;
};

}  // namespace voxtera::sound
