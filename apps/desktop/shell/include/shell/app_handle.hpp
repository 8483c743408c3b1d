// The application handle: what the shell's operations reach of the running application — the
// framework's App (windows, tray, shortcuts, events, main thread, start at login, pool), the
// shared AppState, the core services the shell was started with, and the serial worker on which
// settings changes run.
#pragma once

#include <shell/desktop_state.hpp>
#include <shell/state.hpp>

#include <framework/app.hpp>
#include <voxtera/audio/host.hpp>
#include <voxtera/desktop_session.hpp>
#include <voxtera/guarded.hpp>
#include <voxtera/portal/remote_desktop.hpp>
#include <voxtera/dictation.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace voxtera::desktop {

namespace fw = voxtera::framework;
using namespace std::chrono_literals;

// The waits and periods of the shell. The defaults are the application's; tests shorten them.
struct Timings {
    std::chrono::milliseconds engine_reply = 8000ms;            // a configuration request's answer
    std::chrono::milliseconds engine_wait_processing = 50ms;    // engine thread, while a job runs
    std::chrono::milliseconds indicator_hide = 900ms;           // after "indicator-pre-hide"
    std::chrono::milliseconds indicator_failure_hide = 6000ms;  // after "indicator-failure"
    std::chrono::milliseconds settings_reveal = 2500ms;         // settings window shown at the latest
    std::chrono::milliseconds hotkey_poll = 16ms;               // sampling, where there are no key events
    std::chrono::milliseconds audio_level = 50ms;
    std::chrono::milliseconds meter_start = 4000ms;  // wait for the meter's capture to open
    std::chrono::milliseconds meter_period = 40ms;
    std::chrono::milliseconds microphone_probe = 120ms;
    std::chrono::milliseconds permission_capture = 250ms;
    std::chrono::milliseconds permission_pause = 300ms;
};

class PortalHotkey;

// The core services the shell uses, swappable in tests.
struct Services {
    // Captures for the meter and the probes, and the microphone list.
    // Default binding: audio::host::default_host().
    std::shared_ptr<audio::host::AudioHost> audio_host;
    // The options of every DictationEngine the engine thread creates.
    // Default binding: dictation::default_engine_options() (see default_services in services.cpp).
    std::function<dictation::EngineOptions()> engine_options;
    // Base address of the account service (the build's default endpoint).
    std::string account_base_url;
    Timings timings;
    // The desktop session: found at start, its routes followed while the application runs
    // (default: an X11 session with its routes).
    std::shared_ptr<DesktopState> desktop = std::make_shared<DesktopState>();
};

// The real services: the system's sound server, the engine's default options, the build's
// endpoint, the application's timings.
Services default_services();

class AppHandle {
public:
    AppHandle(fw::App& app, AppState& state, Services services, fw::BlockingPool& settings_worker)
        : app_(app), state_(state), services_(std::move(services)), settings_worker_(settings_worker) {}
    AppHandle(const AppHandle&) = delete;
    AppHandle& operator=(const AppHandle&) = delete;

    fw::App& app() const { return app_; }
    fw::Platform& platform() const { return app_.platform(); }
    fw::MainThread& main() const { return app_.main(); }
    fw::WindowSystem& windows() const { return app_.windows(); }
    fw::EventHub& events() const { return app_.events(); }
    AppState& state() const { return state_; }
    const Services& services() const { return services_; }
    const Timings& timings() const { return services_.timings; }
    // One worker thread: settings changes run there one after the other, never on the main
    // thread (they wait for the account service and the engine).
    fw::BlockingPool& settings_worker() const { return settings_worker_; }
    // The hotkey through the desktop's shortcut portal, where the session takes that route (set
    // on the main thread, at start and when the route changes).
    PortalHotkey* portal_hotkey() const { return portal_hotkey_; }
    void set_portal_hotkey(PortalHotkey* hotkey) { portal_hotkey_ = hotkey; }

    // Runs `work` on the main thread and gives its result (fw::run_on_main: at once when called
    // there, otherwise posted and awaited).
    template <typename F>
    auto on_main(F work) const -> std::invoke_result_t<F> {
        return fw::run_on_main(main(), std::move(work));
    }

private:
    fw::App& app_;
    AppState& state_;
    Services services_;
    fw::BlockingPool& settings_worker_;
    PortalHotkey* portal_hotkey_ = nullptr;
};

}  // namespace voxtera::desktop
