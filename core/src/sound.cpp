#include "voxtera/sound.hpp"

#include "voxtera/audio/wav.hpp"
#include "voxtera/log.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace voxtera::sound {

std::vector<std::uint8_t> generate_tone_wav(float frequency, float seconds) {
    const float total = seconds * static_cast<float>(kToneRate);
    const std::size_t n = total > 0.0f ? static_cast<std::size_t>(total) : 0;
    std::vector<std::int16_t> samples(n);
    const float two_pi = 2.0f * std::numbers::pi_v<float>;
    for (std::size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i);
        const float tone = std::sin(two_pi * frequency * t / static_cast<float>(kToneRate));
        float envelope;
        if (i < kRiseSamples) {
            envelope = t / static_cast<float>(kRiseSamples);
        } else {
            envelope =
                std::exp(-5.0f / seconds * (t - static_cast<float>(kRiseSamples)) / static_cast<float>(kToneRate));
            const std::size_t remaining = n - i;
            if (remaining < kFallSamples) {
                envelope *= static_cast<float>(remaining) / static_cast<float>(kFallSamples);
            }
        }
        const float value = std::clamp(tone * envelope * kToneAmplitude, -1.0f, 1.0f);
        samples[i] = static_cast<std::int16_t>(value * 32767.0f);
    }
    // A tone is at most a few seconds long: it always fits a WAV file.
    return std::move(audio::wav::write_pcm16_mono(samples, kToneRate).value());
}

// ---------------------------------------------------------------------------------------------

Mixer::Mixer(std::uint32_t sample_rate, std::uint16_t channels) : sample_rate_(sample_rate), channels_(channels) {}

void Mixer::add(std::vector<float> interleaved) {
    {
        std::lock_guard lock(mutex_);
        // An output that stopped pulling (its server went away) must not make the queue grow
        // for ever: past a handful of sounds, the oldest waiting one gives way.
        if (sounds_.size() >= kMaxQueuedSounds) sounds_.erase(sounds_.begin());
        sounds_.push_back(Sound{std::move(interleaved), 0});
        new_sound_.store(true);
    }
    // Outside the mixer's lock: waking takes the output's own lock, which the output thread
    // holds while it renders (and rendering takes the mixer's lock).
    std::lock_guard lock(waker_mutex_);
    if (waker_) waker_();
}

bool Mixer::render(std::span<float> out) {
    std::fill(out.begin(), out.end(), 0.0f);
    std::lock_guard lock(mutex_);
    new_sound_.store(false);
    if (sounds_.empty()) return false;
    for (auto& sound : sounds_) {
        const std::size_t n = std::min(out.size(), sound.samples.size() - sound.position);
        for (std::size_t i = 0; i < n; ++i) out[i] += sound.samples[sound.position + i];
        sound.position += n;
    }
    std::erase_if(sounds_, [](const Sound& s) { return s.position >= s.samples.size(); });
    for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
    return true;
}

bool Mixer::busy() const {
    std::lock_guard lock(mutex_);
    return !sounds_.empty();
}

void Mixer::clear() {
    std::lock_guard lock(mutex_);
    sounds_.clear();
}

void Mixer::set_waker(std::function<void()> waker) {
    std::lock_guard lock(waker_mutex_);
    waker_ = std::move(waker);
}

namespace {

// Converts a decoded sound to `channels` channels at `rate` Hz (channel averaging or copying,
// linear interpolation between samples).
std::vector<float> convert_for(const audio::wav::WavAudio& audio, std::uint32_t rate, std::uint16_t channels) {
    const std::size_t in_channels = audio.channels;
    const std::size_t frames = audio.frames();
    std::vector<float> remixed;
    if (in_channels == channels) {
        remixed = audio.samples;
    } else if (channels == 1) {
        remixed = audio.mono();
    } else {
        remixed.resize(frames * channels);
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::size_t c = 0; c < channels; ++c) {
                remixed[f * channels + c] = audio.samples[f * in_channels + c % in_channels];
            }
        }
    }
    if (audio.sample_rate == rate || frames == 0) return remixed;
    const double step = static_cast<double>(audio.sample_rate) / rate;
    const auto out_frames = static_cast<std::size_t>(static_cast<double>(frames) / step);
    std::vector<float> out(out_frames * channels);
    for (std::size_t f = 0; f < out_frames; ++f) {
        const double pos = static_cast<double>(f) * step;
        const auto i = static_cast<std::size_t>(pos);
        const auto frac = static_cast<float>(pos - static_cast<double>(i));
        const std::size_t j = std::min(i + 1, frames - 1);
        for (std::size_t c = 0; c < channels; ++c) {
            const float a = remixed[i * channels + c];
            const float b = remixed[j * channels + c];
            out[f * channels + c] = a + (b - a) * frac;
        }
    }
    return out;
}

}  // namespace

void play_wav(const std::shared_ptr<Mixer>& mixer, std::span<const std::uint8_t> bytes) {
    if (!mixer) return;
    const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    auto audio = audio::wav::read_wav(copy);
    if (!audio) {
        log::line("[sound] Decode error: {}", audio.error());
        return;
    }
    mixer->add(convert_for(*audio, mixer->sample_rate(), mixer->channels()));
}

// ---------------------------------------------------------------------------------------------

expected<SoundPlayer, std::string> SoundPlayer::create(std::shared_ptr<audio::host::AudioHost> host) {
    SoundPlayer player;
    player.mixer_ = std::make_shared<Mixer>(kToneRate, 1);
    auto stream = host->open_default_output(
        kToneRate, 1, [mixer = player.mixer_](std::span<float> out) { return mixer->render(out); });
    if (!stream) return unexpected("Failed to open audio output: " + stream.error());
    player.stream_ = std::move(*stream);
    // The mixer calls its waker itself, so it outlives every call; release() removes the waker
    // before the stream goes.
    player.mixer_->set_waker([output = player.stream_.get(), mixer = player.mixer_.get()] {
        if (auto woken = output->wake(); !woken) {
            // Played later, when the output is back, it would no longer mean anything.
            log::line("[sound] Output unavailable, sound dropped: {}", woken.error());
            mixer->clear();
        }
    });
    player.start_wav_ = generate_tone_wav(kStartToneHz, kStartToneSeconds);
    player.stop_wav_ = generate_tone_wav(kStopToneHz, kStopToneSeconds);
    log::line("[sound] Player initialised ({})", host->name());
    return player;
}

SoundPlayer::SoundPlayer(SoundPlayer&&) noexcept = default;

SoundPlayer& SoundPlayer::operator=(SoundPlayer&& other) noexcept {
    if (this != &other) {
        release();
        stream_ = std::move(other.stream_);
        mixer_ = std::move(other.mixer_);
        start_wav_ = std::move(other.start_wav_);
        stop_wav_ = std::move(other.stop_wav_);
    }
    return *this;
}

SoundPlayer::~SoundPlayer() { release(); }

void SoundPlayer::release() {
    if (mixer_) mixer_->set_waker(nullptr);  // the waker points at the stream closed below
    stream_.reset();
    mixer_.reset();
}

}  // namespace voxtera::sound
