// Launch at login is not kept in config.toml, so a save that changes both can be cut in two by a
// kill: the file from the new settings, the start-at-login entry from the old ones. A save that
// changes launch at login leaves a small note beside config.toml while it runs; a start that
// finds the note brings the entry in line with the settings file as it was left.
#pragma once

#include <shell/app_handle.hpp>

#include <filesystem>
#include <string_view>

namespace voxtera::desktop::commands {

// Where the note lies (beside config.toml); empty without a settings folder.
std::filesystem::path autostart_journal_path();

// Written before the save writes `new_file_text` to config.toml: the launch-at-login state before
// the save and the one it asks for. A failure is logged and the save goes on unprotected.
void begin_autostart_change(bool before, bool wanted, std::string_view new_file_text);

// The save ended (whichever way): the note goes.
void end_autostart_change();

// At start-up: when a note is there, launch at login is set to the state asked for if
// config.toml holds the new settings, otherwise to the state before; then the note goes (it
// stays when the facility fails, so that the next start tries again).
void resync_autostart_after_interrupted_save(fw::Autostart& autostart);

}  // namespace voxtera::desktop::commands
