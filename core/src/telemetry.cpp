/*
 * Keeps usage events in a small queue backed by a JSON file and posts them in batches to a
 * configured endpoint. Recording appends to the queue and rewrites the file, then may hand a job
 * to a background thread; flush runs the same upload on the caller's thread. An upload takes the
 * whole queue, sends it with no lock on the queue held, and then either drops the events from the
 * file or puts them back in front. Three mutexes divide the work: mu for queue and file, upload_mu
 * for the exchange, thread_mu for the job slot. Where two are needed, upload_mu is taken before
 * mu, and thread_mu is released before either.
 */
#include "voxtera/telemetry.hpp"

#include "voxtera/fsutil.hpp"
#include "voxtera/log.hpp"
#include "voxtera/paths.hpp"
#include "voxtera/text.hpp"
#include "voxtera/threads.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace voxtera::telemetry {

namespace {

// APP_VERSION: set once, then read from any thread.
std::once_flag app_version_once;
std::string app_version_value;
std::atomic<bool> app_version_set{false};

// The token and endpoint as uploads use them; nothing when either is missing, or when the
// token could not travel as a header value.
struct Access {
    std::string endpoint;
    std::string token;
};

// Trailing slashes go because upload appends "/telemetry" itself: a base ending in "//" would
// otherwise give three slashes in a row. An endpoint made up of slashes alone ends up empty and
// counts as missing.
std::optional<Access> usable_access(std::string_view endpoint, std::string_view api_token) {
    const std::string_view token = text::trim_lenient(api_token);
    std::string_view base = text::trim_lenient(endpoint);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (token.empty() || base.empty()) return std::nullopt;
    if (!http::header_value_allowed(token)) return std::nullopt;
    return Access{std::string(base), std::string(token)};
}

// A missing key and an explicit null both mean "no value" and leave valid alone; a wrong type or
// range clears it. The flag is never set back to true here, so a caller can pass one flag through
// several reads and test it once at the end.
std::optional<std::uint32_t> optional_u32(const nlohmann::json& j, const char* key, bool& valid) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    // The range is checked at 64 bits, before narrowing: 4294967295 passes, while 4294967296 is
    // refused instead of wrapping to 0. Negative numbers and fractions fail the unsigned test.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        valid = false;
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::optional<std::string> optional_text(const nlohmann::json& j, const char* key, bool& valid) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        valid = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Shared by both JSON types. With ordered_json the keys keep the order of these assignments; with
// plain json they come out sorted. An absent optional leaves its key out, which read_event reads
// back as absent.
template <typename Json>
void fill(Json& j, const TelemetryEvent& e) {
    j = Json::object();
    j["mode"] = e.mode;
    j["ok"] = e.ok;
    if (e.words) j["words"] = *e.words;
    if (e.duration_ms) j["durationMs"] = *e.duration_ms;
    if (e.error_code) j["errorCode"] = *e.error_code;
    j["os"] = e.os;
    if (e.app_version) j["appVersion"] = *e.app_version;
}

// The default error handler throws on invalid UTF-8; this one writes a replacement character, so
// one odd string in an event cannot stop the whole queue from being saved or sent.
std::string dump_lenient(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_lenient(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_events_file(const std::filesystem::path& path, const std::vector<TelemetryEvent>& events) {
    std::error_code ec;
    // An empty queue is stored as no file at all. The error code overload keeps remove from
    // throwing, and its result is ignored.
    if (events.empty()) {
        std::filesystem::remove(path, ec);
        return;
    }
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    // The push converts the event through to_json. The file is then written with mode 0600,
    // readable and writable by its owner alone; a failed write is ignored and the events stay in
    // memory.
    for (const auto& e : events) array.push_back(e);
    (void)fsutil::write_file_atomic(path, dump_lenient(array), 0600);
}

// The oldest events sit at the front, so the surplus is cut there: with a limit of 80, a list of
// 83 loses its first 3.
void keep_newest(std::vector<TelemetryEvent>& events) {
    if (events.size() > kMaxQueued) {
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events.size() - kMaxQueued));
    }
}

std::uint64_t unix_secs(const clock::Clock& clock) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would become a huge number when cast
    // to unsigned; it is reported as 0.
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

// ---- events ----------------------------------------------------------------------------------

TelemetryEvent TelemetryEvent::now(std::string_view mode, bool ok, std::uint32_t words,
                                   std::optional<std::string> error_code, double duration_secs) {
    TelemetryEvent e;
    e.mode = std::string(mode);
    e.ok = ok;
    // Zero words means "not known" and leaves the field out.
    if (words != 0) e.words = words;
    e.error_code = std::move(error_code);
    const double ms = std::round(duration_secs * 1000.0);  // halves away from zero; NaN stays NaN
    // False for NaN, negative values and zero, so these leave no duration: 0.0004 s rounds to 0 ms
    // and is left out, 1.5 s is kept as 1500.
    if (ms > 0) {
        constexpr double cap = std::numeric_limits<std::uint32_t>::max();
        // The cap is tested before the cast because converting a double outside the target's range
        // is undefined behaviour.
        e.duration_ms = ms >= cap ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(ms);
    }
    e.os = std::string(kOs);
    e.app_version = telemetry::app_version();
    return e;
}

void to_json(nlohmann::ordered_json& j, const TelemetryEvent& e) { fill(j, e); }

void to_json(nlohmann::json& j, const TelemetryEvent& e) { fill(j, e); }

bool read_event(const nlohmann::json& j, TelemetryEvent& out) {
    if (!j.is_object()) return false;
    auto mode = j.find("mode");
    auto ok = j.find("ok");
    auto os = j.find("os");
    if (mode == j.end() || !mode->is_string() || ok == j.end() || !ok->is_boolean() || os == j.end() ||
        !os->is_string()) {
        return false;
    }
    // The required fields are already checked; the optional ones may be absent, but one of the
    // wrong type rejects the event. The result is built in a local, so out is untouched when false
    // is returned.
    bool valid = true;
    TelemetryEvent e;
    e.mode = mode->get<std::string>();
    e.ok = ok->get<bool>();
    e.os = os->get<std::string>();
    e.words = optional_u32(j, "words", valid);
    e.duration_ms = optional_u32(j, "durationMs", valid);
    e.error_code = optional_text(j, "errorCode", valid);
    e.app_version = optional_text(j, "appVersion", valid);
    if (!valid) return false;
    out = std::move(e);
    return true;
}

// The first call wins and later ones do nothing. The release store comes after the string is
// written, so a reader that sees the flag also sees the full string.
void set_app_version(std::string_view version) {
    std::call_once(app_version_once, [&] {
        app_version_value = std::string(version);
        app_version_set.store(true, std::memory_order_release);
    });
}

std::string app_version() {
    // Pairs with the release store in set_app_version. The string does not change after that, so
    // it can be copied without a lock.
    if (app_version_set.load(std::memory_order_acquire)) return app_version_value;
    return std::string(kDefaultAppVersion);
}

// Unlike an event, this payload writes zeros: NaN, negative or tiny durations give durationMs 0
// and not a missing key.
nlohmann::json transform_payload(std::uint32_t words, double duration_secs) {
    const double ms = std::round(duration_secs * 1000.0);
    std::uint64_t duration_ms = 0;
    if (ms > 0) {
        // The largest 64-bit integer has no exact double, but 2^64 does; anything at or above it
        // is clamped, since the cast would be undefined.
        constexpr double limit = 18446744073709551616.0;  // 2^64
        duration_ms = ms >= limit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ms);
    }
    nlohmann::json j = nlohmann::json::object();
    j["appVersion"] = app_version();
    j["durationMs"] = duration_ms;
    j["ok"] = true;
    j["os"] = std::string(kOs);
    j["words"] = words;
    return j;
}

