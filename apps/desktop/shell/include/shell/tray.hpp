// The tray icon `main-tray` and its menu: open the settings window, choose the output style,
// quit. The style submenu is a second way to change the configured style, behind the same
// account gate as the settings save, with the previous file written back when the engine
// refuses the change.
#pragma once

#include <shell/app_handle.hpp>

#include <framework/platform.hpp>

#include <string>
#include <string_view>

namespace voxtera::desktop {

inline constexpr const char* kTrayId = "main-tray";

// The menu for a style (its canonical text), with the remembered translation style read from
// config.toml; an error text when an item cannot be built.
voxtera::expected<fw::Menu, std::string> build_tray_menu(const AppHandle& app, std::string_view style);

// Rebuilds the menu for a style and sets it on the icon (nothing to do without the icon). Main
// thread.
expected<void, std::string> sync_tray_menu(const AppHandle& app, std::string_view style);

// Changes the configured style from the tray (blocking: the account service, the engine's
// reply). Run it on the settings worker; the tray steps it needs are done on the main thread.
expected<void, std::string> set_prompt_mode_from_tray(const AppHandle& app, std::string_view style);

// The menu's choices (main thread): open/settings show the settings window, quit ends the
// application through `quit`, a style item changes the style on the settings worker.
void handle_tray_menu_event(const AppHandle& app, const std::string& item_id, const std::function<void()>& quit);

// The built-in tray image: a 32 × 32 RGBA PNG.
std::string_view tray_icon_png();

}  // namespace voxtera::desktop
