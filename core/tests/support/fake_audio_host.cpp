/*
 * Plays the part of a sound server in memory, so a test can feed audio and failures into code that
 * expects real devices. The host hands out stream objects and keeps a shared control for each
 * input stream; the test queues chunks or an error there, and the control's own thread passes them
 * to the callbacks given at build time. One mutex and condition variable per control guard its
 * queue and flags. Delivery begins with start() and ends at a failure or when the stream object is
 * destroyed.
 */
#include "fake_audio_host.hpp"

namespace voxtera::testutil {

using namespace voxtera::audio;

// ---------------------------------------------------------------------------------------------

class FakeInputStream : public host::InputStream {
public:
    explicit FakeInputStream(std::shared_ptr<FakeStreamControl> control, std::optional<std::string> start_error)
        : control_(std::move(control)), start_error_(std::move(start_error)) {}
    // close() joins the thread, so no callback runs once the stream object is gone. Destroying it
    // from inside a callback would make the thread join itself.
    ~FakeInputStream() override { control_->close(); }

    expected<void, std::string> start() override {
        // The error was copied when the stream was built; changing the host's start_error later
        // affects only streams built after that.
        if (start_error_) return unexpected(*start_error_);
        std::lock_guard lock(control_->mutex_);
        if (!control_->started_) {
            control_->started_ = true;
            // The thread gets a plain pointer because a shared one would let it keep its own
            // control alive. The pointer stays valid since the control's destructor joins the
            // thread first.
            control_->thread_ = std::thread([c = control_.get()] { c->run(); });
        }
        return {};
    }

    bool failed() const override {
        std::lock_guard lock(control_->mutex_);
        return control_->failed_;
    }

private:
    std::shared_ptr<FakeStreamControl> control_;
    std::optional<std::string> start_error_;
};

FakeStreamControl::~FakeStreamControl() { close(); }

void FakeStreamControl::push(OwnedChunk chunk) {
    std::lock_guard lock(mutex_);
    // Chunks for a failed or closed stream are dropped silently; chunks pushed before start() stay
    // queued until the thread runs.
    if (failed_ || closed_) return;
    queue_.emplace_back(std::move(chunk));
    cv_.notify_all();
}

void FakeStreamControl::fail(const std::string& message) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(message);
        cv_.notify_all();
    }
    drain();
}

void FakeStreamControl::drain() {
    std::unique_lock lock(mutex_);
    // An unstarted stream has no thread to empty the queue, so this returns at once instead of
    // blocking. Never call it from a stream callback: busy_ stays true until that callback
    // returns.
    cv_.wait(lock, [&] { return closed_ || !started_ || (queue_.empty() && !busy_); });
}

bool FakeStreamControl::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t FakeStreamControl::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

void FakeStreamControl::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        // After a failure the thread stays parked here until close(), whatever is still pushed.
        cv_.wait(lock, [&] { return closing_ || (!queue_.empty() && !failed_); });
        if (closing_) break;
        auto item = std::move(queue_.front());
        queue_.pop_front();
        // The item has left the queue but is not delivered yet. With two chunks pushed, the queue
        // is already empty while the second is in its callback, and only busy_ keeps drain()
        // waiting.
        busy_ = true;
        // Callbacks run without the lock, so they may call push() or the getters on this control.
        lock.unlock();
        if (auto* chunk = std::get_if<OwnedChunk>(&item)) {
            std::visit(
                [&](const auto& v) {
                    using T = typename std::decay_t<decltype(v)>::value_type;
                    on_chunk_(host::Chunk(std::span<const T>(v)));
                },
                *chunk);
        } else {
            on_error_(std::get<std::string>(item));
        }
        lock.lock();
        busy_ = false;
        if (std::holds_alternative<OwnedChunk>(item)) {
            ++delivered_;
        } else {
            failed_ = true;
            // Emptying the queue also lets drain() finish, as nothing is taken from it once
            // failed_ is set.
            queue_.clear();  // a failed stream delivers nothing more
        }
        cv_.notify_all();
    }
    closed_ = true;
    cv_.notify_all();
}