std::filesystem::path queue_path() {
    const std::filesystem::path dir = paths::config_dir();
    if (dir.empty()) return {};  // no home folder: nowhere to keep it
    return dir / "telemetry-queue.json";
}

http::ClientOptions upload_client_options() {
    http::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(6);
    o.request_timeout = std::chrono::seconds(12);
    o.redirects = http::Redirects::Refuse;
    return o;
}

// The version at the top level is the one running at the time of sending. Events keep the version
// they were recorded with, so the two can differ for events loaded from an older queue file.
std::string upload_body(const std::vector<TelemetryEvent>& events, const clock::Clock& clock) {
    nlohmann::json body = nlohmann::json::object();
    body["appVersion"] = app_version();
    body["events"] = nlohmann::json::array();
    for (const auto& e : events) body["events"].push_back(nlohmann::json(e));
    body["os"] = std::string(kOs);
    body["sentAt"] = unix_secs(clock);
    return dump_lenient(body);
}

void write_queue_file(const std::vector<TelemetryEvent>& events) { write_events_file(queue_path(), events); }

// ---- the queue -------------------------------------------------------------------------------

struct Queue::State {
    explicit State(QueueOptions o) : options(std::move(o)) {}

    QueueOptions options;

    // Guards the queue, its file and the last attempt time; never held during an exchange.
    std::mutex mu;
    // Set by the first load attempt, even a failed one; the file is not read again after that.
    bool loaded = false;
    std::vector<TelemetryEvent> events;
    // The events of the upload in flight: out of the queue, but still in the file until the
    // service has accepted them.
    std::vector<TelemetryEvent> in_flight;
    // Start of the last upload that had events to send, or the time of loading if there was none.
    // Steady time keeps changes to the system clock out of the interval.
    std::chrono::steady_clock::time_point last_attempt{};

