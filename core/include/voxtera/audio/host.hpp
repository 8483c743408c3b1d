#pragma once
// The narrow interface between the capture and tone code and the platform's sound server.
//
// The libpulse implementation is in voxtera/audio/pulse.hpp (one connection per process, served
// by a threaded main loop). Tests give the capture code a fake host instead, which delivers chunks on
// its own thread. Every callback of a stream runs on the host's own thread, never on the caller's.

#include "voxtera/expected.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace voxtera::audio::host {

// Sample formats a device may report: signed, unsigned or float, then the bit width.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "U16", "F32", ...
std::string_view short_name(SampleFormat format);

// A device's default input format. `conversion_note` is empty unless the host asks the server
// for a different format than the device's own (it then names the device's format, for the log).
struct InputFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::I16;
    std::string conversion_note;
};

// One input device. `id` is the host's own key (a PulseAudio source name); `name` is what the
// user sees and chooses (a source's description), always valid UTF-8; absent when unreadable.
struct Device {
    std::string id;
    std::optional<std::string> name;
};

// One delivery of interleaved samples, in one of the formats the capture accepts.
using Chunk = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;

using ChunkCallback = std::function<void(const Chunk&)>;
using StreamErrorCallback = std::function<void(const std::string&)>;

// An input stream. Destroying it closes it: once the destructor has returned, no callback of
// the stream runs any more (it must not be destroyed from inside one of its callbacks).
class InputStream {
public:
    virtual ~InputStream() = default;
    // Starts delivering chunks; an error text when the server refuses.
    virtual expected<void, std::string> start() = 0;
    // True once the stream has ended on its own (device removed, server gone); it then
    // delivers nothing more and must be reopened to capture again.
    virtual bool failed() const = 0;
};

// Fills `out` (interleaved frames) with the next output samples; called on the host's thread.
// Returns false when it only wrote silence (nothing playing).
using RenderCallback = std::function<bool(std::span<float> out)>;

// A playback stream on the default output, pulling samples while sound plays; destroying it
// closes it (no callback runs after).
class OutputStream {
public:
    virtual ~OutputStream() = default;
    // Tells the stream that new sound is waiting: an idle stream resumes pulling samples (at
    // once), one that the sound server ended (it went away or restarted) is opened again. The
    // error text when it cannot be.
    virtual expected<void, std::string> wake() = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;

    // The facility's name for log lines ("PulseAudio").
    virtual std::string name() const = 0;

    // Input devices in the host's enumeration order (monitors of outputs left out), or the
    // facility's error text.
    virtual expected<std::vector<Device>, std::string> input_devices() = 0;
    // The default input device; nullopt when there is none (or the host cannot be reached).
    // Never the monitor of an output (what the speakers play): when the server's default source
    // is one, the first input device, if any.
    virtual std::optional<Device> default_input_device() = 0;
    // The device's default input format, or the facility's error text.
    virtual expected<InputFormat, std::string> default_input_format(const Device& device) = 0;
    // Builds a (not yet started) input stream with the given format, or the facility's error.
    virtual expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const Device& device,
                                                                                   const InputFormat& format,
                                                                                   ChunkCallback on_chunk,
                                                                                   StreamErrorCallback on_error) = 0;

    // Opens a playback stream on the default output that pulls float samples from `render`
    // once woken, and pauses itself again after a while of silence from `render`.
    virtual expected<std::unique_ptr<OutputStream>, std::string> open_default_output(std::uint32_t sample_rate,
                                                                                     std::uint16_t channels,
                                                                                     RenderCallback render) = 0;
};

}  // namespace voxtera::audio::host
