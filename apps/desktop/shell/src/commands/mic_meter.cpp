#include <shell/commands/mic_meter.hpp>

#include <shell/commands/input_permission.hpp>

#include <voxtera/audio/devices.hpp>
#include <voxtera/config.hpp>
#include <voxtera/desktop_session.hpp>
#include <voxtera/log.hpp>
#include <voxtera/text.hpp>
#include <voxtera/threads.hpp>

#include <fmt/format.h>

#include <thread>

namespace voxtera::desktop::commands {

namespace {

using audio::capture::start_capture;

constexpr std::string_view open_timed_out = "Tempo esgotado ao abrir o microfone.";

// Takes the running meter out of the control: its stop sender is signalled and dropped, and the
// page reads a fresh level of 0 (the old thread may still copy one last value into its own).
void stop_locked(MicMeterControl& control) {
    if (auto stop = std::exchange(control.stop, std::nullopt)) stop->send(true);
    control.level = InputLevel();
    ++control.generation;
}

struct MeterThread {
    std::shared_ptr<audio::host::AudioHost> host;
    std::optional<std::string> device;
    InputLevel level;
    dictation::Receiver<bool> stop;
    dictation::Sender<expected<void, std::string>> started;
    std::chrono::milliseconds period;

    void operator()() {
        auto capture = start_capture(host, device, meter_capture_limit);
        if (!capture) {
            started.send(unexpected(fmt::format("Não foi possível abrir o microfone: {}", capture.error())));
            return;
        }
        started.send(expected<void, std::string>());
        started.close();
        const InputLevel source = capture->level();
        while (true) {
            level.store(source.load());
            std::optional<bool> signal;
            if (stop.recv_for(period, signal) != dictation::TryRecv::Empty) break;
        }
        capture->stop();
        level.store(0.0f);
    }
};

std::optional<std::string> chosen_device(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    std::string t = text::is_valid_utf8(*name) ? std::string(text::trim(*name))
                                               : std::string(text::trim(text::decode_lossy(*name)));
    if (t.empty()) return std::nullopt;
    return t;
}

// Opens the default microphone for `hold`, then closes it; the capture's error text otherwise.
expected<void, std::string> open_default_microphone(const AppHandle& app, std::size_t limit,
                                                    std::chrono::milliseconds hold) {
    auto capture = start_capture(app.services().audio_host, std::nullopt, limit);
    if (!capture) return unexpected(capture.error());
    std::this_thread::sleep_for(hold);
    capture->stop_and_take_samples();
    return {};
}

bool has_input_device(const AppHandle& app) {
    return !audio::devices::list_input_devices(*app.services().audio_host).empty();
}

// Opening the microphone is what makes a system ask the user for it the first time.
expected<void, std::string> request_microphone(const AppHandle& app) {
    if (!has_input_device(app)) return unexpected(std::string("Nenhum microfone encontrado."));
    auto opened = open_default_microphone(app, permission_capture_limit, app.timings().permission_capture);
    if (!opened) return unexpected(fmt::format("Falha ao solicitar microfone: {}", opened.error()));
    return {};
}

}  // namespace

expected<void, std::string> start_mic_meter(const AppHandle& app, const std::optional<std::string>& device_name) {
    AppState& state = app.state();
    const std::uint64_t generation = state.mic_meter.with_lock([](MicMeterControl& control) {
        stop_locked(control);
        return control.generation;
    });

    auto [stop_tx, stop_rx] = dictation::channel<bool>();
    auto [started_tx, started_rx] = dictation::channel<expected<void, std::string>>();
    InputLevel level;
    // Refused (the application is quitting, or no thread can be started), the meter is dropped
    // with its channels, and the wait below ends at once.
    auto meter = std::make_shared<MeterThread>(MeterThread{app.services().audio_host, chosen_device(device_name), level,
                                                           std::move(stop_rx), std::move(started_tx),
                                                           app.timings().meter_period});
    (void)shared_executor().submit([meter] { (*meter)(); });

    std::optional<expected<void, std::string>> started;
    if (started_rx.recv_for(app.timings().meter_start, started) != dictation::TryRecv::Value) {
        return unexpected(std::string(open_timed_out));
    }
    if (!*started) return *started;

    state.mic_meter.with_lock([&](MicMeterControl& control) {
        // Stopped (or started again) while the capture was opening: this meter is not wanted any
        // more; dropping its stop sender ends it.
        if (control.generation != generation) return;
        control.stop = std::move(stop_tx);
        control.level = level;
    });
    return {};
}

expected<void, std::string> stop_mic_meter(AppState& state) {
    state.mic_meter.with_lock(stop_locked);
    return {};
}

expected<float, std::string> get_mic_meter_level(AppState& state) {
    return state.mic_meter.with_lock([](const MicMeterControl& control) { return control.level.load(); });
}

bool macos_microphone_probe_ok(const AppHandle& app) {
    if (!has_input_device(app)) return false;
    return open_default_microphone(app, probe_capture_limit, app.timings().microphone_probe).has_value();
}

OnboardingStatus get_onboarding_status(const AppHandle& app, bool probe) {
    OnboardingStatus s;
    s.is_macos = false;
    s.completed = config::load_config().macos_onboarding_completed;
    const DesktopView desktop = app.services().desktop->view();
    if (const auto remote = app.services().desktop->remote_desktop()) {
        s.accessibility_trusted = remote->status().state == portal::RemoteDesktopStatus::State::Ready;
    } else {
        s.accessibility_trusted = input_permission::is_process_trusted(app.platform().accessibility, false);
    }
    s.desktop_consent = desktop.consent;
    s.microphone_granted = probe && macos_microphone_probe_ok(app);
    s.desktop_notices = desktop.notices;
    s.hotkey_hint = desktop.hotkey_hint;
    s.hold_works = desktop.hold_works;
    s.paste_failure = desktop.paste_failure;
    s.paste_failure_notice = desktop.paste_failure_notice;
    return s;
}

OnboardingStatus request_macos_permissions(const AppHandle& app) {
    if (auto asked = request_microphone(app); !asked) log::line("[voxtera] microphone request: {}", asked.error());

    if (const auto remote = app.services().desktop->remote_desktop()) {
        // The desktop asks the user again (its own dialog says what is allowed).
        if (remote->status().state != portal::RemoteDesktopStatus::State::Ready) remote->request_consent();
    } else if (!input_permission::is_process_trusted(app.platform().accessibility, true)) {
        input_permission::open_macos_privacy_pane(input_permission::accessibility_anchor);
    }
    if (!macos_microphone_probe_ok(app)) input_permission::open_macos_privacy_pane(input_permission::microphone_anchor);
    std::this_thread::sleep_for(app.timings().permission_pause);
    return get_onboarding_status(app, true);
}

}  // namespace voxtera::desktop::commands
