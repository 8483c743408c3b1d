// The sixteen commands the pages call, installed on the framework's command router with their
// declared arguments (checked before a command runs). Commands that wait (the account service,
// the model download, opening a microphone, the settings save) answer from another thread; the
// main thread stays free for windows, tray and hotkeys.
#pragma once

#include <shell/app_handle.hpp>
#include <shell/state.hpp>

#include <string_view>

namespace voxtera::desktop::commands {

// Installs every page command, and the page-loaded listener that releases what a settings page
// held (see release_page_holds). Call once, on the main thread, before the windows exist.
void register_page_commands(const AppHandle& app);

// The settings window's page went away (hidden, reloaded, its web process crashed): stops the
// microphone meter and resumes the hotkeys it may have paused. Other windows: nothing. Runs on
// the main thread; give it to the windows' hidden hook as well.
void release_page_holds(const AppHandle& app, std::string_view window_label);

// The settings as the pages receive them (blocking: may list the input devices).
expected<SettingsPayload, std::string> get_settings_state(const AppHandle& app, bool refresh_microphones);

}  // namespace voxtera::desktop::commands
