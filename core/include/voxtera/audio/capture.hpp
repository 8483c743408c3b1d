#pragma once
// Microphone capture converted to 16 kHz mono signed 16-bit samples.
//
// `CaptureHandle` is a one-shot capture (opened when a recording starts, closed when it ends;
// also the shell's meter and permission probes). `WarmCapture` stays open between recordings and
// buffers samples only between `begin_recording` and `finish_recording`. Both publish the RMS
// level of the last chunk through an `InputLevel`.
//
// Chunks arrive on the audio host's thread: the callback converts them straight into the shared
// buffer under a try-lock (a busy buffer drops the chunk; that thread never waits).

#include "voxtera/audio/host.hpp"
#include "voxtera/expected.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace voxtera::audio::capture {

// Output format, fixed: 16,000 samples per second, mono, signed 16-bit. 16000 is also the step
// of the resampling accumulator.
inline constexpr std::uint32_t kOutputRate = 16000;

// The live input level, 0.0 to 1.0: the RMS of the last chunk the capture looked at. A shared
// handle (copies share one atomic word); it outlives the capture while anyone holds a copy.
// The capture's callback is the only writer (relaxed stores).
class InputLevel {
public:
    InputLevel();
    float load() const;
    void store(float value) const;

private:
    std::shared_ptr<std::atomic<std::uint32_t>> bits_;
};

// The resampling state of one open stream, kept from chunk to chunk.
struct ConversionState {
    std::size_t channels = 0;
    std::uint32_t input_rate = 0;
    std::uint32_t accumulator = 0;
};

// The RMS level of a chunk over all its samples (every channel, a trailing partial frame
// included), capped at 1.0; 0.0 for an empty chunk, 1.0 when the chunk holds NaN.
float chunk_level(const host::Chunk& chunk);

// Converts whole frames of `chunk` into `out` (channel average, decimation by the 16 kHz
// accumulator, clamped to -1..1 and scaled by 32767) until `out` holds `max_samples` samples.
// Does nothing when channels or input_rate is 0, when the chunk holds less than one frame, or
// when max_samples is 0 (a capture that collects nothing never counts as dropping audio).
// Returns true when audio was dropped because `out` was full: a due sample could not be
// appended, or whole frames of the chunk were left unconverted; a chunk that fills `out`
// exactly returns false.
bool convert_chunk_into(std::span<const std::int16_t> chunk, ConversionState& state, std::vector<std::int16_t>& out,
                        std::size_t max_samples);
bool convert_chunk_into(std::span<const std::uint16_t> chunk, ConversionState& state, std::vector<std::int16_t>& out,
                        std::size_t max_samples);
bool convert_chunk_into(std::span<const float> chunk, ConversionState& state, std::vector<std::int16_t>& out,
                        std::size_t max_samples);
bool convert_chunk_into(const host::Chunk& chunk, ConversionState& state, std::vector<std::int16_t>& out,
                        std::size_t max_samples);

// A running one-shot capture. Move-only; destroying it closes the stream and drops the samples.
class CaptureHandle {
public:
    CaptureHandle(CaptureHandle&&) noexcept;
    CaptureHandle& operator=(CaptureHandle&&) noexcept;
    ~CaptureHandle();

    // Stops the capture and gives the buffered samples (possibly empty). The handle is closed
    // afterwards; a second call gives an empty sequence.
    std::vector<std::int16_t> stop_and_take_samples();
    // Stops the capture and discards the samples.
    void stop();

    // True once audio was dropped because the sample limit was reached.
    bool truncated() const;
    // The capture's live level (a shared handle).
    InputLevel level() const;

    // State shared with the chunk callback (defined with the implementation).
    struct Shared;

private:
    friend expected<CaptureHandle, std::string> start_capture(std::shared_ptr<host::AudioHost>,
                                                              const std::optional<std::string>&, std::size_t);
    CaptureHandle(std::shared_ptr<Shared> shared, std::unique_ptr<host::InputStream> stream);

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<host::InputStream> stream_;
};

// Opens the named input device (nullopt: the default one; a missing name falls back to the
// default with a log line) and starts buffering up to `max_samples` samples. Error texts:
// "No input device available", "Failed to get default input format: {}",
// "Invalid input sample rate reported by device: 0Hz",
// "Unsupported input sample format reported by device: {}", "Failed to build input stream: {}",
// "Failed to start stream: {}".
// The first form opens it on the PulseAudio host (defined in the bindings library, core/bindings).
expected<CaptureHandle, std::string> start_capture(const std::optional<std::string>& device_name,
                                                   std::size_t max_samples);
expected<CaptureHandle, std::string> start_capture(std::shared_ptr<host::AudioHost> host,
                                                   const std::optional<std::string>& device_name,
                                                   std::size_t max_samples);

// What `WarmCapture::finish_recording` gives.
struct Recording {
    std::vector<std::int16_t> samples;
    bool truncated = false;
};

// A capture kept open between recordings. Move-only; destroying it closes the stream.
class WarmCapture {
public:
    WarmCapture(WarmCapture&&) noexcept;
    WarmCapture& operator=(WarmCapture&&) noexcept;
    ~WarmCapture();

    // Arms the capture for a new recording: clears the buffer, the truncation flag and the
    // level. When the stream has ended on its own since it was opened (device removed, server
    // restarted), it is first reopened on the same device name; the error text of that reopen
    // is returned when it fails (the capture then stays armed but silent, and the next
    // begin_recording tries again).
    expected<void, std::string> begin_recording();
    // Ends the current recording: the buffered samples and whether audio was dropped at the
    // sample limit. The stream stays open.
    Recording finish_recording();
    // Closes the stream.
    void stop();

    // True when the stream has ended on its own and the capture needs reopening.
    bool stream_failed() const;
    // The capture's live level (a shared handle).
    InputLevel level() const;

    // State shared with the chunk callback (defined with the implementation).
    struct Shared;

    // Test hook: runs inside the chunk callback after the generation was read and before the
    // buffer lock is tried (lets a test place a begin or finish exactly there).
    void set_chunk_hook_for_testing(std::function<void()> hook);

private:
    friend expected<WarmCapture, std::string> start_warm_capture(std::shared_ptr<host::AudioHost>,
                                                                 const std::optional<std::string>&, std::size_t);
    WarmCapture(std::shared_ptr<host::AudioHost> host, std::optional<std::string> device_name,
                std::shared_ptr<Shared> shared, std::unique_ptr<host::InputStream> stream);

    std::shared_ptr<host::AudioHost> host_;
    std::optional<std::string> device_name_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<host::InputStream> stream_;
};

// Opens a warm capture (same arguments and errors as start_capture, "warm" texts:
// "Failed to build warm input stream: {}", "Failed to start warm stream: {}").
// The first form opens it on the PulseAudio host (defined in the bindings library, core/bindings).
expected<WarmCapture, std::string> start_warm_capture(const std::optional<std::string>& device_name,
                                                      std::size_t max_samples);
expected<WarmCapture, std::string> start_warm_capture(std::shared_ptr<host::AudioHost> host,
                                                      const std::optional<std::string>& device_name,
                                                      std::size_t max_samples);

}  // namespace voxtera::audio::capture
