// The microphone meter a page runs while the user tests a microphone, the brief captures that
// tell whether the microphone can be opened, and the first-run status built on them.
#pragma once

#include <shell/app_handle.hpp>
#include <shell/state.hpp>

#include <optional>
#include <string>

namespace voxtera::desktop::commands {

// Samples a meter's capture keeps at most (60 s): its level keeps moving once it is full.
inline constexpr std::size_t meter_capture_limit = 960'000;
inline constexpr std::size_t probe_capture_limit = 8'000;
inline constexpr std::size_t permission_capture_limit = 16'000;

// Stops any running meter, then opens the device (trimmed; absent or blank: the system default)
// on a meter thread of its own that copies the capture's level into the level the page reads.
// Blocking: waits up to Timings::meter_start for the capture to open (run it off the main
// thread). Errors: "Não foi possível abrir o microfone: {}", "Tempo esgotado ao abrir o
// microfone.".
expected<void, std::string> start_mic_meter(const AppHandle& app, const std::optional<std::string>& device_name);

// Stops the running meter, if any, without waiting for its thread; the level reads 0 at once.
expected<void, std::string> stop_mic_meter(AppState& state);

// The running meter's level, 0 to 1 (0 when none runs).
expected<float, std::string> get_mic_meter_level(AppState& state);

// Whether the default microphone can be opened: a short capture (Timings::microphone_probe).
// False without opening anything when there is no input device.
bool macos_microphone_probe_ok(const AppHandle& app);

// The first-run status; with `probe`, the microphone is opened briefly (blocking).
OnboardingStatus get_onboarding_status(const AppHandle& app, bool probe);

// Opens the default microphone once (the way a system asks the user for the permission), then
// answers the status with a probe. Blocking, never fails.
OnboardingStatus request_macos_permissions(const AppHandle& app);

}  // namespace voxtera::desktop::commands
