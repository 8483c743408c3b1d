// The audio host on libpulse's asynchronous API. One context per process, driven by a threaded
// main loop: every stream callback runs on that loop's thread with the loop's lock held, and
// every call from another thread takes the lock around its libpulse calls.

#include "voxtera/audio/pulse.hpp"
#include "voxtera/log.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <functional>
#include <mutex>

namespace voxtera::audio::host {

namespace {

constexpr int kTimeoutMs = 5000;
constexpr pa_usec_t kCaptureFragmentUs = 20'000;  // ~20 ms chunks (the server's default is 2 s)
constexpr pa_usec_t kPlaybackLatencyUs = 50'000;

std::string pa_text(int error) { return pa_strerror(error); }

// Locks the main loop unless already on its thread (where the lock is held).
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
        if (loop_) pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() {
        if (loop_) pa_threaded_mainloop_unlock(loop_);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

class Connection {
public:
    Connection() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return;
        pa_threaded_mainloop_set_name(loop_, "voxtera-pulse");
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }
    ~Connection() {
        if (!loop_) return;
        {
            LoopLock lock(loop_);
            drop_context();
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // With the loop locked: a ready context, connecting (again) when the server went away.
    // Returns an error text on failure.
    expected<void, std::string> ensure_ready() {
        if (!loop_) return unexpected("Failed to start the PulseAudio main loop");
        if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
        drop_context();
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Voxtera");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.quorvandel.voxtera");
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Voxtera", props);
        pa_proplist_free(props);
        if (!context_) return unexpected("Failed to create a PulseAudio context");
        pa_context_set_state_callback(context_, &Connection::on_context_state, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            std::string error = pa_text(pa_context_errno(context_));
            drop_context();
            return unexpected(error);
        }
        const bool settled = wait_for([&] {
            const auto state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
        std::string error =
            settled ? pa_text(pa_context_errno(context_)) : std::string("Timeout connecting to the sound server");
        drop_context();
        return unexpected(error);
    }

    // With the loop locked: waits (up to 5 s) until `done` holds; false on timeout.
    template <typename Pred>
    bool wait_for(Pred done) {
        struct Deadline {
            pa_threaded_mainloop* loop;
            bool expired = false;
        } deadline{loop_};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, static_cast<pa_usec_t>(kTimeoutMs) * 1000);
        pa_time_event* event = api->time_new(
            api, &when,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
                auto* d = static_cast<Deadline*>(user);
                d->expired = true;
                pa_threaded_mainloop_signal(d->loop, 0);
            },
            &deadline);
        while (!done() && !deadline.expired) pa_threaded_mainloop_wait(loop_);
        api->time_free(event);
        return done();
    }

    // With the loop locked: waits for an operation; false when it did not complete.
    bool wait_operation(pa_operation* op) {
        if (!op) return false;
        wait_for([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        return done;
    }

    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    std::string last_error() const {
        return context_ ? pa_text(pa_context_errno(context_)) : std::string("Not connected");
    }

private:
    static void on_context_state(pa_context*, void* user) { static_cast<Connection*>(user)->signal(); }

    void drop_context() {
        if (!context_) return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// ---------------------------------------------------------------------------------------------

struct SourceQuery {
    explicit SourceQuery(Connection* c) : connection(c) {}
    Connection* connection;
    bool found = false;
    bool is_monitor = false;
    std::string name;
    std::optional<std::string> description;
    pa_sample_spec spec{};
    pa_channel_map map{};
    std::vector<Device> devices;
    bool list = false;
};

std::optional<std::string> readable_name(const pa_source_info* info) {
    if (info->description && *info->description) return std::string(info->description);
    if (info->name && *info->name) return std::string(info->name);
    return std::nullopt;
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* q = static_cast<SourceQuery*>(user);
    if (eol == 0 && info) {
        if (q->list) {
            if (info->monitor_of_sink == PA_INVALID_INDEX) {
                q->devices.push_back(Device{info->name ? info->name : "", readable_name(info)});
            }
        } else {
            q->found = true;
            q->is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            q->name = info->name ? info->name : "";
            q->description = readable_name(info);
            q->spec = info->sample_spec;
            q->map = info->channel_map;
        }
    }
    q->connection->signal();
}

std::optional<SourceQuery> query_source(Connection& connection, const std::string& name) {
    SourceQuery q(&connection);
    if (!connection.wait_operation(
            pa_context_get_source_info_by_name(connection.context(), name.c_str(), on_source_info, &q)) ||
        !q.found) {
        return std::nullopt;
    }
    return q;
}

// ---------------------------------------------------------------------------------------------

// The life of one stream, shared by the input and the output: whether it has started, is being
// closed by us or has ended on its own (a removed device, a server gone), the wait until it is
// ready and its closing. Everything with the loop locked; `on_ended` runs on the loop's thread
// with the server's error code when a started stream ends on its own.
class StreamState {
public:
    StreamState(Connection& connection, std::function<void(int error)> on_ended)
        : connection_(connection), on_ended_(std::move(on_ended)) {}
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;

    // Takes a new, not yet connected stream and follows its state (its data callback is the
    // owner's).
    void attach(pa_stream* stream) {
        stream_ = stream;
        started_ = closing_ = failed_ = false;
        pa_stream_set_state_callback(stream_, &StreamState::on_state, this);
    }

    pa_stream* get() const { return stream_; }
    bool failed() const { return failed_; }

    // Once connected: waits (up to 5 s) until the stream is ready. On failure the stream's end is
    // ours to report (no on_ended), and the error text is given ("Timeout waiting for the sound
    // server" when it never settled; the stream is then disconnected).
    expected<void, std::string> wait_ready() {
        const bool settled = connection_.wait_for([&] {
            const auto state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
            started_ = true;
            return {};
        }
        closing_ = true;
        if (!settled) {
            pa_stream_disconnect(stream_);
            return unexpected("Timeout waiting for the sound server");
        }
        return unexpected(connection_.last_error());
    }

    // Stops every callback, disconnects the stream and lets it go.
    void close() {
        if (!stream_) return;
        closing_ = true;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

private:
    static void on_state(pa_stream* s, void* user) {
        auto* self = static_cast<StreamState*>(user);
        self->connection_.signal();
        const auto state = pa_stream_get_state(s);
        if (!self->started_ || self->closing_ || self->failed_) return;
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            self->failed_ = true;
            pa_context* context = pa_stream_get_context(s);
            int error = context ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED;
            if (error == PA_OK) error = PA_ERR_CONNECTIONTERMINATED;
            self->on_ended_(error);
        }
    }

    Connection& connection_;
    std::function<void(int error)> on_ended_;
    pa_stream* stream_ = nullptr;
    bool started_ = false;
    bool closing_ = false;
    bool failed_ = false;
};

// ---------------------------------------------------------------------------------------------

class PulseInputStream : public InputStream {
public:
    PulseInputStream(std::shared_ptr<Connection> connection, pa_stream* stream, std::string device, SampleFormat format,
                     ChunkCallback on_chunk, StreamErrorCallback on_error)
        : connection_(std::move(connection)),
          state_(*connection_, [this](int error) { ended(error); }),
          device_(std::move(device)),
          format_(format),
          on_chunk_(std::move(on_chunk)),
          on_error_(std::move(on_error)) {
        state_.attach(stream);
        pa_stream_set_read_callback(stream, &PulseInputStream::on_read, this);
    }

    ~PulseInputStream() override {
        LoopLock lock(connection_->loop());
        state_.close();
    }

    expected<void, std::string> start() override {
        LoopLock lock(connection_->loop());
        pa_stream* stream = state_.get();
        const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1 everywhere: the server chooses
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kCaptureFragmentUs, spec));
        // No-move: a removed microphone ends the stream instead of switching to another one.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream, device_.c_str(), &attr, flags) < 0) {
            return unexpected(connection_->last_error());
        }
        return state_.wait_ready();
    }

    bool failed() const override {
        LoopLock lock(connection_->loop());
        return state_.failed();
    }

private:
    void ended(int error) {
        // A no-move stream whose source went away is killed by the server.
        on_error_(error == PA_ERR_KILLED ? "The device is no longer available (" + pa_text(error) + ")"
                                         : pa_text(error));
    }

    static void on_read(pa_stream* s, size_t, void* user) {
        auto* self = static_cast<PulseInputStream*>(user);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            if (data) self->deliver(data, bytes);  // a hole (no data) is skipped
            pa_stream_drop(s);
        }
    }

    void deliver(const void* data, size_t bytes) {
        if (format_ == SampleFormat::I16) {
            deliver_as<std::int16_t>(data, bytes);
        } else {
            deliver_as<float>(data, bytes);
        }
    }

    template <typename T>
    void deliver_as(const void* data, size_t bytes) {
        const size_t count = bytes / sizeof(T);
        if (count == 0) return;
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0) {
            on_chunk_(Chunk(std::span<const T>(static_cast<const T*>(data), count)));
            return;
        }
        std::vector<T> copy(count);
        std::memcpy(copy.data(), data, count * sizeof(T));
        on_chunk_(Chunk(std::span<const T>(copy)));
    }

    std::shared_ptr<Connection> connection_;
    StreamState state_;  // guarded by the loop's lock
    std::string device_;
    SampleFormat format_;
    ChunkCallback on_chunk_;
    StreamErrorCallback on_error_;
};

// ---------------------------------------------------------------------------------------------

// The tone stream is open only while the engine lives and plays only while a sound does: it
// starts corked, is uncorked when a sound is waiting and corked again once it has written half a
// second of silence, so the output can go idle (and the server suspend it) between tones. When
// the server has gone away (a restart), the next sound opens a new stream on a new connection.
class PulseOutputStream : public OutputStream {
public:
    PulseOutputStream(std::shared_ptr<Connection> connection, const pa_sample_spec& spec, RenderCallback render)
        : connection_(std::move(connection)),
          state_(*connection_, [](int error) { log::line("[sound] Output stream error: {}", pa_text(error)); }),
          spec_(spec),
          render_(std::move(render)) {}

    ~PulseOutputStream() override {
        LoopLock lock(connection_->loop());
        state_.close();
    }

    // With the loop locked and the context ready: connects a new stream, corked or playing.
    expected<void, std::string> open(bool corked) {
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
        pa_stream* stream =
            pa_stream_new_with_proplist(connection_->context(), "Voxtera notification sounds", &spec_, &map, props);
        pa_proplist_free(props);
        if (!stream) return unexpected(connection_->last_error());
        corked_ = corked;
        silent_frames_ = 0;
        state_.attach(stream);
        pa_stream_set_write_callback(stream, &PulseOutputStream::on_write, this);

        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackLatencyUs, &spec_));
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
        if (corked) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
        if (pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr) < 0) {
            std::string error = connection_->last_error();
            state_.close();
            return unexpected(error);
        }
        auto ready = state_.wait_ready();
        if (!ready) state_.close();
        return ready;
    }

    expected<void, std::string> wake() override {
        LoopLock lock(connection_->loop());
        pa_stream* stream = state_.get();
        if (!stream || state_.failed() || pa_stream_get_state(stream) != PA_STREAM_READY) {
            state_.close();
            if (auto ready = connection_->ensure_ready(); !ready) return unexpected(ready.error());
            if (auto opened = open(false); !opened) return opened;
            log::line("[sound] Output reopened");
            return {};
        }
        silent_frames_ = 0;
        if (corked_) {
            corked_ = false;
            if (pa_operation* op = pa_stream_cork(stream, 0, nullptr, nullptr)) pa_operation_unref(op);
        }
        return {};
    }

