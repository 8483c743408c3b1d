#pragma once
// Modifier keys the user still holds when the paste keystroke goes out (a hotkey just tapped, a
// Shift held): the keystroke must reach the window as Ctrl+V alone.

#include <X11/Xlib.h>
#undef Status

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace voxtera::paste::x11 {

// Key codes of the modifier keys down now (Shift, Control, Alt, Super, AltGr...), lock keys
// (Caps Lock, Num Lock...) left out: holding them does not change the shortcut.
std::vector<KeyCode> held_modifiers(Display* d);

// Waits up to `limit` for the held modifier keys to go up; gives those still down after it.
std::vector<KeyCode> wait_for_modifiers_up(Display* d, const std::atomic<bool>& dead, std::chrono::milliseconds limit);

// Of `codes`, the keys some keyboard of the user's own (any but the XTEST one, which carries
// the keys we post) still holds. Empty when that cannot be told: a key pressed again that the
// user no longer holds would stay down.
std::vector<KeyCode> held_on_user_keyboards(Display* d, const std::vector<KeyCode>& codes);

// The root window property that brackets the keys this process posts (set before them, deleted
// after them), so that its own hotkey reader can leave them out. The desktop shell's key reader
// uses the same name.
std::string synthetic_keys_property();

}  // namespace voxtera::paste::x11
