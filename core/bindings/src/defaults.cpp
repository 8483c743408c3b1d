// The default bindings of the core's seams in the running program: the PulseAudio host, the
// X11 paste, libcurl clients, and the process-wide paster and telemetry queue that use them.
// The paste's platform follows the desktop session's routes (paste_routes.cpp).

#include "voxtera/audio/capture.hpp"
#include "voxtera/audio/devices.hpp"
#include "voxtera/audio/pulse.hpp"
#include "voxtera/desktop_session.hpp"
#include "voxtera/dictation.hpp"
#include "voxtera/http/curl.hpp"
#include "voxtera/paste.hpp"
#include "voxtera/paste/switching.hpp"
#include "voxtera/paste/x11.hpp"
#include "voxtera/sound.hpp"
#include "voxtera/telemetry.hpp"
#include "voxtera/text.hpp"
#include "voxtera/transform.hpp"

#include <chrono>
#include <memory>

namespace voxtera {

namespace audio::devices {

std::vector<std::string> list_input_devices() { return list_input_devices(*host::default_host()); }

}  // namespace audio::devices

namespace audio::capture {

expected<CaptureHandle, std::string> start_capture(const std::optional<std::string>& device_name,
                                                   std::size_t max_samples) {
    return start_capture(host::default_host(), device_name, max_samples);
}

expected<WarmCapture, std::string> start_warm_capture(const std::optional<std::string>& device_name,
                                                      std::size_t max_samples) {
    return start_warm_capture(host::default_host(), device_name, max_samples);
}

}  // namespace audio::capture

namespace sound {

expected<SoundPlayer, std::string> SoundPlayer::create() { return create(audio::host::default_host()); }

}  // namespace sound

namespace paste {

namespace {

// How long a paste waits for a key route that waits for the desktop portal.
constexpr std::chrono::seconds kRouteWait{5};

// The process paster's platform: X11 until set_process_routes chooses, again whenever the
// desktop's routes change. Never destroyed: restore threads may still run while the process exits.
SwitchingBackend& process_backend() {
    static auto* backend = new std::shared_ptr<SwitchingBackend>(
        std::make_shared<SwitchingBackend>(std::make_shared<x11::X11Backend>(), kRouteWait));
    return **backend;
}

Paster& process_paster() {
    static Paster* paster = new Paster(std::shared_ptr<Backend>(std::shared_ptr<Backend>(), &process_backend()));
    return *paster;
}

}  // namespace

void set_process_routes(const desktop_session::Routes& routes, std::shared_ptr<Backend> portal_keys) {
    process_backend().set(backend_for_routes(routes, std::move(portal_keys)), routes.paste.pending);
}

expected<void, std::string> paste_text(std::string_view text) { return process_paster().paste_text(text); }

expected<void, std::string> hand_over_clipboard(const std::vector<std::string>& keeper_command) {
    return process_paster().hand_over_clipboard(x11::kHandOverTimeout, keeper_command);
}

}  // namespace paste

namespace transform {

TransformResult transform_text(std::string_view text, std::string_view endpoint, std::string_view prompt_mode,
                               const std::vector<std::string>& dictionary_terms, std::string_view api_token,
                               const std::optional<nlohmann::json>& telemetry) {
    // Checked before the shared client comes into being, so a call without endpoint or token
    // never builds it.
    if (text::trim_lenient(endpoint).empty()) {
        return unexpected(TransformError{TransformError::Kind::Other, "Nenhum endpoint de API configurado."});
    }
    if (text::trim_lenient(api_token).empty()) {
        return unexpected(TransformError{TransformError::Kind::Unauthorized, "API token missing"});
    }
    static const http::CurlClient shared(client_options());
    return transform_text(shared, text, endpoint, prompt_mode, dictionary_terms, api_token, telemetry);
}

}  // namespace transform

namespace telemetry {

Queue& Queue::process() {
    static Queue instance([] {
        QueueOptions options;
        options.make_client = http::curl_clients();
        return options;
    }());
    return instance;
}

void record_local(std::string_view endpoint, std::string_view api_token, TelemetryEvent event) {
    Queue::process().record_local(endpoint, api_token, std::move(event));
}

void flush(std::string_view endpoint, std::string_view api_token) { Queue::process().flush(endpoint, api_token); }

void restore_events(std::vector<TelemetryEvent> events) { Queue::process().restore_events(std::move(events)); }

}  // namespace telemetry

namespace dictation {

EngineOptions default_engine_options() {
    EngineOptions o;
    o.audio_host = audio::host::default_host();
    o.now = [] { return std::chrono::steady_clock::now(); };
    o.spawn = spawn_on_shared_executor;
    o.steps = pipeline::default_steps();
    return o;
}

}  // namespace dictation

}  // namespace voxtera
