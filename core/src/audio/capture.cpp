/*
 * Converts input chunks to mono 16-bit samples at kOutputRate and collects them, for a single
 * recording or for many over a stream that stays open. open_stream picks the device, checks its
 * format and gives the stream its own ConversionState; the stream then feeds a sink, which stores
 * the chunk's level and appends samples to a Shared block. Handle and sink both hold that block,
 * but the handle alone owns the stream, so no ownership cycle forms. On stopping, the flag changes
 * first, then the stream is destroyed, and the block is released last.
 */
#include "voxtera/audio/capture.hpp"

#include "voxtera/audio/devices.hpp"
#include "voxtera/log.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

namespace voxtera::audio::capture {

// ---------------------------------------------------------------------------------------------
// Level

InputLevel::InputLevel() : bits_(std::make_shared<std::atomic<std::uint32_t>>(0u)) {}

// The float travels as its 32-bit pattern in an atomic integer, so a reader gets one whole value
// and never a mix of two writes.
float InputLevel::load() const { return std::bit_cast<float>(bits_->load()); }

void InputLevel::store(float value) const {
    bits_->store(std::bit_cast<std::uint32_t>(value), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// Conversion

namespace {

// Negative full scale lands just below -1 (-32768 / 32767 is about -1.00003), so level_of and
// to_output_sample limit their results.
inline float value_of(std::int16_t s) { return static_cast<float>(s) / 32767.0f; }
inline float value_of(std::uint16_t s) { return (static_cast<float>(s) - 32768.0f) / 32768.0f; }
inline float value_of(float s) { return s; }

std::int16_t to_output_sample(float average) {
    // std::clamp passes NaN through, and converting NaN to an integer is undefined behaviour, so
    // this test has to come first.
    if (std::isnan(average)) return 0;
    const float clamped = std::clamp(average, -1.0f, 1.0f);
    // |clamped * 32767| <= 32767: the conversion toward zero always fits.
    return static_cast<std::int16_t>(clamped * 32767.0f);
}

// Root mean square over the samples of all channels, limited to 0..1. The values 0.6 and -0.8 give
// sqrt((0.36 + 0.64) / 2), about 0.71.
template <typename S>
float level_of(std::span<const S> chunk) {
    if (chunk.empty()) return 0.0f;
    float sum = 0.0f;
    for (S s : chunk) {
        const float v = value_of(s);
        sum += v * v;
    }
    const float rms = std::sqrt(sum / static_cast<float>(chunk.size()));
    // One NaN sample makes the whole sum NaN, which std::min would return unchanged; it is
    // reported as full level instead.
    if (std::isnan(rms)) return 1.0f;
    return std::min(rms, 1.0f);
}

// Averages each frame to mono and resamples by counting: a frame adds kOutputRate to the
// accumulator, and every input_rate contained in it yields one copy of the average. With input at
// three times kOutputRate, only the third frame reaches input_rate, so one frame in three is kept;
// at half of kOutputRate each frame is written twice. The remainder stays in state, so the rhythm
// continues across chunk borders. Returns true when input was left over because out had reached
// max_samples.
template <typename S>
bool convert(std::span<const S> chunk, ConversionState& state, std::vector<std::int16_t>& out,
             std::size_t max_samples) {
    const std::size_t channels = state.channels;
    // A zero input_rate would make the inner loop run until the limit. These cases return false,
    // so they do not count as truncation.
    if (channels == 0 || state.input_rate == 0 || max_samples == 0 || chunk.size() < channels) {
        return false;
    }
    // The division drops an incomplete last frame; its samples are not carried into the next
    // chunk.
    const std::size_t frames = chunk.size() / channels;
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t f = 0; f < frames; ++f) {
        if (out.size() >= max_samples) return true;  // whole frames left over
        float sum = 0.0f;
        const S* frame = chunk.data() + f * channels;
        for (std::size_t c = 0; c < channels; ++c) sum += value_of(frame[c]);
        const float average = sum / static_cast<float>(channels);
        // Saturates because the sum could wrap for input rates near the 32-bit maximum, and a
        // wrapped accumulator would lose samples that are due.
        state.accumulator = state.accumulator > kMax - kOutputRate ? kMax : state.accumulator + kOutputRate;
        while (state.accumulator >= state.input_rate) {
            if (out.size() >= max_samples) return true;  // a due sample cannot be kept
            out.push_back(to_output_sample(average));
            state.accumulator -= state.input_rate;
        }
    }
    return false;
}

}  // namespace

float chunk_level(const host::Chunk& chunk) {
    return std::visit([](auto span) { return level_of(span); }, chunk);
}

bool convert_chunk_into(std::span<const std::int16_t> chunk, ConversionState& state, std::vector<std::int16_t>& out,
                        std::size_t max_samples) {
    return convert(chunk, state, out, max_samples);
}
bool convert_chunk_into(std::span<const std::uint16_t> chunk, ConversionState& state, std::vector<std::int16_t>& out,
                        std::size_t max_samples) {
    return convert(chunk, state, out, max_samples);
}
bool convert_chunk_into(std::span<const float> chunk, ConversionState& state, std::vector<std::int16_t>& out,
                        std::size_t max_samples) {
    return convert(chunk, state, out, max_samples);
}
bool convert_chunk_into(const host::Chunk& chunk, ConversionState& state, std::vector<std::int16_t>& out,
                        std::size_t max_samples) {
    return std::visit([&](auto span) { return convert(span, state, out, max_samples); }, chunk);
}

// ---------------------------------------------------------------------------------------------
// Opening

namespace {

// Lets both capture modes share open_stream. build_failed and start_failed are plain prefixes for
// an error text; the others are fmt patterns.
struct OpenTexts {
    const char* using_device;
    const char* input_format;
    const char* build_failed;
    const char* start_failed;
    const char* stream_error;
    const char* started;
};

constexpr OpenTexts kOneShotTexts{
    "[audio] Using device: {}",       "[audio] Input format: {}Hz, {}ch, {}{}",
    "Failed to build input stream: ", "Failed to start stream: ",
    "[audio] Stream error: {}",       "[audio] Capture started (converting to {}Hz, mono, i16)",
};
constexpr OpenTexts kWarmTexts{
    "[audio] Warm stream using device: {}", "[audio] Warm input format: {}Hz, {}ch, {}{}",
    "Failed to build warm input stream: ",  "Failed to start warm stream: ",
    "[audio] Warm stream error: {}",        "[audio] Warm capture stream active (mic open, idle buffering disabled).",
};

// These are the formats with a value_of overload; open_stream refuses others before it builds a
// stream.
bool accepted(host::SampleFormat format) {
    return format == host::SampleFormat::I16 || format == host::SampleFormat::U16 || format == host::SampleFormat::F32;
}

expected<void, std::string> reserve_buffer(std::vector<std::int16_t>& samples, std::size_t max_samples) {
    try {
        samples.reserve(max_samples);
    } catch (const std::exception&) {
        return unexpected("Failed to allocate a buffer of " + std::to_string(max_samples) + " samples");
    }
    return {};
}

using ChunkSink = std::function<void(const host::Chunk&, ConversionState&)>;

// Finds the device, reads its format, builds and starts a stream whose chunks go to `sink`
// together with the stream's own ConversionState.
expected<std::unique_ptr<host::InputStream>, std::string> open_stream(host::AudioHost& audio_host,
                                                                      const std::optional<std::string>& name,
                                                                      const OpenTexts& texts, ChunkSink sink) {
    auto device = devices::find_device(audio_host, name);
    // find_device falls back to the default device, so this means that there is no default either.
    if (!device) return unexpected("No input device available");
    log::write_line(
        fmt::format(fmt::runtime(texts.using_device), device->name ? *device->name : std::string("unknown")));

    auto format = devices::select_supported_config(audio_host, *device);
    if (!format) return unexpected(format.error());
    const std::string note = format->conversion_note.empty() ? std::string() : " (" + format->conversion_note + ")";
    log::write_line(fmt::format(fmt::runtime(texts.input_format), format->sample_rate, format->channels,
                                host::short_name(format->format), note));

    if (format->sample_rate == 0) {
        // Every frame would be due forever: one frame would fill the buffer to its limit.
        return unexpected("Invalid input sample rate reported by device: 0Hz");
    }
    if (!accepted(format->format)) {
        return unexpected(std::string("Unsupported input sample format reported by device: ") +
                          std::string(host::short_name(format->format)));
    }

    // Shared pointer because the callback is a const lambda, yet the accumulator must change from
    // chunk to chunk. A reopened stream gets a new state, with its own rate and channel count and
    // an accumulator of 0.
    auto state = std::make_shared<ConversionState>(ConversionState{format->channels, format->sample_rate, 0});
    auto on_chunk = [state, sink = std::move(sink)](const host::Chunk& chunk) { sink(chunk, *state); };
    std::string stream_error = texts.stream_error;
    auto on_error = [stream_error](const std::string& message) {
        log::write_line(fmt::format(fmt::runtime(stream_error), message));
    };
    auto stream = audio_host.build_input_stream(*device, *format, std::move(on_chunk), std::move(on_error));
    if (!stream) return unexpected(texts.build_failed + stream.error());
    if (auto started = (*stream)->start(); !started) {
        stream->reset();
        return unexpected(texts.start_failed + started.error());
    }
    // The warm text has no placeholder; fmt ignores the surplus argument.
    log::write_line(fmt::format(fmt::runtime(texts.started), kOutputRate));
    return std::move(*stream);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One-shot capture

struct CaptureHandle::Shared {
    std::atomic<bool> stop_requested{false};
    std::mutex mutex;
    std::vector<std::int16_t> samples;
    InputLevel level;
    std::atomic<bool> truncated{false};
};

CaptureHandle::CaptureHandle(std::shared_ptr<Shared> shared, std::unique_ptr<host::InputStream> stream)
    : shared_(std::move(shared)), stream_(std::move(stream)) {}

// The moved-from handle is left with a null shared_, which the other methods test, so it behaves
// as stopped.
CaptureHandle::CaptureHandle(CaptureHandle&&) noexcept = default;

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
    if (this != &other) {
        stop();
        shared_ = std::move(other.shared_);
        stream_ = std::move(other.stream_);
    }
    return *this;
}

CaptureHandle::~CaptureHandle() { stop(); }

// Ends the capture for good: a second call returns an empty vector. truncated() returns false
// afterwards, so it has to be read before this call.
std::vector<std::int16_t> CaptureHandle::stop_and_take_samples() {
    if (!shared_) return {};
    shared_->stop_requested.store(true);
    stream_.reset();  // no callback runs after this
    std::vector<std::int16_t> samples;
    {
        std::lock_guard lock(shared_->mutex);
        samples = std::move(shared_->samples);
    }
    shared_.reset();
    return samples;
}

void CaptureHandle::stop() {
    if (!shared_) return;
    shared_->stop_requested.store(true);
    stream_.reset();
    shared_.reset();
}

bool CaptureHandle::truncated() const { return shared_ && shared_->truncated.load(std::memory_order_relaxed); }

InputLevel CaptureHandle::level() const { return shared_ ? shared_->level : InputLevel(); }

expected<CaptureHandle, std::string> start_capture(std::shared_ptr<host::AudioHost> audio_host,
                                                   const std::optional<std::string>& device_name,
                                                   std::size_t max_samples) {
    auto shared = std::make_shared<CaptureHandle::Shared>();
    auto sink = [shared, max_samples](const host::Chunk& chunk, ConversionState& state) {
        if (shared->stop_requested.load()) return;
        // Stored before the mutex is tried, so the level still follows the input when a chunk is
        // dropped or the buffer is full.
        shared->level.store(chunk_level(chunk));
        std::unique_lock lock(shared->mutex, std::try_to_lock);
        if (!lock.owns_lock()) return;  // busy: drop the chunk rather than wait
        if (convert_chunk_into(chunk, state, shared->samples, max_samples)) {
            shared->truncated.store(true, std::memory_order_relaxed);
        }
    };
    // Appending within the limit never reallocates.
    if (auto reserved = reserve_buffer(shared->samples, max_samples); !reserved) return unexpected(reserved.error());
    // Chunks can arrive as soon as the stream starts inside this call, so the buffer has to be
    // reserved before it.
    auto stream = open_stream(*audio_host, device_name, kOneShotTexts, std::move(sink));
    if (!stream) return unexpected(stream.error());
    return CaptureHandle(std::move(shared), std::move(*stream));
}

// ---------------------------------------------------------------------------------------------
// Warm capture

struct WarmCapture::Shared {
    std::atomic<bool> recording{false};
    // Raised by begin_recording and finish_recording, so the sink can tell that the recording it
    // saw is no longer current.
    std::atomic<std::uint32_t> generation{0};
    std::mutex mutex;
    std::vector<std::int16_t> samples;
    InputLevel level;
    std::atomic<bool> truncated{false};
    // Kept here because reopening the stream builds a new sink, which needs the same limit.
    std::size_t max_samples = 0;
    std::atomic<std::shared_ptr<const std::function<void()>>> hook;
};

namespace {

expected<std::unique_ptr<host::InputStream>, std::string> open_warm_stream(
    host::AudioHost& audio_host, const std::optional<std::string>& device_name,
    const std::shared_ptr<WarmCapture::Shared>& shared) {
    auto sink = [shared](const host::Chunk& chunk, ConversionState& state) {
        // Idle chunks end here, so the level keeps its last value until begin_recording sets it to
        // 0.
        if (!shared->recording.load()) return;
        // Read before the mutex is tried. If the sink reads 4 and finish_recording then raises it
        // to 5 and takes the buffer, the comparison under the lock fails and the late chunk is
        // dropped.
        const std::uint32_t generation = shared->generation.load();
        shared->level.store(chunk_level(chunk));
        // Runs between the generation read and the lock, so a test can begin or finish a recording
        // in exactly that gap. The loaded pointer keeps the function alive even if the hook is
        // replaced meanwhile.
        if (auto hook = shared->hook.load()) (*hook)();
        std::unique_lock lock(shared->mutex, std::try_to_lock);
        if (!lock.owns_lock()) return;
        // A begin or finish happened since this chunk looked: it belongs to neither buffer.
        if (shared->generation.load() != generation) return;
        if (convert_chunk_into(chunk, state, shared->samples, shared->max_samples)) {
            shared->truncated.store(true, std::memory_order_relaxed);
        }
    };
    return open_stream(audio_host, device_name, kWarmTexts, std::move(sink));
}

}  // namespace

WarmCapture::WarmCapture(std::shared_ptr<host::AudioHost> audio_host, std::optional<std::string> device_name,
                         std::shared_ptr<Shared> shared, std::unique_ptr<host::InputStream> stream)
    : host_(std::move(audio_host)),
      device_name_(std::move(device_name)),
      shared_(std::move(shared)),
      stream_(std::move(stream)) {}

WarmCapture::WarmCapture(WarmCapture&&) noexcept = default;

WarmCapture& WarmCapture::operator=(WarmCapture&& other) noexcept {
    if (this != &other) {
        stop();
        host_ = std::move(other.host_);
        device_name_ = std::move(other.device_name_);
        shared_ = std::move(other.shared_);
        stream_ = std::move(other.stream_);
    }
    return *this;
}

WarmCapture::~WarmCapture() { stop(); }

// Starts an empty recording and discards samples not yet taken. This happens even if reopening
// fails: the error is returned, stream_ stays null, and the next call tries again because
// stream_failed() is still true.
expected<void, std::string> WarmCapture::begin_recording() {
    if (!shared_) return unexpected("Warm capture is closed");
    expected<void, std::string> reopened;
    if (stream_failed()) {
        log::line("[audio] Warm stream has ended; reopening it");
        stream_.reset();
        auto stream = open_warm_stream(*host_, device_name_, shared_);
        if (stream) {
            stream_ = std::move(*stream);
        } else {
            log::line("[audio] Failed to reopen warm stream: {}", stream.error());
            reopened = unexpected(stream.error());
        }
    }
    // Off during the reset so that new callbacks leave at their first test; it goes on again last,
    // once buffer and generation are ready.
    shared_->recording.store(false);
    shared_->truncated.store(false, std::memory_order_relaxed);
    shared_->level.store(0.0f);
    {
        std::lock_guard lock(shared_->mutex);
        // The first recording keeps the capacity reserved at start. finish_recording swaps in a
        // vector without capacity, so after it the floor of 16000 samples applies.
        const std::size_t capacity = std::max<std::size_t>(shared_->samples.capacity(), 16000);
        std::vector<std::int16_t> fresh;
        fresh.reserve(capacity);
        shared_->samples.swap(fresh);
    }
    shared_->generation.fetch_add(1);
    shared_->recording.store(true);
    return reopened;
}

Recording WarmCapture::finish_recording() {
    if (!shared_) return {};
    Recording recording;
    recording.truncated = shared_->truncated.load(std::memory_order_relaxed);
    shared_->recording.store(false);
    // Raised before the lock is taken: a chunk already being converted is waited for and included,
    // while one that read the old number and locks later is dropped.
    shared_->generation.fetch_add(1);
    {
        std::lock_guard lock(shared_->mutex);
        recording.samples.swap(shared_->samples);
    }
    return recording;
}

void WarmCapture::stop() {
    if (!shared_) return;
    shared_->recording.store(false);
    stream_.reset();
    shared_.reset();
    host_.reset();
}

// A null stream_ counts as failed, which is the state a failed reopening leaves behind. A closed
// capture reports false.
bool WarmCapture::stream_failed() const { return shared_ && (!stream_ || stream_->failed()); }

InputLevel WarmCapture::level() const { return shared_ ? shared_->level : InputLevel(); }

void WarmCapture::set_chunk_hook_for_testing(std::function<void()> hook) {
    if (!shared_) return;
    shared_->hook.store(hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr);
}

expected<WarmCapture, std::string> start_warm_capture(std::shared_ptr<host::AudioHost> audio_host,
                                                      const std::optional<std::string>& device_name,
                                                      std::size_t max_samples) {
    auto shared = std::make_shared<WarmCapture::Shared>();
    shared->max_samples = max_samples;
    if (auto reserved = reserve_buffer(shared->samples, max_samples); !reserved) return unexpected(reserved.error());
    // recording is still false, so the running stream discards its chunks until begin_recording.
    auto stream = open_warm_stream(*audio_host, device_name, shared);
    if (!stream) return unexpected(stream.error());
    return WarmCapture(std::move(audio_host), device_name, std::move(shared), std::move(*stream));
}

}  // namespace voxtera::audio::capture
