// The one way the pages change the settings: merge the change over the current settings,
// normalise, validate, apply the account gate, write config.toml, then bring the hotkey
// registration, launch at login and the engine into line, restoring what was changed when a
// later step fails.
#pragma once

#include <shell/app_handle.hpp>
#include <shell/state.hpp>

namespace voxtera::desktop::commands {

// Blocking (the account service, up to the engine's reply limit): run it on the settings worker,
// never on the main thread. The new settings payload, or one error text.
Outcome<SettingsPayload> save_settings(const AppHandle& app, const SaveSettingsInput& input);

}  // namespace voxtera::desktop::commands