    // Serialises uploads: one at a time.
    std::mutex upload_mu;
    std::once_flag client_once;
    std::unique_ptr<http::Client> client;

    // The upload thread and the one upload asked of it.
    std::mutex thread_mu;
    // The _any variant is needed for waiting with a stop token.
    std::condition_variable_any thread_cv;
    StoppableLoop thread;
    // A single slot: a newer request replaces one not yet started. No events are lost by that,
    // since an upload takes everything queued.
    std::optional<Access> pending;
    // True while the thread works on a job outside thread_mu; wait_idle relies on it.
    bool uploading = false;
    bool stopping = false;
    std::atomic<bool> cancel{false};

    // The methods ending in _locked expect the caller to hold mu, which is not recursive.
    void ensure_loaded_locked();
    void write_file_locked() const;
    void restore_locked(std::vector<TelemetryEvent> taken);
    void restore(std::vector<TelemetryEvent> taken);
    void upload_failed(std::vector<TelemetryEvent> taken);
    const http::Client& upload_client();
    void upload(std::string_view endpoint, std::string_view api_token);
    void request_upload(std::string endpoint, std::string token);
    void upload_loop(const std::stop_token& stop);
};

// Loads the file once: a file that does not read as a list of events counts as empty and is
// left as it is until the next write replaces it.
void Queue::State::ensure_loaded_locked() {
    if (loaded) return;
    loaded = true;
    // Set before the early returns below, so the upload interval counts from the first use of the
    // queue even when there is no readable file.
    last_attempt = options.monotonic_now();
    std::string content, error;
    if (!fsutil::read_file(options.path(), content, error) || !text::is_valid_utf8(content)) return;
    nlohmann::json array;
    try {
        array = nlohmann::json::parse(content);
    } catch (const nlohmann::json::exception&) {
        return;
    }
    if (!array.is_array()) return;
    std::vector<TelemetryEvent> read;
    for (const auto& item : array) {
        TelemetryEvent e;
        if (!read_event(item, e)) return;  // one bad element discards the whole file
        read.push_back(std::move(e));
    }
    keep_newest(read);
    events = std::move(read);
}

