#pragma once
// An in-memory audio host for tests: configurable devices and failures; every input stream
// delivers the chunks a test pushes on the stream's own thread, like a sound server would.

#include "voxtera/audio/host.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace voxtera::testutil {

using OwnedChunk = std::variant<std::vector<std::int16_t>, std::vector<std::uint16_t>, std::vector<float>>;

// The test's side of one fake input stream.
class FakeStreamControl {
public:
    ~FakeStreamControl();
    // Queues a chunk for delivery on the stream's thread (once started).
    void push(OwnedChunk chunk);
    // Waits until every pushed chunk has been delivered (or the stream closed).
    void drain();
    // Reports `message` through the stream's error callback and ends the stream, as a server
    // does when the device goes away; waits until the callback has run.
    void fail(const std::string& message);
    bool closed() const;
    std::size_t delivered() const;
    audio::host::InputFormat format;
    std::string device_id;

private:
    friend class FakeInputStream;
    friend class FakeAudioHost;
    void run();
    void close();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::variant<OwnedChunk, std::string>> queue_;
    bool started_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool busy_ = false;
    bool failed_ = false;
    std::size_t delivered_ = 0;
    audio::host::ChunkCallback on_chunk_;
    audio::host::StreamErrorCallback on_error_;
    std::thread thread_;
};

struct FakeDevice {
    std::string id;
    std::optional<std::string> name;
    audio::host::InputFormat format{48000, 2, audio::host::SampleFormat::F32, {}};
    std::optional<std::string> format_error;
};

class FakeAudioHost : public audio::host::AudioHost {
public:
    std::string name() const override { return "fake"; }
    expected<std::vector<audio::host::Device>, std::string> input_devices() override;
    std::optional<audio::host::Device> default_input_device() override;
    expected<audio::host::InputFormat, std::string> default_input_format(const audio::host::Device& device) override;
    expected<std::unique_ptr<audio::host::InputStream>, std::string> build_input_stream(
        const audio::host::Device& device, const audio::host::InputFormat& format, audio::host::ChunkCallback on_chunk,
        audio::host::StreamErrorCallback on_error) override;
    expected<std::unique_ptr<audio::host::OutputStream>, std::string> open_default_output(
        std::uint32_t sample_rate, std::uint16_t channels, audio::host::RenderCallback render) override;

    // Configuration (set before use).
    std::vector<FakeDevice> devices;
    std::optional<std::string> default_id;
    std::optional<std::string> enumeration_error;
    std::optional<std::string> build_error;
    std::optional<std::string> start_error;
    std::optional<std::string> output_error;
    // What waking the open output answers (the host must outlive the output).
    std::optional<std::string> wake_error;

    // Streams built so far, oldest first.
    std::shared_ptr<FakeStreamControl> stream(std::size_t index) const;
    std::shared_ptr<FakeStreamControl> last_stream() const;
    std::size_t stream_count() const;

    // The open output's render callback and how often it was woken.
    audio::host::RenderCallback render;
    std::uint32_t output_rate = 0;
    std::uint16_t output_channels = 0;
    std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeStreamControl>> streams_;
};

// A FakeAudioHost with one device.
std::shared_ptr<FakeAudioHost> make_fake_host(audio::host::InputFormat format, std::string name = "Fake Mic");

}  // namespace voxtera::testutil