void FakeStreamControl::close() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        closed_ = true;
        // Moving the thread out under the lock makes a second close() harmless: the stream's
        // destructor and the control's both call it.
        thread = std::move(thread_);
        cv_.notify_all();
    }
    // The join must come after the lock is released, because run() needs the mutex to leave its
    // loop.
    if (thread.joinable()) thread.join();
}

// ---------------------------------------------------------------------------------------------

class FakeOutputStream : public host::OutputStream {
public:
    explicit FakeOutputStream(const FakeAudioHost& host) : host_(host) {}
    expected<void, std::string> wake() override {
        // Failed wakes are counted too.
        host_.wakes->fetch_add(1);
        if (host_.wake_error) return unexpected(*host_.wake_error);
        return {};
    }

private:
    const FakeAudioHost& host_;
};

expected<std::vector<host::Device>, std::string> FakeAudioHost::input_devices() {
    if (enumeration_error) return unexpected(*enumeration_error);
    std::vector<host::Device> out;
    for (const auto& d : devices) out.push_back({d.id, d.name});
    return out;
}

std::optional<host::Device> FakeAudioHost::default_input_device() {
    if (!default_id) return std::nullopt;
    for (const auto& d : devices) {
        if (d.id == *default_id) return host::Device{d.id, d.name};
    }
    return std::nullopt;
}

expected<host::InputFormat, std::string> FakeAudioHost::default_input_format(const host::Device& device) {
    for (const auto& d : devices) {
        if (d.id != device.id) continue;
        if (d.format_error) return unexpected(*d.format_error);
        return d.format;
    }
    return unexpected("no such device");
}

expected<std::unique_ptr<host::InputStream>, std::string> FakeAudioHost::build_input_stream(
    const host::Device& device, const host::InputFormat& format, host::ChunkCallback on_chunk,
    host::StreamErrorCallback on_error) {
    if (build_error) return unexpected(*build_error);
    auto control = std::make_shared<FakeStreamControl>();
    control->format = format;
    control->device_id = device.id;
    control->on_chunk_ = std::move(on_chunk);
    control->on_error_ = std::move(on_error);
    {
        std::lock_guard lock(mutex_);
        // The host shares ownership, so a test can still read closed() and delivered() after the
        // code under test has dropped its stream. Failed builds return earlier and are not
        // counted.
        streams_.push_back(control);
    }
    return std::unique_ptr<host::InputStream>(std::make_unique<FakeInputStream>(control, start_error));
}

expected<std::unique_ptr<host::OutputStream>, std::string> FakeAudioHost::open_default_output(
    std::uint32_t sample_rate, std::uint16_t channels, host::RenderCallback callback) {
    if (output_error) return unexpected(*output_error);
    // Only the latest output is remembered; a failed open leaves the earlier callback and format
    // in place.
    render = std::move(callback);
    output_rate = sample_rate;
    output_channels = channels;
    return std::unique_ptr<host::OutputStream>(std::make_unique<FakeOutputStream>(*this));
}

std::shared_ptr<FakeStreamControl> FakeAudioHost::stream(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < streams_.size() ? streams_[index] : nullptr;
}

std::shared_ptr<FakeStreamControl> FakeAudioHost::last_stream() const {
    std::lock_guard lock(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
}

std::size_t FakeAudioHost::stream_count() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

std::shared_ptr<FakeAudioHost> make_fake_host(host::InputFormat format, std::string name) {
    auto h = std::make_shared<FakeAudioHost>();
    h->devices.push_back(FakeDevice{"fake-0", std::move(name), std::move(format), std::nullopt});
    h->default_id = "fake-0";
    return h;
}

}  // namespace voxtera::testutil
