#include "voxtera/telemetry.hpp"

#include "voxtera/fsutil.hpp"
#include "voxtera/log.hpp"
#include "voxtera/paths.hpp"
#include "voxtera/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace voxtera::telemetry {

namespace {

// APP_VERSION: set once, then read from any thread.
std::once_flag app_version_once;
std::string app_version_value;
std::atomic<bool> app_version_set{false};

std::string_view trim_any(std::string_view s) {
    if (text::is_valid_utf8(s)) return text::trim(s);
    const char* ws = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The token and endpoint as uploads use them; nothing when either is missing, or when the
// token could not travel as a header value.
struct Access {
    std::string endpoint;
    std::string token;
};

std::optional<Access> usable_access(std::string_view endpoint, std::string_view api_token) {
    const std::string_view token = trim_any(api_token);
    std::string_view base = trim_any(endpoint);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (token.empty() || base.empty()) return std::nullopt;
    if (!http::header_value_allowed(token)) return std::nullopt;
    return Access{std::string(base), std::string(token)};
}

std::optional<std::uint32_t> optional_u32(const nlohmann::json& j, const char* key, bool& valid) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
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

std::string dump_lenient(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_lenient(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_events_file(const std::filesystem::path& path, const std::vector<TelemetryEvent>& events) {
    std::error_code ec;
    if (events.empty()) {
        std::filesystem::remove(path, ec);
        return;
    }
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& e : events) array.push_back(e);
    (void)fsutil::write_file_atomic(path, dump_lenient(array), 0600);
}

void keep_newest(std::vector<TelemetryEvent>& events) {
    if (events.size() > kMaxQueued) {
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events.size() - kMaxQueued));
    }
}

std::uint64_t unix_secs(const clock::Clock& clock) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

// ---- events ----------------------------------------------------------------------------------

TelemetryEvent TelemetryEvent::now(std::string_view mode, bool ok, std::uint32_t words,
                                   std::optional<std::string> error_code, double duration_secs) {
    TelemetryEvent e;
    e.mode = std::string(mode);
    e.ok = ok;
    if (words != 0) e.words = words;
    e.error_code = std::move(error_code);
    const double ms = std::round(duration_secs * 1000.0);  // halves away from zero; NaN stays NaN
    if (ms > 0) {
        constexpr double cap = std::numeric_limits<std::uint32_t>::max();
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

void set_app_version(std::string_view version) {
    std::call_once(app_version_once, [&] {
        app_version_value = std::string(version);
        app_version_set.store(true, std::memory_order_release);
    });
}

std::string app_version() {
    if (app_version_set.load(std::memory_order_acquire)) return app_version_value;
    return std::string(kDefaultAppVersion);
}

nlohmann::json transform_payload(std::uint32_t words, double duration_secs) {
    const double ms = std::round(duration_secs * 1000.0);
    std::uint64_t duration_ms = 0;
    if (ms > 0) {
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
    std::filesystem::path dir = paths::config_dir();
    if (dir.empty()) dir = "voxtera";
    return dir / "telemetry-queue.json";
}

http::ClientOptions upload_client_options() {
    http::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(6);
    o.request_timeout = std::chrono::seconds(12);
    o.redirects = http::Redirects::Refuse;
    return o;
}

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

Queue::Queue(QueueOptions options) : options_(std::move(options)) {}

Queue::~Queue() {
    {
        std::lock_guard lock(thread_mu_);
        stopping_ = true;
        pending_.reset();
        cancel_ = true;
    }
    thread_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Queue& Queue::process() {
    static Queue instance;
    return instance;
}

void Queue::ensure_loaded_locked() {
    if (loaded_) return;
    loaded_ = true;
    last_attempt_ = options_.monotonic_now();
    std::string content, error;
    if (!fsutil::read_file(options_.path(), content, error) || !text::is_valid_utf8(content)) return;
    nlohmann::json array;
    try {
        array = nlohmann::json::parse(content);
    } catch (const nlohmann::json::exception&) {
        return;
    }
    if (!array.is_array()) return;
    std::vector<TelemetryEvent> events;
    for (const auto& item : array) {
        TelemetryEvent e;
        if (!read_event(item, e)) return;  // one bad element discards the whole file
        events.push_back(std::move(e));
    }
    keep_newest(events);
    events_ = std::move(events);
}

void Queue::write_file_locked(const std::vector<TelemetryEvent>& events) const {
    write_events_file(options_.path(), events);
}

std::vector<TelemetryEvent> Queue::events() {
    std::lock_guard lock(mu_);
    ensure_loaded_locked();
    return events_;
}

void Queue::record_local(std::string_view endpoint, std::string_view api_token, TelemetryEvent event) {
    const std::string_view token = trim_any(api_token);
    if (token.empty() || trim_any(endpoint).empty() || !http::header_value_allowed(token)) return;
    bool upload_now = false;
    {
        std::lock_guard lock(mu_);
        ensure_loaded_locked();
        events_.push_back(std::move(event));
        keep_newest(events_);
        write_file_locked(events_);
        upload_now = events_.size() >= kUploadBatch ||
                     options_.monotonic_now() - last_attempt_ >= std::chrono::duration_cast<
                                                                     std::chrono::steady_clock::duration>(kUploadInterval);
    }
    if (upload_now) request_upload(std::string(endpoint), std::string(api_token));
}

void Queue::flush(std::string_view endpoint, std::string_view api_token) {
    std::lock_guard one_at_a_time(upload_mu_);
    upload(endpoint, api_token);
}

void Queue::restore_events(std::vector<TelemetryEvent> events) {
    std::lock_guard lock(mu_);
    ensure_loaded_locked();
    events.insert(events.end(), std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    keep_newest(events);
    events_ = std::move(events);
    write_file_locked(events_);
}

const http::Client& Queue::client() {
    std::call_once(client_once_, [&] { client_ = std::make_unique<http::Client>(options_.upload_client); });
    return *client_;
}

// One upload attempt of everything queued; the caller holds upload_mu_.
void Queue::upload(std::string_view endpoint, std::string_view api_token) {
    auto access = usable_access(endpoint, api_token);
    if (!access) return;

    std::vector<TelemetryEvent> taken;
    {
        std::lock_guard lock(mu_);
        ensure_loaded_locked();
        if (events_.empty()) return;
        taken.swap(events_);
        last_attempt_ = options_.monotonic_now();
    }

    http::Request request =
        http::json_post(fmt::format("{}/telemetry", access->endpoint), upload_body(taken, *options_.wall_clock),
                        access->token);
    request.cancel = &cancel_;
    auto sent = client().send(request);
    if (!sent) {
        log::line("[telemetry] flush network error={}", sent.error().message);
        restore_events(std::move(taken));
        return;
    }
    if (sent->status >= 200 && sent->status <= 299) {
        // The uploaded events are gone. Events recorded while the upload ran stay in the file:
        // it is rewritten from the queue as it is now (removed when the queue is empty).
        std::lock_guard lock(mu_);
        write_file_locked(events_);
        return;
    }
    log::line("[telemetry] flush failed: status={}", sent->status);
    restore_events(std::move(taken));
}

void Queue::request_upload(std::string endpoint, std::string token) {
    {
        std::lock_guard lock(thread_mu_);
        if (stopping_) return;
        pending_ = Pending{std::move(endpoint), std::move(token)};
        if (!thread_.joinable()) thread_ = std::thread([this] { upload_loop(); });
    }
    thread_cv_.notify_all();
}

void Queue::upload_loop() {
    std::unique_lock lock(thread_mu_);
    for (;;) {
        thread_cv_.wait(lock, [&] { return stopping_ || pending_.has_value(); });
        if (stopping_) return;
        Pending job = std::move(*pending_);
        pending_.reset();
        uploading_ = true;
        lock.unlock();
        {
            std::lock_guard one_at_a_time(upload_mu_);
            upload(job.endpoint, job.token);
        }
        lock.lock();
        uploading_ = false;
        thread_cv_.notify_all();
    }
}

void Queue::wait_idle() {
    std::unique_lock lock(thread_mu_);
    thread_cv_.wait(lock, [&] { return stopping_ || (!pending_.has_value() && !uploading_); });
}

// ---- the process-wide queue ------------------------------------------------------------------

void record_local(std::string_view endpoint, std::string_view api_token, TelemetryEvent event) {
    Queue::process().record_local(endpoint, api_token, std::move(event));
}

void flush(std::string_view endpoint, std::string_view api_token) { Queue::process().flush(endpoint, api_token); }

void restore_events(std::vector<TelemetryEvent> events) { Queue::process().restore_events(std::move(events)); }

}  // namespace voxtera::telemetry