// The file holds every event not yet accepted by the service: those of an upload in flight
// first (they are older), then the waiting ones; the newest 80, as a failed upload would keep.
void Queue::State::write_file_locked() const {
    if (in_flight.empty()) {
        write_events_file(options.path(), events);
        return;
    }
    // Works on a copy, so in_flight and events keep their contents. With 30 in flight and 60
    // waiting, the file loses the 10 oldest in flight.
    std::vector<TelemetryEvent> unsent = in_flight;
    unsent.insert(unsent.end(), events.begin(), events.end());
    keep_newest(unsent);
    write_events_file(options.path(), unsent);
}

void Queue::State::restore_locked(std::vector<TelemetryEvent> taken) {
    // Loading must come first: a later load would replace events and lose what was restored here.
    ensure_loaded_locked();
    // The returned events are older than the waiting ones, so they go in front, and keep_newest
    // drops them first when the list is too long.
    taken.insert(taken.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    keep_newest(taken);
    events = std::move(taken);
    write_file_locked();
}

void Queue::State::restore(std::vector<TelemetryEvent> taken) {
    std::lock_guard lock(mu);
    restore_locked(std::move(taken));
}

// The events of a failed upload go back in front of the queue; they never leave the file.
void Queue::State::upload_failed(std::vector<TelemetryEvent> taken) {
    std::lock_guard lock(mu);
    // Must be cleared before restoring, or write_file_locked would write these events twice, once
    // from in_flight and once from events.
    in_flight.clear();
    restore_locked(std::move(taken));
}

const http::Client& Queue::State::upload_client() {
    // Made on the first upload. If make_client throws, call_once lets the next upload try again.
    std::call_once(client_once, [&] { client = options.make_client(options.upload_client); });
    return *client;
}

// One upload attempt of everything queued; the caller holds upload_mu.
void Queue::State::upload(std::string_view endpoint, std::string_view api_token) {
    auto access = usable_access(endpoint, api_token);
    if (!access) return;

    std::vector<TelemetryEvent> taken;
    {
        std::lock_guard lock(mu);
        ensure_loaded_locked();
        if (events.empty()) return;
        // The swap leaves events empty, so events recorded during the exchange gather there and
        // are not mixed with those being sent.
        taken.swap(events);
        in_flight = taken;  // the file is left as it is: it still holds them
        // Set before the outcome is known, so a failed attempt also restarts the interval. The
        // early returns above leave it unchanged.
        last_attempt = options.monotonic_now();
    }

    http::Request request = http::json_post(fmt::format("{}/telemetry", access->endpoint),
                                            upload_body(taken, *options.wall_clock), access->token);
    // The destructor sets this flag, so a running exchange can be given up.
    request.cancel = &cancel;
    auto sent = upload_client().send(request);
    if (!sent) {
        log::line("[telemetry] flush network error={}", sent.error().message);
        upload_failed(std::move(taken));
        return;
    }
    // A reply outside 200 to 299 is treated like a network error: the events go back to the queue.
    if (sent->status >= 200 && sent->status <= 299) {
        // Only the accepted events leave the file. Events recorded while the upload ran stay:
        // it is rewritten from the queue as it is now (removed when the queue is empty).
        std::lock_guard lock(mu);
        in_flight.clear();
        write_file_locked();
        return;
    }
    log::line("[telemetry] flush failed: status={}", sent->status);
    upload_failed(std::move(taken));
}

void Queue::State::request_upload(std::string endpoint, std::string token) {
    {
        std::lock_guard lock(thread_mu);
        if (stopping) return;
        pending = Access{std::move(endpoint), std::move(token)};
        // The thread starts with the first job. It begins by locking thread_mu, so it cannot look
        // at pending before this block ends.
        if (!thread.running()) {
            thread = StoppableLoop("telemetry", [this](std::stop_token stop) { upload_loop(stop); });
        }
    }
    thread_cv.notify_all();
}

void Queue::State::upload_loop(const std::stop_token& stop) {
    std::unique_lock lock(thread_mu);
    for (;;) {
        // The condition is tested before sleeping, so a notification sent earlier is not lost. A
        // stop request also ends the wait, perhaps with pending empty, so the next line must run
        // before pending is read.
        thread_cv.wait(lock, stop, [&] { return stopping || pending.has_value(); });
        if (stopping || stop.stop_requested()) return;
        Access job = std::move(*pending);
        // Moving out of an optional leaves it engaged; without the reset the loop would run the
        // emptied job again.
        pending.reset();
        // Set before the lock is released, so wait_idle finds no gap between the cleared slot and
        // the running upload.
        uploading = true;
        // With the lock released, new requests can be stored and the destructor can set its flags
        // during an upload.
        lock.unlock();
        {
            std::lock_guard one_at_a_time(upload_mu);
            upload(job.endpoint, job.token);
        }
        lock.lock();
        uploading = false;
        // Wakes wait_idle, which waits on the same condition variable.
        thread_cv.notify_all();
    }
}

Queue::Queue(QueueOptions options) : state_(std::make_unique<State>(std::move(options))) {}

// The flags change under thread_mu, so the loop cannot miss them between its test and its sleep.
// The thread is then waited for without a practical time limit, because its loop uses the State
// that is freed next. A dropped job loses no events: they are still in the queue and its file.
Queue::~Queue() {
    {
        std::lock_guard lock(state_->thread_mu);
        state_->stopping = true;
        state_->pending.reset();
        state_->cancel = true;
    }
    state_->thread_cv.notify_all();
    (void)state_->thread.stop(std::chrono::milliseconds::max());
}

// Returns a copy, without the events of an upload in flight.
std::vector<TelemetryEvent> Queue::events() {
    std::lock_guard lock(state_->mu);
    state_->ensure_loaded_locked();
    return state_->events;
}

void Queue::record_local(std::string_view endpoint, std::string_view api_token, TelemetryEvent event) {
    const std::string_view token = text::trim_lenient(api_token);
    // Without a usable token and an endpoint the event is dropped, not kept for later.
    if (token.empty() || text::trim_lenient(endpoint).empty() || !http::header_value_allowed(token)) return;
    State& s = *state_;
    bool upload_now = false;
    {
        std::lock_guard lock(s.mu);
        s.ensure_loaded_locked();
        s.events.push_back(std::move(event));
        keep_newest(s.events);
        s.write_file_locked();
        // Decided under mu, since it reads both the queue and the last attempt time. On the first
        // use the interval has just begun, so a full batch is what would trigger an upload then.
        upload_now = s.events.size() >= kUploadBatch || s.options.monotonic_now() - s.last_attempt >= kUploadInterval;
    }
    // Called after mu is released. The caller does not wait for the network, and upload trims the
    // raw values itself.
    if (upload_now) s.request_upload(std::string(endpoint), std::string(api_token));
}

// Blocks until an upload already running has ended, then sends what is queued by then.
void Queue::flush(std::string_view endpoint, std::string_view api_token) {
    std::lock_guard one_at_a_time(state_->upload_mu);
    state_->upload(endpoint, api_token);
}

void Queue::restore_events(std::vector<TelemetryEvent> events) { state_->restore(std::move(events)); }

// Waits for the background job and the one being run, not for a flush on another thread. It also
// returns once the queue is shutting down.
void Queue::wait_idle() {
    std::unique_lock lock(state_->thread_mu);
    state_->thread_cv.wait(lock, [&] { return state_->stopping || (!state_->pending && !state_->uploading); });
}

}  // namespace voxtera::telemetry
