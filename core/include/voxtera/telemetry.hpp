#pragma once
// Usage events: one process-wide queue mirrored in `telemetry-queue.json` (at most 80 events)
// and uploaded in batches to the cloud service's `/telemetry` request. Nothing is queued or sent
// without an account token and an endpoint.
//
// Uploads triggered by `record_local` run on one background upload thread, one upload at a
// time, so recording an event never keeps a dictation waiting; `flush` uploads on the calling
// thread (the shell's start-up upload).

#include "voxtera/clock.hpp"
#include "voxtera/http.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtera::telemetry {

// The "os" value of events and uploads on this platform.
inline constexpr std::string_view kOs = "linux";
// The application version reported while set_app_version has not been called.
inline constexpr std::string_view kDefaultAppVersion = "0.1.0";
// Most events kept; the oldest go first.
inline constexpr std::size_t kMaxQueued = 80;
// An upload starts once this many events wait ...
inline constexpr std::size_t kUploadBatch = 8;
// ... or when this long has passed since the last upload attempt.
inline constexpr std::chrono::seconds kUploadInterval{900};

// One usage event. JSON keys in the queue file, in this order: "mode", "ok", "words",
// "durationMs", "errorCode", "os", "appVersion"; absent members are left out.
struct TelemetryEvent {
    std::string mode;                          // the style's text form
    bool ok = false;                           // the dictation succeeded
    std::optional<std::uint32_t> words;        // left out when 0
    std::optional<std::uint32_t> duration_ms;  // left out when not positive
    std::optional<std::string> error_code;     // dotted error code of a failure, never its message
    std::string os;
    std::optional<std::string> app_version;  // missing only in events read from an old file

    // Builds an event: "words" present when `words` is not 0; "durationMs" the seconds × 1000
    // rounded half away from zero, present when positive, capped at 4,294,967,295; "os" is kOs
    // and "appVersion" the current app_version().
    static TelemetryEvent now(std::string_view mode, bool ok, std::uint32_t words,
                              std::optional<std::string> error_code, double duration_secs);

    bool operator==(const TelemetryEvent&) const = default;
};

// The queue file's form (keys in field order; use nlohmann::ordered_json).
void to_json(nlohmann::ordered_json& j, const TelemetryEvent& e);
// The upload form (nlohmann::json keeps keys sorted).
void to_json(nlohmann::json& j, const TelemetryEvent& e);
// Reads one event: "mode", "ok" and "os" required with their types; the other members may be
// missing or null; unknown members are ignored. False when `j` is not a valid event.
bool read_event(const nlohmann::json& j, TelemetryEvent& out);

// Stores the application version once; later calls change nothing. Safe from any thread.
void set_app_version(std::string_view version);
// The stored version, or kDefaultAppVersion while none is stored.
std::string app_version();

// The usage object carried inside a style request, keys sorted: "appVersion", "durationMs"
// (whole milliseconds, rounded half away from zero, 0 when negative, not capped at 32 bits),
// "ok" (true), "os", "words" (0 included).
nlohmann::json transform_payload(std::uint32_t words, double duration_secs);

// telemetry-queue.json beside config.toml ("voxtera/telemetry-queue.json" relative to the
// working directory when no configuration folder is known).
std::filesystem::path queue_path();

// Limits of the upload client: 6 s to connect, 12 s for the whole exchange, redirects refused.
http::ClientOptions upload_client_options();

// The upload request body, keys sorted: "appVersion", "events" (sorted-key objects, oldest
// first), "os", "sentAt" (unix seconds, 0 before 1970).
std::string upload_body(const std::vector<TelemetryEvent>& events, const clock::Clock& clock);

struct QueueOptions {
    // Where the queue file lives; asked on every write. Defaults to queue_path.
    std::function<std::filesystem::path()> path = queue_path;
    http::ClientOptions upload_client = upload_client_options();
    // Makes the upload client from those settings (the program's: http::curl_clients()).
    http::ClientFactory make_client;
    // Wall clock for "sentAt".
    const clock::Clock* wall_clock = &clock::system();
    // Monotonic clock for the time since the last upload attempt.
    std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
        return std::chrono::steady_clock::now();
    };
};

// A queue of events with its file and its upload thread. The program uses one for the whole
// process (`Queue::process()`, reached through the free functions below); tests build their own.
class Queue {
public:
    explicit Queue(QueueOptions options = {});
    // Stops the upload thread. An upload in flight is abandoned and its events are put back
    // (and written to the file), so nothing is lost.
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // The process-wide queue, uploading with libcurl (defined with the other default bindings in
    // core/bindings).
    static Queue& process();

    // Queues `event` unless the token or the endpoint is empty after trimming (or the token
    // could not be sent as a header). Keeps the newest 80, mirrors the queue into the file (the
    // file also keeps the events of an upload in flight until the service accepts them) and,
    // when 8 or more events wait or 900 s have passed since the last upload attempt, asks the
    // upload thread for an upload. Returns at once; never fails.
    void record_local(std::string_view endpoint, std::string_view api_token, TelemetryEvent event);

    // Uploads everything queued on the calling thread and returns when done (after any upload
    // already running). Never fails: events whose upload failed stay queued.
    void flush(std::string_view endpoint, std::string_view api_token);

    // Puts `events` back at the front of the queue (oldest dropped beyond 80) and writes the file.
    void restore_events(std::vector<TelemetryEvent> events);

    // Waits until no upload is asked for or running.
    void wait_idle();

    // The queued events, oldest first (loads the file on first use).
    std::vector<TelemetryEvent> events();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process-wide queue's operations (see Queue).
void record_local(std::string_view endpoint, std::string_view api_token, TelemetryEvent event);
void flush(std::string_view endpoint, std::string_view api_token);
void restore_events(std::vector<TelemetryEvent> events);

// Mirrors `events` into the file at queue_path(): removes it when empty, otherwise rewrites it
// atomically with mode 0600 as one compact JSON array. Failures are ignored.
void write_queue_file(const std::vector<TelemetryEvent>& events);

}  // namespace voxtera::telemetry