private:
    static constexpr double kCorkAfterSilenceSeconds = 0.5;

    static void on_write(pa_stream* stream, size_t bytes, void* user) {
        static_cast<PulseOutputStream*>(user)->write(stream, bytes);
    }

    void write(pa_stream* stream, size_t bytes) {
        const size_t frame = sizeof(float) * spec_.channels;
        while (bytes >= frame) {
            void* data = nullptr;
            size_t n = bytes;
            if (pa_stream_begin_write(stream, &data, &n) < 0 || !data || n < frame) return;
            n -= n % frame;
            std::span<float> out(static_cast<float*>(data), n / sizeof(float));
            if (render_(out)) {
                silent_frames_ = 0;
            } else {
                silent_frames_ += n / frame;
            }
            if (pa_stream_write(stream, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            bytes -= std::min(bytes, n);
        }
        // Past the last sound by enough silence that it has been heard to its end: pause.
        if (!corked_ && silent_frames_ >= static_cast<std::uint64_t>(kCorkAfterSilenceSeconds * spec_.rate)) {
            corked_ = true;
            if (pa_operation* op = pa_stream_cork(stream, 1, nullptr, nullptr)) pa_operation_unref(op);
        }
    }

    std::shared_ptr<Connection> connection_;
    StreamState state_;  // guarded by the loop's lock, like the members below
    const pa_sample_spec spec_;
    RenderCallback render_;
    bool corked_ = false;
    std::uint64_t silent_frames_ = 0;
};

// ---------------------------------------------------------------------------------------------

class PulseHost : public AudioHost {
public:
    PulseHost() : connection_(std::make_shared<Connection>()) {}

    std::string name() const override { return "PulseAudio"; }

    expected<std::vector<Device>, std::string> input_devices() override {
        LoopLock lock(connection_->loop());
        if (auto ready = connection_->ensure_ready(); !ready) return unexpected(ready.error());
        return list_inputs();
    }

    std::optional<Device> default_input_device() override {
        LoopLock lock(connection_->loop());
        if (!connection_->ensure_ready()) return std::nullopt;
        struct ServerQuery {
            Connection* connection;
            std::optional<std::string> default_source;
        } server{connection_.get(), std::nullopt};
        auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
            auto* s = static_cast<ServerQuery*>(user);
            if (info && info->default_source_name) s->default_source = info->default_source_name;
            s->connection->signal();
        };
        if (!connection_->wait_operation(pa_context_get_server_info(connection_->context(), on_server, &server))) {
            return std::nullopt;
        }
        if (server.default_source) {
            auto source = query_source(*connection_, *server.default_source);
            if (source && !source->is_monitor) return Device{source->name, source->description};
        }
        // Without a microphone the server makes the output's monitor the default source: that
        // would record whatever the speakers play. The first real input is used instead, if any.
        auto inputs = list_inputs();
        if (!inputs || inputs->empty()) return std::nullopt;
        return inputs->front();
    }

    expected<InputFormat, std::string> default_input_format(const Device& device) override {
        LoopLock lock(connection_->loop());
        if (auto ready = connection_->ensure_ready(); !ready) return unexpected(ready.error());
        auto source = query_source(*connection_, device.id);
        if (!source) return unexpected(connection_->last_error());
        InputFormat format;
        format.sample_rate = source->spec.rate;
        format.channels = source->spec.channels;
        switch (source->spec.format) {
            case PA_SAMPLE_S16NE: format.format = SampleFormat::I16; break;
            case PA_SAMPLE_FLOAT32NE: format.format = SampleFormat::F32; break;
            default:
                // Any other native format (s24, s32, u8, ...): the server converts to float.
                format.format = SampleFormat::F32;
                format.conversion_note =
                    std::string("server converts from ") + pa_sample_format_to_string(source->spec.format);
        }
        return format;
    }

    expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const Device& device,
                                                                           const InputFormat& format,
                                                                           ChunkCallback on_chunk,
                                                                           StreamErrorCallback on_error) override {
        LoopLock lock(connection_->loop());
        if (auto ready = connection_->ensure_ready(); !ready) return unexpected(ready.error());
        pa_sample_spec spec{};
        if (format.format == SampleFormat::I16) {
            spec.format = PA_SAMPLE_S16NE;
        } else if (format.format == SampleFormat::F32) {
            spec.format = PA_SAMPLE_FLOAT32NE;
        } else {
            return unexpected(std::string("Sample format ") + std::string(short_name(format.format)) +
                              " is not offered by PulseAudio");
        }
        spec.rate = format.sample_rate;
        spec.channels = static_cast<std::uint8_t>(std::min<unsigned>(format.channels, 255));
        if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
            return unexpected(pa_text(PA_ERR_INVALID));
        }
        // Keep the source's own channel positions so the server does not remix.
        pa_channel_map map;
        auto source = query_source(*connection_, device.id);
        if (source && source->map.channels == spec.channels) {
            map = source->map;
        } else {
            pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        }
        pa_stream* stream = pa_stream_new(connection_->context(), "Voxtera capture", &spec, &map);
        if (!stream) return unexpected(connection_->last_error());
        return std::unique_ptr<InputStream>(std::make_unique<PulseInputStream>(
            connection_, stream, device.id, format.format, std::move(on_chunk), std::move(on_error)));
    }

    expected<std::unique_ptr<OutputStream>, std::string> open_default_output(std::uint32_t sample_rate,
                                                                             std::uint16_t channels,
                                                                             RenderCallback render) override {
        LoopLock lock(connection_->loop());
        if (auto ready = connection_->ensure_ready(); !ready) return unexpected(ready.error());
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sample_rate,
                            static_cast<std::uint8_t>(std::min<unsigned>(channels, 255))};
        if (channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
            return unexpected(pa_text(PA_ERR_INVALID));
        }
        auto output = std::make_unique<PulseOutputStream>(connection_, spec, std::move(render));
        if (auto opened = output->open(/*corked=*/true); !opened) return unexpected(opened.error());
        return std::unique_ptr<OutputStream>(std::move(output));
    }

private:
    // With the loop locked and the context ready: the sources that are not monitors of an
    // output, in the server's order.
    expected<std::vector<Device>, std::string> list_inputs() {
        SourceQuery q(connection_.get());
        q.list = true;
        if (!connection_->wait_operation(pa_context_get_source_info_list(connection_->context(), on_source_info, &q))) {
            return unexpected(connection_->last_error());
        }
        return std::move(q.devices);
    }

    std::shared_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<AudioHost> make_pulse_host() { return std::make_shared<PulseHost>(); }

std::shared_ptr<AudioHost> default_host() {
    // Created on first use and kept for the life of the process (never destroyed at exit, when
    // other threads may still hold streams).
    static auto* host = new std::shared_ptr<AudioHost>(std::make_shared<PulseHost>());
    return *host;
}

}  // namespace voxtera::audio::host
