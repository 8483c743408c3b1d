// The one way the pages change the settings: merge the change over the current settings,
// normalise, validate, apply the account gate, write config.toml, then bring the hotkey
// registration, launch at login and the engine into line, restoring what was changed when a
// later step fails.
#pragma once

#include <shell/app_handle.hpp>
#include <shell/state.hpp>

#include <string>
#include <vector>

namespace voxtera::desktop::commands {

// Blocking (the account service, up to the engine's reply limit): run it on the settings worker,
// never on the main thread; the steps that need the main thread (shortcuts, tray) are posted
// there and awaited. The new settings payload, or one error text.
expected<SettingsPayload, std::string> save_settings(const AppHandle& app, const SaveSettingsInput& input);

// Enables or disables launch at login; the facility's error text.
expected<void, std::string> sync_auto_start(const AppHandle& app, bool enable);

// What a failed save puts back, in this order: launch at login (when asked), the hotkey
// registration (when asked), then config.toml. The texts of the restore steps that failed.
std::vector<std::string> rollback_settings(const AppHandle& app, const Config& previous, const Config& file,
                                           bool autostart_before, bool restore_hotkey, bool restore_autostart);

// The error text to report: unchanged without restore failures, otherwise
// "{error} Rollback also failed: {restore texts joined by "; "}.".
std::string attach_rollback_errors(const std::string& error, const std::vector<std::string>& restore_failures);

}  // namespace voxtera::desktop::commands
